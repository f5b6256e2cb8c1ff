// Follow-up of a detection: the primary and secondary action, the dispatch of one action code,
// the question to the client, the configured action of a result's category, and the counter
// update.
#include "objects/actions.h"

#include "config/config.h"
#include "malware/malware_kinds.h"
#include "notify/notifier.h"
#include "objects/actions_engine.h"
#include "objects/actions_internal.h"
#include "session/session.h"

namespace scancore {

// Runs the primary action and, if that fails, the secondary one. The answer is narrower than
// success: a finished delete, move or rename leaves a state other than the two tested at the end,
// so it gives false.
bool Analizable::ProcessMalware(MalwarePtr& detection) {
    Malware& d = *detection;
    int primary = d.GetPrimaryAction();
    bool done = PerformAction(detection, primary, &Malware::GetQuestionKind,
                              &Malware::SetPrimaryAction, true);
    // An ignore, whether configured or chosen by the client, and a stop both end the follow-up
    // here; otherwise the secondary action would override the client's decision.
    if (!done && session_.ActionInt(actopt::kUseSecondary) != 0 &&
        d.Public().actionTaken != uint32_t(action::kIgnore) &&
        info_.error != uint32_t(code::kStopped)) {
        int secondary = d.GetSecondaryAction();
        // A cookie that cannot be quarantined twice is deleted instead.
        if (secondary == primary && secondary == action::kMoveQuarantine &&
            info_.kind == objkind::kCookie2)
            secondary = action::kDelete;
        done = PerformAction(detection, secondary, &Malware::GetSecondaryQuestionKind,
                             &Malware::SetSecondaryAction, true);
    }
    // The handled word is set by MarkActionDone, so an action that answers true without calling it
    // is not counted here.
    if (done && d.Public().extra[kHandledWord] == 1 && d.IsSpecial() != 1) {
        if (!notifier_.CountByIndex(*this, static_cast<uint32_t>(d.GetCategory())))
            return false;
    }
    return done && (state_ == state::kNotAnalysed || state_ == state::kDisinfected);
}

// Dispatches one action code. The two member pointers tell a question whether it concerns the
// primary or the secondary action, so one routine serves both passes.
bool Analizable::PerformAction(MalwarePtr& detection, int actionCode,
                               uint32_t (Malware::*questionKind)(), void (Malware::*setAnswer)(int),
                               bool flag) {
    Malware& d = *detection;
    // Recorded before the replacement below: a disinfection that becomes a delete still shows
    // kDisinfect as the action taken.
    d.Public().actionTaken = static_cast<uint32_t>(actionCode);
    d.Public().actionState = 1;
    bool instead = false;
    // Only a plain virus of severity 1 is disinfected; anything else is removed instead.
    if (actionCode == action::kDisinfect &&
        !(d.Public().publicType == maltype::kVirus && d.Public().severity == 1)) {
        actionCode = action::kDelete;
        // Tells Delete to report the removal as a disinfection.
        instead = true;
    }
    switch (actionCode) {
    case action::kIgnore:
        ignored_ = true;
        return false;
    case action::kDisinfect:
        return Disinfect(detection, flag);
    case action::kMoveQuarantine:
        return MoveToQuarantine(detection);
    case action::kDelete:
        return Delete(detection, instead);
    case action::kRename:
        return Rename(detection, flag);
    case action::kMove:
        return Move(detection, flag);
    case action::kCopy:
        return Copy(detection, flag);
    case action::kCopyQuarantine:
        return CopyToQuarantine(detection);
    case action::kAsk: {
        // Returning here leaves actionTaken at kAsk, so ProcessMalware may still try the secondary
        // action. Passing on the ignore that AskActionCode would answer would mark the object
        // ignored and block that.
        if ((QuestionMask(*this, d) & ~answer::kIgnore) == 0)
            return false;
        int chosen = AskActionCode(*this, detection, questionKind, setAnswer);
        // The second call overwrites actionTaken with the client's choice, which is how
        // ProcessMalware sees a chosen ignore. After a stop the choice is also ignore, with
        // kStopped already stored as the error.
        return PerformAction(detection, chosen, questionKind, setAnswer, flag);
    }
    case action::kStop:
        info_.error = code::kStopped;
        return false;
    default:
        notifier_.SendEvent(event::kError, 4);
        return false;
    }
}

bool Analizable::AskAction(MalwarePtr& detection, uint32_t (Malware::*questionKind)(),
                           void (Malware::*setAnswer)(int)) {
    return AskActionCode(*this, detection, questionKind, setAnswer) != action::kIgnore;
}

// Picks the configuration entry by the result's kind. Kinds 6 and 7 are split further by name
// prefix: kind 7 reads kAdware when the name begins with kAdwarePrefix and kSpyware otherwise.
// Kinds without a case use kPrimary.
int Analizable::GetCategoryAction(const MalwareInfo& result) {
    uint32_t entry = slot::kPrimary;
    switch (result.kind) {
    case 3:
        entry = slot::kSuspect;
        break;
    case 6:
        entry = NameBeginsWith(result.name, kApplicationPrefix) ? slot::kApplication : slot::kKind6;
        break;
    case 7:
        entry = NameBeginsWith(result.name, kAdwarePrefix) ? slot::kAdware : slot::kSpyware;
        break;
    default:
        break;
    }
    return session_.ActionInt(entry);
}

// Refuses only when all three hold: the reopen option is on, the object is an archive member, and
// it is not a mail part.
bool Analizable::AllowsRename() {
    return !(session_.OptionInt(actopt::kReopenMode) != 0 && IsArchiveMember() && !IsMailPart());
}

// An answer survives only if all three masks have its bit, so any one of them can withdraw it.
uint32_t QuestionMask(Analizable& object, Malware& detection) {
    return detection.GetAllowedAnswers() & object.GetObjectAnswers() & object.CapabilityMask();
}

int AskActionCode(Analizable& object, MalwarePtr& detection, uint32_t (Malware::*questionKind)(),
                  void (Malware::*setAnswer)(int)) {
    Malware& d = *detection;
    uint32_t mask = QuestionMask(object, d);
    // With ignore as the only possible answer the client is not asked at all, and the object's
    // error stays as it was.
    if ((mask & ~answer::kIgnore) == 0)
        return action::kIgnore;
    uint32_t chosen = action::kIgnore; // what a client without a callback answers
    bool applyToAll = false;
    // Ask fills chosen and applyToAll by reference; a false answer means the client stopped, and
    // both are then disregarded.
    if (!object.Notifier().Ask(&object.Info(), &d.Public(), (d.*questionKind)(), mask, chosen,
                               applyToAll)) {
        object.Info().error = code::kStopped;
        return action::kIgnore;
    }
    if (applyToAll)
        (d.*setAnswer)(static_cast<int>(chosen));
    return static_cast<int>(chosen);
}

// Maps the state the action left to the counter to raise. Removed shares the disinfection counter,
// so a delete made instead of a disinfection counts as a disinfection; both quarantine states
// share one counter too.
bool CountActionResult(Analizable& object, uint32_t count) {
    int counted;
    switch (object.State()) {
    case state::kDisinfected:
    case state::kRemoved:
        counted = action::kDisinfect;
        break;
    case state::kQuarantined:
    case state::kCopiedToQuarantine:
        counted = action::kMoveQuarantine;
        break;
    case state::kDeleted:
        counted = action::kDelete;
        break;
    case state::kRenamed:
        counted = action::kRename;
        break;
    case state::kMoved:
        counted = action::kMove;
        break;
    case state::kCopied:
        counted = action::kCopy;
        break;
    default:
        return true;
    }
    return object.Notifier().CountAction(object, counted, count);
}

namespace {

// The restart-time operation asks nothing of the item callback.
int WINAPI IgnoreItem(int, const CleaningItem*, void*) {
    return 1;
}

// The detection may be null; the object's own flag is set either way.
void MarkRestartNeeded(Analizable& object, Malware* detection) {
    if (detection)
        detection->Public().extra[kRestartNeededWord] = 1;
    object.Info().restartNeeded = 1;
}

} // namespace

// The -1 of an operation that was not allowed fails this test, as does any other error code.
bool RestartSucceeded(int result) {
    return result == 0 || result == kScheduledAtRestart1 || result == kScheduledAtRestart2;
}

int RestartOperation(Analizable& object, Malware* detection) {
    AnalysisSystem& session = object.Session();
    // Leaves the object's error untouched, so that a caller seeing -1 can store the error of its
    // own failed call.
    if (!session.SystemCleaningOn() || !object.AllowsRestartOperations())
        return -1;
    int r = ScsSetOperationOnReboot(session, object.Content(), IgnoreItem, &object);
    // A 1 only says that the call failed. The real code is fetched before the tests below, so 65
    // and 66 are recognised whether they come directly or as the last error.
    if (r == 1)
        r = ScsLastError(session);
    if (r == kScheduledAtRestart1 || r == kScheduledAtRestart2)
        MarkRestartNeeded(object, detection);
    else if (r != 0)
        object.Info().error = AccessError(r);
    return r;
}

// Shared by Disinfect and Delete, which set the object's final state only after this answers true.
bool CompleteClean(Analizable& object, Malware& detection) {
    AnalysisSystem& session = object.Session();
    if (!object.AllowsRestartOperations())
        return detection.Info().reserved != 0;
    if (!session.SystemCleaningOn())
        return false;
    int r = ScsCompleteMalwareClean(session, object.Content(), nullptr, &object);
    if (r == 1)
        r = ScsLastError(session);
    if (r == 0)
        return true;
    if (r == kScheduledAtRestart1 || r == kScheduledAtRestart2) {
        MarkRestartNeeded(object, &detection);
        // Scheduled counts as done: the caller sets its final state now although the work waits
        // for the restart, and the restart-needed fields carry the difference.
        return true;
    }
    object.Info().error = AccessError(r);
    return false;
}

} // namespace scancore
