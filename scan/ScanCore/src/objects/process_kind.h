// The process module kind: the image of a process the resident protection found suspicious,
// analysed like a file; its kind data carries the process's words and name.
#pragma once

#include "objects/analizable.h"

namespace scancore {

struct ProcessEntry;

// Kind data of a process object (84 bytes).
struct ProcessKindData {
    uint32_t processClass; // 0..3
    uint32_t values[3];    // the entry's words 1, 3 and 4
    char name[64];         // the entry's second text, at most 63 characters
    uint32_t creatorWord;  // the walker's object value
};
static_assert(sizeof(ProcessKindData) == 84);

class ProcessAnalizable : public Analizable {
public:
    // Names from information 1 and 2 of the content; processClass is 0..3.
    ProcessAnalizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                      CpuLimiterClient* runContext, uint32_t objectClass, uint32_t value,
                      const ProcessEntry& entry, const Text& secondText, uint32_t processClass);

    uint32_t GetCounterBase() override { return 3; }
    uint32_t GetObjectAnswers() override { return 0x7D; }
    bool IsReported() override { return reported_; }
    void SetReported() override { reported_ = true; }
    void SetDetached() override { detached_ = true; }
    bool IsDetached() override { return detached_; }
    // The image is a file on disk: a delete goes through the cleaning subsystem (and may wait
    // for a restart) like a file's, never counted as done without it.
    bool AllowsRestartOperations() override { return true; }

    // What the walker reads after Analyse: the reported state (4096 at creation) and whether
    // an action is held until the process ends (a restart was asked for).
    uint32_t ReportedStatus() const { return info_.result; }
    bool Held() const { return info_.restartNeeded != 0; }

private:
    bool reported_ = false;
    bool detached_ = false;
};

// Null when memory runs out.
std::unique_ptr<ProcessAnalizable>
CreateProcessAnalizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                        CpuLimiterClient* runContext, uint32_t objectClass, uint32_t value,
                        const ProcessEntry& entry, const Text& secondText, uint32_t processClass);

} // namespace scancore
