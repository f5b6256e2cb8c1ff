// The walker each item creates for a run: it finds the objects of its item, creates one
// analysable object per object found, analyses it and destroys it.
#pragma once

#include "core/text.h"
#include "malware/malware.h"

#include <cstdint>
#include <vector>

namespace scancore {

class AnalysisSystem;
class AnalysisNotifier;
class CpuLimiterClient;
struct ResumeRecord;
struct ObjectMakers; // enumerators/fs_enumerators.h

// A result the engine gave after its object was left: the enumerator that acts on it builds
// the object from it instead of analysing anew.
struct KnownResult {
    std::vector<MalwareDetectionRecord>* chain = nullptr;
    MalwareInfo detection{};
    Text path; // set when the path differs from the second name
    uint32_t noticeCode = 0;
    uint32_t classCode = 0;
    uint32_t kind = 0;
    uint32_t oeMessageValue = 0;
};

class ItemEnumerator {
public:
    ItemEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* cpu,
                   uint32_t itemCode, uint32_t value = 0, ResumeRecord* resume = nullptr)
        : session_(session), notifier_(notifier), cpu_(cpu), itemCode_(itemCode), value_(value),
          resume_(resume) {}
    virtual ~ItemEnumerator() = default;

    // true when the walk completed or may go on; false when the run must stop.
    virtual bool Run() = 0;
    virtual const char* GetWalkedName() { return nullptr; }
    virtual bool IsRecursive() { return false; }

    uint32_t ItemCode() const { return itemCode_; }
    void SetKnownResult(const KnownResult& known) {
        known_ = known;
        hasKnown_ = true;
    }

    // What the walker hands on to the objects it creates and to its child walkers.
    AnalysisSystem& Session() { return session_; }
    AnalysisNotifier& Notifier() { return notifier_; }
    CpuLimiterClient* Cpu() { return cpu_; }
    uint32_t Value() const { return value_; }
    ResumeRecord* Resume() const { return resume_; }
    bool HasKnownResult() const { return hasKnown_; }
    const KnownResult& Known() const { return known_; }
    // Makers of the analysable objects: the objects module's factories unless others are set
    // (tests); a walker hands its makers on to the walkers it runs.
    void SetObjectMakers(const ObjectMakers* makers) { makers_ = makers; }
    const ObjectMakers* Makers() const { return makers_; }

protected:
    AnalysisSystem& session_;
    AnalysisNotifier& notifier_;
    CpuLimiterClient* cpu_;
    uint32_t itemCode_;
    uint32_t value_;
    ResumeRecord* resume_;
    KnownResult known_;
    bool hasKnown_ = false;
    const ObjectMakers* makers_ = nullptr;
};

// The run loop of ScanCore_Analyse: one pass of the session over the list, on the calling
// thread. Returns the run's result code; nothing throws out of it except what the interface
// catches as unexpected. Whatever way the run ends, it first waits until no object it handed
// to the engine is still in flight.
class AnalizableItemsList;
int RunAnalysis(AnalysisSystem& session, AnalizableItemsList& list);

} // namespace scancore
