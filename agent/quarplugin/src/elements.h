// Element requests over the quarantine manager: summaries, the flat element record, the list,
// restoration (with its report to the interface manager) and removal.
#pragma once

#include "plugin_state.h"
#include "quarplugin/agentquar_api.h"

namespace agentquar {

// Summary fields this plug-in reads, by their offsets in QELEMENT_SUMMARY_INFO.
struct Summary {
    std::string id;
    int32_t kind = 0;
    std::string detectionName;
    int32_t detectionNumber = 0;
    SYSTEMTIME date{};
    uint64_t size = 0;
    std::string text64;
    std::string storedName;
    std::string sourceFolder;
    bool inContainer = false;
    int32_t analysisStatus = 0;
};

// 0, or the manager's error (2 no such element).
int ReadSummary(QuarManagerBinding& m, const UUID& id, Summary* out);
// Maps a manager error to the common results: 2 → 4, others → -1.
int CommonResult(int error);
void FillRecord(const Summary& s, QTINE_ELEMENT_INFO& r);
// The element kind's record type.
int32_t TypeOfKind(int32_t kind);

int GetElementInfo(QuarManagerBinding& m, const char* id, QTINE_ELEMENT_INFO** out);
int GetAllElementsInfo(QuarManagerBinding& m, QTINE_ELEMENT_INFO_LIST** out);
int RestoreElement(QuarManagerBinding& m, const char* id, char* folder, int* sameFolder);
int DeleteElement(QuarManagerBinding& m, const char* id);

// The restoration packet (type 7841, 980 bytes).
void BuildRestorePacket(const UUID& id, const std::string& restoredPath, bool sameFolder,
                        uint8_t packet[980]);

} // namespace agentquar
