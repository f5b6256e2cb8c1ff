// The notifier's dispatch: the callback options read at every call, the notifier lock around
// each callback call, the sticky stop flag and the messages other than counters and progress.
#include "notify/notifier.h"

#include "notify/counters_calls.h"
#include "notify/result_detail.h"
#include "session/session.h"

#include <cstring>

namespace scancore {

// Takes the counters switch and scan type once, so later option changes do not affect this run.
// The current thread becomes the only one whose Level objects move the progress.
AnalysisNotifier::AnalysisNotifier(AnalysisSystem& session)
    : session_(session), creatorThread_(GetCurrentThreadId()) {
    counters_.size = sizeof(CountersRecord);
    counters_.itemNumber = 1;
    phase_.size = sizeof(ItemPhaseRecord);
    ResetLevels();
    auto config = session_.LockConfiguration();
    countersEnabled_ = config->CountersEnabled();
    scanType_ = config->AnalysisKind();
}

AnalysisNotifier::~AnalysisNotifier() = default;

// Reads callback and context together, then lets go of the configuration before calling out. With
// no callback the answer is 0, which means continue. The lock is recursive, so a callback may
// cause another notification on its own thread.
int AnalysisNotifier::Notify(int message, void* record) {
    AnalysisCallback callback;
    void* context;
    {
        auto config = session_.LockConfiguration();
        callback = config->Callback();
        context = config->CallbackContext();
    }
    if (!callback)
        return 0;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    try {
        return callback(message, record, context);
    } catch (...) {
        return 0;
    }
}

// Questions pass whatever the mask says. Otherwise one shared bit is enough: a mask of 65 lets
// through messages 1 and 64 but not 2.
bool AnalysisNotifier::MaskHas(int message) {
    return message == msg::kQuestion ||
           (session_.LockConfiguration()->MessageMask() & uint32_t(message)) != 0;
}

// A later answer of 0 does not clear an earlier stop, and messages still go out after one.
bool AnalysisNotifier::Send(int message, void* record, bool maskedAnswersContinue) {
    if (!MaskHas(message))
        return maskedAnswersContinue || !stop_;
    if (Notify(message, record) != 0)
        stop_ = true;
    return !stop_;
}

bool AnalysisNotifier::SendEvent(int event, uint32_t value) {
    // Comes before the mask test in Send, so the counters are written even when the client does
    // not receive events.
    if (event == event::kEnd && countersEnabled_)
        CountersWriteNow(session_);
    EventRecord record{sizeof(EventRecord), uint32_t(event), value};
    return Send(msg::kEvent, &record, true);
}

bool AnalysisNotifier::ItemBegin(uint32_t type) {
    phase_ = {sizeof(ItemPhaseRecord), type, 1};
    return Send(msg::kItemPhase, &phase_, false);
}

bool AnalysisNotifier::ItemEnd(uint32_t type) {
    phase_ = {sizeof(ItemPhaseRecord), type, 2};
    return Send(msg::kItemPhase, &phase_, false);
}

// Bypasses Send because the flag must be read back after the call. It starts as 1, so the notice
// follows unless the callback clears it.
bool AnalysisNotifier::ReportObject(const AnalizableInfo* info, const void* detail) {
    DetectionReport record{sizeof(DetectionReport), info, detail, 1};
    if (!MaskHas(msg::kDetection))
        return !stop_;
    if (Notify(msg::kDetection, &record) != 0)
        stop_ = true;
    if (record.flag != 0)
        Notice(kNoticeDetectionKept);
    return !stop_;
}

bool AnalysisNotifier::Ask(const AnalizableInfo* info, const void* data52, uint32_t kind,
                           uint32_t allowed, uint32_t& action, bool& applyToAll) {
    QuestionRecord record{};
    record.size = sizeof(QuestionRecord);
    record.object = info;
    record.kind = kind;
    record.action = action;
    record.flag = 0;
    // When given, data52 must have 52 readable bytes; null leaves the field zeroed.
    if (data52)
        std::memcpy(record.data, data52, sizeof record.data);
    record.allowed = allowed;
    Send(msg::kQuestion, &record, false);
    action = record.action;
    applyToAll = record.flag != 0;
    return !stop_;
}

// Answers no when the message is masked off, there is no callback, or a stop was requested, even
// if the record says yes.
bool AnalysisNotifier::AskYesNo() {
    if (!MaskHas(msg::kYesNo))
        return false;
    YesNoRecord record{sizeof(YesNoRecord), 0};
    if (Notify(msg::kYesNo, &record) != 0)
        stop_ = true;
    return !stop_ && record.answer != 0;
}

void AnalysisNotifier::Notice(uint32_t code) {
    if (!MaskHas(msg::kNotice))
        return;
    NoticeRecord record{sizeof(NoticeRecord), code};
    // The answer is ignored, so a notice cannot stop the run.
    Notify(msg::kNotice, &record);
}

bool AnalysisNotifier::ReportResult(const AnalizableInfo* info, uint32_t count, const void* chain,
                                    const ExtraData* extra, const MalwareInfo* detection) {
    if (!MaskHas(msg::kObjectResult))
        return !stop_;
    // Owns the bytes that the record points to, so it must live until Notify returns, and a
    // callback that wants them later has to copy them.
    std::vector<uint8_t> detail;
    if (count != 0)
        detail = BuildResultDetail(info, static_cast<const MalwareDetectionRecord*>(chain), extra,
                                   detection);
    ObjectResultRecord record{
        sizeof(ObjectResultRecord), info, count, chain, detail.empty() ? nullptr : detail.data(),
        uint32_t(detail.size())};
    if (Notify(msg::kObjectResult, &record) != 0)
        stop_ = true;
    return !stop_;
}

} // namespace scancore
