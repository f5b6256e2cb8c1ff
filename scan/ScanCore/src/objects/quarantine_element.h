// The quarantine element kind: one stored element of the quarantine manager, each of its files
// analysed with the current signatures; afterwards the element is removed, restored, stored
// back or left as it is.
#pragma once

#include "objects/refusing_kind.h"
#include "platform/win32.h"

#include <cstdint>

struct QELEMENT_SUMMARY_INFO;

namespace scancore {

class MgcBinding;

// The filter of the element listing (136 bytes).
struct QuarantineFilter {
    uint32_t size = sizeof(QuarantineFilter);
    uint32_t kind = 4;
    uint32_t mask = 0;
    uint8_t zero[124] = {};
};
static_assert(sizeof(QuarantineFilter) == 136);

// Kind data of an element object, in the public record's kind-data bytes (natural layout).
struct QuarantineElementKindData {
    GUID identifier;
    uint32_t status;      // 1 for summary statuses 1 to 3, else 2
    const char* restored; // the restored path (UTF-8) once restored, else null
    const char* source;   // the element's source path (UTF-8)
    char malwareName[48];
};
static_assert(sizeof(QuarantineElementKindData) <= 104);

// What the files of an element came to: three flags that start set and that each file's state
// clears.
struct ElementOutcome {
    bool allCleaned = true;
    bool allRemoved = true;
    bool allRemovedOrUnanalysable = true;

    void Add(int32_t fileState);
};

// What the element's outcome asks of the manager.
enum class ElementFate { Keep, Remove, Restore };
// An element with a file that could not be analysed stays in quarantine: only an element whose
// files were all cleaned is restored.
ElementFate FateOf(const ElementOutcome& outcome, bool analysedAny);

// True when the NUL-separated list (ended by an empty name) holds name.
bool OnReleaseList(const Text& list, const char* name, size_t length);

// An element's file is never renamed, moved or copied out of the quarantine.
class QuarantineElementAnalizable : public NoCopiesAnalizable {
public:
    // Opens the element; a failure throws the session's exception with the manager's code.
    QuarantineElementAnalizable(AnalysisSystem& session, AnalysisNotifier& notifier,
                                CpuLimiterClient* runContext, uint32_t origin, uint32_t mask,
                                MgcBinding& mgc, const GUID& identifier,
                                const Text& identifierText);
    ~QuarantineElementAnalizable() override;

    int Analyse() override;
    uint32_t GetCounterBase() override { return 3; }
    uint32_t GetObjectAnswers() override { return 0x0D; }
    uint32_t GetReportCategory() override { return 0; }
    bool AllowsRestartOperations() override { return true; }

    uint32_t SummaryStatus() const { return summaryStatus_; }

private:
    bool ReleasedByList();
    // True when every file of the element was analysed.
    bool AnalyseFiles(ElementOutcome& outcome, bool& analysedAny, bool& storeBack);
    bool StoreBackWanted(Malware& detection) const;
    bool Restore();
    // Every file cleaned: the element goes back and what comes back is cleaned and checked in
    // its place; false (the restored file removed, an error event) when it is not clean then.
    bool RestoreCleaned();

    MgcBinding& mgc_;
    GUID identifier_;
    void* element_ = nullptr;
    uint32_t summaryStatus_ = 0;
    int32_t initialState_ = state::kSuspicious;
    Text compared_;              // the summary's name compared with the first release list
    Text malwareName_;           // the summary's malware name
    Text sourcePath_;            // UTF-8
    Text restoredPath_;          // UTF-8
    bool archiveMember_ = false; // the element's own archive-member flag
    MalwarePtr storeBackBy_;     // the detection that decided a store-back
    std::vector<void*> files_;
};

} // namespace scancore
