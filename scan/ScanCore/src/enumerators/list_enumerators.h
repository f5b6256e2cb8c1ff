// Walkers of lists that other components keep: the processes the resident protection found
// suspicious, and the elements of the quarantine.
#pragma once

#include "enumerators/enumerator.h"

namespace scancore {

struct ProcessEntry;

// Object class of the objects of both walkers' processes and modules.
inline constexpr uint32_t kProcessObject = 0x80000007;
// Error event of a resident-protection library that is missing or refuses the client.
inline constexpr uint32_t kResidentUnavailable = 0x5001;

// Verdict flags a scan adds to a suspicious process's entry.
namespace verdict {
inline constexpr uint32_t kNotCleaned = 1; // found, suspicious or not analysed
inline constexpr uint32_t kActedOn = 2;    // disinfected, deleted or quarantined
inline constexpr uint32_t kHeld = 4;       // the action waits for a restart
} // namespace verdict

class SuspiciousProcessEnumerator : public ItemEnumerator {
public:
    SuspiciousProcessEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                CpuLimiterClient* cpu, uint32_t value);
    bool Run() override;

    // The flags a process object's outcome adds (none for a clean image).
    static uint32_t VerdictOf(uint32_t reportedStatus, bool held);
    // The class handed to the process object: 1, 2 and 4 become 1, 2 and 3, others 0.
    static uint32_t ObjectClassOf(uint16_t processClass);

private:
    bool AnalyseProcess(ProcessEntry& entry); // false when the run must stop
    bool AnalyseModules(const ProcessEntry& entry);
};

// The elements the quarantine manager keeps, one element object each, walked in quarantine mode.
class QuarantineEnumerator : public ItemEnumerator {
public:
    QuarantineEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                         uint32_t mask, uint32_t value);
    bool Run() override;
    bool IsRecursive() override { return mask_ != 0; }

private:
    bool Walk(); // false when the run must stop
    uint32_t mask_;
};

} // namespace scancore
