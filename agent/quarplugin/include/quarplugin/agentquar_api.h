// AgentQuar.dll: the remote administration's quarantine requests. Element records are the
// plug-in's allocations (AgentQuar_FreeQElementInfo / AgentQuar_FreeQElementInfoList).
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// One element as FillRecord writes it: zeroed first, so unused fields and the tail of each text
// are 0. Longer texts are cut to leave room for the terminator. Byte packing leaves no gaps, and
// the asserts below pin the offsets.
struct QTINE_ELEMENT_INFO {
    uint32_t size;    // 1420
    uint32_t version; // 1
    char elementId[40];
    int32_t type;
    // Low 32 bits of the element's 64-bit size.
    uint32_t size32;
    // Depends on type: the detection name for 3, 4 and 5, a decimal number for 2, another text for
    // 1, empty otherwise.
    char detectionText[256];
    SYSTEMTIME quarantineDate;
    uint8_t inContainer;
    // For an element inside a container, the name between the last '[' and the final character of
    // the stored name.
    char fileName[512];
    // The source folder with a trailing backslash; inside a container the stored name follows it.
    char restorePath[512];
    char malwareName[64];
    uint8_t restorable;
    uint8_t reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(QTINE_ELEMENT_INFO) == 1420);
static_assert(offsetof(QTINE_ELEMENT_INFO, type) == 48);
static_assert(offsetof(QTINE_ELEMENT_INFO, detectionText) == 56);
static_assert(offsetof(QTINE_ELEMENT_INFO, quarantineDate) == 312);
static_assert(offsetof(QTINE_ELEMENT_INFO, inContainer) == 328);
static_assert(offsetof(QTINE_ELEMENT_INFO, fileName) == 329);
static_assert(offsetof(QTINE_ELEMENT_INFO, restorePath) == 841);
static_assert(offsetof(QTINE_ELEMENT_INFO, malwareName) == 1353);
static_assert(offsetof(QTINE_ELEMENT_INFO, restorable) == 1417);

// records is one block holding count entries side by side, not a separate allocation for each.
struct QTINE_ELEMENT_INFO_LIST {
    uint32_t count;
    QTINE_ELEMENT_INFO* records; // null when count is 0
};

// Results beyond 0 and the common ones (5 not initialised, 4 no such element, -1 failure, 10
// exception).
inline constexpr int kAgentQuarNotRestorable = 5000;
// DeleteElement gives this for kinds 7, 8 and 9.
inline constexpr int kAgentQuarNotDeletable = 5001;
inline constexpr int kAgentQuarTooLarge = 5002;

extern "C" {
int AgentQuar_Initialize();
int AgentQuar_Finalize();
int AgentQuar_AddQtineExclusion(int kind, const char* first, const char* second);
int AgentQuar_GetQElementInfo(const char* id, QTINE_ELEMENT_INFO** out);
int AgentQuar_FreeQElementInfo(QTINE_ELEMENT_INFO* info);
int AgentQuar_GetAllQElementsInfo(QTINE_ELEMENT_INFO_LIST** out);
int AgentQuar_FreeQElementInfoList(QTINE_ELEMENT_INFO_LIST* list);
int AgentQuar_Restore(const char* id, char* folder, int* sameFolder);
int AgentQuar_Delete(const char* id);
int AgentQuar_GenerateReportFile(const char* id, int dumpKind, const char* reportPath);
int AgentQuar_ProccessQEARFile(const char* answerPath, int* changed, int* rescan);
int AgentQuar_ScanQuarantine();
int AgentQuar_SetConfig(const char* quarSigPath, unsigned what);
int AgentQuar_GetQuarantineFileDate(const char* quarSigPath, SYSTEMTIME* date);
int AgentQuar_UpdateQuarantineFile(const char* newQuarSigPath, SYSTEMTIME* date);
}
