// The analysable object base: construction and naming, the state setter and the two merge
// rules, the capability mask, the counter update and the base slots that need no pass.
#include "objects/analizable.h"

#include "notify/notifier.h"
#include "objects/engine_calls.h"
#include "objects/options.h"
#include "runenv/runenv.h"
#include "session/session.h"

namespace scancore {

namespace {

// The states from which a new state is taken (every other one is an action already done).
bool IsOpenState(int32_t s) {
    // The not-analysable states and kQuarantineStoredBack are missing too, so they are as final as
    // the actions: after kDeleted, SetState(kClean) returns false and the record still shows 4.
    return s == state::kNotAnalysed || s == state::kClean || s == state::kSuspicious ||
           s == state::kPending || s == state::kDisinfected || s == state::kInfected;
}

// The object keeps kRemoved apart from kDeleted internally, while the public record shows 4 for
// both; other states pass through unchanged.
uint32_t Reported(int32_t s) {
    return s == state::kRemoved ? uint32_t(state::kDeleted) : uint32_t(s);
}

} // namespace

Analizable::Analizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                       CpuLimiterClient* runContext, uint32_t objectClass, uint32_t kind,
                       uint32_t origin)
    : session_(session), content_(content), notifier_(notifier), runContext_(runContext) {
    info_.kind = kind;
    info_.objectClass = objectClass;
    info_.origin = origin;
    info_.result = uint32_t(state::kNotAnalysed);
    // The names are still empty, but this already gives the record valid empty strings instead of
    // null pointers, except for memberPath, which is null when empty.
    AimRecord();
}

Analizable::~Analizable() {
    try {
        // An exception leaving a destructor would end the program, so a failing close is
        // swallowed. Only reopenings are closed here, not the content handle passed to the
        // constructor.
        CloseReopenings();
    } catch (...) {
    }
}

void Analizable::SetNames(const Text& displayUtf8, const Text& fullUtf8) {
    secondName_ = displayUtf8;
    currentName_ = fullUtf8;
    displayName_ = FromUtf8(displayUtf8);
    fullPath_ = FromUtf8(fullUtf8);
    ansiPath_ = fullPath_;
    memberPath_.clear();
    // The member path is what lies between the first "[\" and the next "]". For "a.zip[\b.txt]",
    // open is 5 and close is 12, so 5 characters from position 7 give "b.txt". Without a closing
    // bracket it stays empty.
    size_t open = fullPath_.find("[\\");
    if (open != Text::npos) {
        size_t close = fullPath_.find(']', open + 2);
        if (close != Text::npos)
            memberPath_ = fullPath_.substr(open + 2, close - open - 2);
    }
    // Assigning the texts may move their buffers, so the record's pointers must be taken again
    // after any change of name.
    AimRecord();
}

void Analizable::AimRecord() {
    info_.name = displayName_.c_str();
    info_.path = fullPath_.c_str();
    info_.memberPath = memberPath_.empty() ? nullptr : memberPath_.c_str();
    info_.ansiPath = ansiPath_.c_str();
}

// The setter never leaves an action state, and never makes a disinfected or infected object
// clean or unanalysed again.
bool Analizable::SetState(int32_t next) {
    // This test must come before the general one: both states are open, so IsOpenState alone would
    // let a later clean pass wipe out the finding.
    if ((state_ == state::kDisinfected || state_ == state::kInfected) &&
        (next == state::kNotAnalysed || next == state::kClean))
        return false;
    if (!IsOpenState(state_))
        return false;
    state_ = next;
    info_.result = Reported(next);
    return true;
}

// An infected parent stays infected whatever its children give, but a disinfected one can still
// rise to infected. A deleted child (4), for instance, makes a clean parent kDisinfected (2).
void Analizable::MergeChildState(int32_t child) {
    if (state_ == state::kInfected)
        return;
    if (child == state::kNotAnalysed || child == state::kClean || child == state::kPending)
        return;
    if (child == state::kInfected || child == state::kSuspicious)
        SetState(state::kInfected);
    else
        SetState(state::kDisinfected);
}

// Pending counts as infected here, whereas MergeChildState passes over a pending child.
int32_t Analizable::ClosingState(int32_t s) {
    if (s == state::kNotAnalysed || s == state::kClean)
        return state::kClean;
    if (s == state::kInfected || s == state::kSuspicious || s == state::kPending)
        return state::kInfected;
    return state::kDisinfected;
}

