// The trace kind.
#include "objects/trace_kind.h"

#include "objects/actions_internal.h"
#include "objects/options.h"
#include "session/session.h"
#include "vrxscs.h"

#include <cstring>

namespace scancore {

uint32_t TraceSourceType(uint32_t traceClass) {
    return traceClass == 1 || traceClass == 2 ? kTraceOfFile : kTraceOther;
}

const ScsTraceData* CheckedTraceData(const ScsTraceRecord& record) {
    auto* data = static_cast<const ScsTraceData*>(record.traceData);
    // The order matters: the null test comes first and the readability probe precedes the read of
    // the size field. A record whose own size differs from this build's ScsTraceData is refused,
    // so later code can use every field at its expected offset.
    if (!data || IsBadReadPtr(data, sizeof *data) || data->size != sizeof *data)
        return nullptr;
    return data;
}

// The trace object lives on this stack frame and keeps data by reference, so data must stay valid
// until Analyse returns. Afterwards nothing of the object remains; only the returned code reaches
// the caller.
int AnalyseTrace(const Text& name, uint32_t traceClass, const ScsTraceData& data,
                 AnalysisSystem& session, AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                 uint32_t objectClass) {
    TraceAnalizable trace(name, session, notifier, runContext, objectClass,
                          TraceSourceType(traceClass), data);
    return trace.Analyse();
}

TraceAnalizable::TraceAnalizable(const Text& name, AnalysisSystem& session,
                                 AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                 uint32_t objectClass, uint32_t sourceType,
                                 const ScsTraceData& data)
    : NoCopiesAnalizable(0, session, notifier, runContext, objectClass, sourceType, 0),
      data_(data) {
    SetNames(name, name);
    SetNoBackup(true);
}

bool TraceAnalizable::AnalyseStep(MalwarePtr& holder, MalwareDetectionRecord*) {
    holder.reset();
    if (taken_)
        return false;
    // Set before the work starts, so a detection that could not be created is not tried again: the
    // next call clears the holder and returns false.
    taken_ = true;
    try {
        MalwareInfo result{};
        result.kind = data_.kind;
        result.subtype = data_.words[0];
        result.engineFlag = data_.words[1];
        // Copies one byte less than the destination holds and then writes the terminator, so a
        // source name that fills its field is cut rather than left unterminated.
        std::memcpy(result.name, data_.name, sizeof result.name - 1);
        result.name[sizeof result.name - 1] = 0;
        result.engineValue = data_.last;
        // The record points at the local result, which must therefore stay in scope until Create
        // has returned.
        DetectionRecord record{{1, 0, 1, 0}, &result};
        MalwarePtr detection = MalwareFactories::Instance().Create(session_, &record);
        if (!detection)
            return false;
        holder = detection;
        SetState(state::kInfected);
        // A refusal here stops the run, but the holder and the infected state set just above stay
        // as they are.
        if (!notifier_.CountDetection(*this, *detection)) {
            SetError(objopt::kStopped);
            return false;
        }
        return true;
    } catch (const MalwareFactories::NotRegistered&) {
        holder.reset();
        notifier_.SendEvent(event::kError, uint32_t(objopt::kNotRegistered));
        return false;
    }
}

void TraceAnalizable::ReadCapabilities() {
    canDisinfect_ = true;
    canDelete_ = true;
    canRename_ = false;
}

bool TraceAnalizable::Clean(Malware& detection) {
    // The address of the subsystem's record takes the place of a content handle for CompleteClean.
    // It is borrowed, so both the normal and the throwing path reset it to 0 before leaving.
    content_ = reinterpret_cast<EA_WORD>(&data_);
    bool cleaned = false;
    try {
        cleaned = CompleteClean(*this, detection);
    } catch (...) {
        content_ = 0;
        throw;
    }
    content_ = 0;
    return cleaned;
}

bool TraceAnalizable::Disinfect(MalwarePtr& detection, bool) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!canDisinfect_ || !d.CanDisinfect())
            return false;
        if (!Clean(d)) {
            // A failed clean puts the state back to infected, and no action is marked as done on
            // the detection.
            SetState(state::kInfected);
            return false;
        }
        MarkActionDone(d, action::kDisinfect);
        SetState(state::kRemoved);
        return true;
    });
}

// A delete that succeeds answers true: the trace is gone, and no second action is run on it.
bool TraceAnalizable::Delete(MalwarePtr& detection, bool insteadOfDisinfection) {
    return GuardedAction(*this, [&] {
        Malware& d = *detection;
        if (!canDelete_ || !d.CanDelete())
            return false;
        if (!Clean(d)) {
            SetState(state::kInfected);
            return false;
        }
        // A delete that stands in for a disinfection is recorded as one: it ends with the same
        // action mark and removed state as Disinfect, although the work done by Clean is the same
        // in both branches.
        if (insteadOfDisinfection) {
            MarkActionDone(d, action::kDisinfect);
            SetState(state::kRemoved);
        } else {
            MarkActionDone(d, action::kDelete);
            SetState(state::kDeleted);
        }
        return true;
    });
}

} // namespace scancore
