// The trace kind: a system trace the cleaning subsystem reported (a file, a registry value or
// key), reported with the detection the subsystem gave it and cleaned through the subsystem.
// It has no content of its own: the subsystem's trace data stands for it in the complete clean,
// so it lives only as long as the callback that reported it.
#pragma once

#include "objects/refusing_kind.h"

struct ScsTraceData;
struct ScsTraceRecord;

namespace scancore {

// Source types of a trace: the subsystem's traces of files, and the others.
inline constexpr uint32_t kTraceOfFile = objkind::kPlainFile;
inline constexpr uint32_t kTraceOther = objkind::kCookie2;
// The source type of a trace class (1 and 2 are traces of files).
uint32_t TraceSourceType(uint32_t traceClass);

// Nothing to rename, move, copy or keep a copy of.
class TraceAnalizable : public NoCopiesAnalizable {
public:
    // name: the trace's object (UTF-8); data: the subsystem's record, checked by the caller.
    TraceAnalizable(const Text& name, AnalysisSystem& session, AnalysisNotifier& notifier,
                    CpuLimiterClient* runContext, uint32_t objectClass, uint32_t sourceType,
                    const ScsTraceData& data);

    uint32_t GetCounterBase() override { return 183; }
    uint32_t GetObjectAnswers() override { return 0x0D; }
    uint32_t GetReportCategory() override { return 1; }
    bool IsReported() override { return reported_; }
    void SetReported() override { reported_ = true; }
    bool AllowsRestartOperations() override { return true; }
    // The one detection is the subsystem's; once followed up, nothing more is found.
    bool AnalyseStep(MalwarePtr& holder, MalwareDetectionRecord* chain) override;
    // A trace can be cleaned and deleted (both by a complete clean), never renamed.
    void ReadCapabilities() override;
    bool Disinfect(MalwarePtr& detection, bool flag) override;
    bool Delete(MalwarePtr& detection, bool insteadOfDisinfection) override;

private:
    // The complete clean with the trace data in place of a content.
    bool Clean(Malware& detection);

    const ScsTraceData& data_;
    bool reported_ = false;
    bool taken_ = false;
};

// The record's trace data when it is readable and of its size, else null.
const ScsTraceData* CheckedTraceData(const ScsTraceRecord& record);
// Builds the trace object of a reported trace and analyses it: Analyse's code (0x7000 when
// the run must stop). Throws what the object's construction throws.
int AnalyseTrace(const Text& name, uint32_t traceClass, const ScsTraceData& data,
                 AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                 uint32_t objectClass);

} // namespace scancore
