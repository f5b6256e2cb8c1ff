// The system areas (item 2): the memory of the running programs (outside the NT family only),
// the files the cleaning subsystem finds through the processes and the registry, the system
// traces it detects, and the user's browser cookie files. Also the first part of the
// whole-computer walk.
#pragma once

#include "enumerators/fs_enumerators.h"

struct ScsTraceRecord;

namespace scancore {

// Weights of the parts (the fifth belongs to no part but counts in the total).
struct SystemAreaWeights {
    uint32_t memory = 50, paths = 600, traces = 150, cookies = 100, other = 100;
    // Zeroes the parts that do not run and scales each to a percentage of the total.
    void Normalise(bool olderSystem, bool traces, bool cookies);
};

class SystemAreasEnumerator : public ItemEnumerator {
public:
    SystemAreasEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                          CpuLimiterClient* cpu, ResumeRecord* resume);
    bool Run() override;

    const SystemAreaWeights& Weights() const { return weights_; }

    // The cleaning subsystem's callback (context: the walker): non-zero to go on.
    static int TraceCallback(int kind, const ScsTraceRecord* record, void* context);

private:
    void Memory();
    void Paths();
    void Traces();
    void Cookies();
    int OnTrace(const ScsTraceRecord& record);
    int OnFile(const ScsTraceRecord& record);
    bool RunPendingPass();
    bool AnalyseCookie(EA_WORD vf, uint32_t percentage); // false when the walk must stop

    SystemAreaWeights weights_;
    PendingPass pending_;
    bool stopped_ = false;
};

// The user's cookie folder and application-data folder (empty when not found), looked up
// as the token's user when there is one (on systems of major version 4 from the "Shell
// Folders" values of that user's hive).
void CookieFolders(HANDLE token, const Text& userSid, Text& cookies, Text& appData);
// The entries a pattern gives, by full path ("." and ".." left out).
std::vector<Text> ListPattern(const Text& pattern);
// The Netscape-format cookie files below an application-data folder, in walk order.
std::vector<Text> NetscapeCookieFiles(const Text& appData);

} // namespace scancore