// With all three capabilities the mask is 0x88 | 0x01 | 0x06 | 0x10 = 0x9F; with none it is 0x88.
// Quarantine depends on the right to delete, copying to quarantine does not.
uint32_t Analizable::CapabilityMask() const {
    uint32_t mask = answer::kIgnore | answer::kCopyQuarantine;
    if (canDisinfect_)
        mask |= answer::kDisinfect;
    if (canDelete_)
        mask |= answer::kQuarantine | answer::kDelete;
    if (canRename_)
        mask |= answer::kRename;
    return mask;
}

bool Analizable::IsMailPart() const {
    return info_.objectClass == objclass::kMailAttachment ||
           info_.objectClass == objclass::kMimePart || info_.objectClass == objclass::kMailPart;
}

void Analizable::SetKnownResult(const MalwareInfo& result, uint32_t noticeCode,
                                uint32_t classCode) {
    engineResult_ = result;
    engineValue_ = noticeCode;
    engineResultKind_ = classCode;
    // Set directly, not through SetState, so it takes effect from any state. AnalyseStep uses the
    // stored result only when this state and engineResultStored are both set.
    state_ = state::kPending;
    info_.result = Reported(state_);
    info_.engineResultStored = 1;
}

EA_WORD Analizable::TakeWritableHandle() {
    EA_WORD h = writableHandle_;
    // Clearing the member hands the handle over: the caller must now close it, and CloseReopenings
    // will not.
    writableHandle_ = 0;
    return h;
}

void Analizable::CloseRawReopening() {
    if (!reopened_)
        return;
    // While reopened_ is set, content_ is the raw handle, so it is closed before the saved one
    // returns. Clearing the flag makes a second call, such as the destructor's, harmless.
    ea::Close(session_, content_);
    content_ = savedContent_;
    savedContent_ = 0;
    reopened_ = false;
}

void Analizable::CloseReopenings() {
    CloseRawReopening();
    if (writableHandle_) {
        ea::Close(session_, writableHandle_);
        writableHandle_ = 0;
    }
}

void Analizable::StoreAccessError(int code) {
    if (code == 1)
        code = ea::LastError(session_);
    SetError(code | objopt::kAccessFamily);
}

void Analizable::StoreException() {
    try {
        // Rethrows the exception being handled to sort it by type, so this may only be called from
        // inside a catch block; elsewhere the bare throw ends the program.
        throw;
    } catch (const AnalysisException& e) {
        SetError(e.code);
        notifier_.SendEvent(event::kError, uint32_t(e.code));
    } catch (const Win32Exception& e) {
        SetError(objopt::kWin32Family | int32_t(e.GetErrorCode()));
    } catch (...) {
        SetError(objopt::kUnexpected);
    }
}

void Analizable::WaitForCpu() {
    if (runContext_ && session_.OptionInt(objopt::kCpuLimiter))
        runContext_->WaitUntilAllowed();
}

bool Analizable::NeedsReporting() {
    if (IsSilent() || state_ == state::kPending)
        return false;
    return !IsReported() || (state_ != state::kNotAnalysed && state_ != state::kClean);
}

// Base slots.

bool Analizable::NeedsExclusiveAccess() {
    return false;
}
uint32_t Analizable::GetReportCategory() {
    return 0x2000000;
}
bool Analizable::IsReported() {
    return false;
}
void Analizable::SetReported() {}
bool Analizable::IsSilent() {
    return silent_;
}
void Analizable::SetDetached() {}
bool Analizable::IsDetached() {
    return false;
}
int Analizable::GetFileKind() {
    return 0;
}
void Analizable::SetDigest(const uint8_t*) {}
bool Analizable::IsArchiveMember() {
    return info_.kind == objkind::kArchiveMember;
}
bool Analizable::IsExtraCheckEligible() {
    return false;
}
bool Analizable::AllowsRestartOperations() {
    return false;
}
void Analizable::BeforeQuarantine() {}
void Analizable::AfterQuarantine() {}

bool Analizable::GetEngineMarker() {
    int32_t value = 0;
    // False can also mean that the query failed; only the stored error tells the two apart.
    if (int r = ea::InfoInt(session_, content_, 204, value)) {
        StoreAccessError(r);
        return false;
    }
    return value != 0;
}

void Analizable::ReadCapabilities() {
    int32_t bits = 0;
    if (ea::InfoInt(session_, content_, 210, bits) != 0)
        bits = 7;
    // Bits 5, for example, allow disinfection and renaming but not deletion, which CapabilityMask
    // turns into 0x99.
    canDisinfect_ = (bits & 1) != 0;
    canDelete_ = (bits & 2) != 0;
    canRename_ = (bits & 4) != 0;
}

} // namespace scancore
