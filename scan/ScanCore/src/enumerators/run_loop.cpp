// The run loop of ScanCore_Analyse: begin event, the optional registration and user token, the
// items in list order through their walkers, then the engine's results, the end event.
#include "enumerators/enumerator.h"

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_api.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "runenv/runenv.h"
#include "session/session.h"

#include <memory>

namespace scancore {
namespace {

constexpr uint32_t kOptionRegisterProcess = 3841;
constexpr uint32_t kOptionImpersonateUser = 3842;
constexpr uint32_t kOptionRegistrationMode = 3843;

// Result of a run whose item loop completed no item.
constexpr int32_t kNoItemCompleted = 2;
// Answer of the pending-results store when nothing is ready.
constexpr int kNothingQueued = 36880;

// What a run takes beside its notifier, released in reverse order.
struct RunHolds {
    explicit RunHolds(AnalysisSystem& s) : session(s) {}
    ~RunHolds() { Release(); }
    void Release() {
        if (cpu) {
            try {
                cpu->Close();
            } catch (...) {
            }
            cpu.reset();
        }
        if (token) {
            token.reset(); // closes the token: the session no longer names it
            session.SetUserToken(nullptr);
        }
        if (registered)
            ReleaseRegistration();
        registered = false;
    }

    AnalysisSystem& session;
    bool registered = false;
    std::unique_ptr<UserTokenHolder> token;
    std::unique_ptr<CpuLimiterClient> cpu;
};

// An optional step whose failure is reported and skipped; false when the caller then asks to
// stop.
template <class Step>
bool Optional(AnalysisSystem& session, AnalysisNotifier& notifier, Step&& step) {
    try {
        step();
        return true;
    } catch (...) {
        int32_t code = RunErrorCode();
        session.SetSessionLastError(code);
        return notifier.SendEvent(event::kError, uint32_t(code));
    }
}

// Lets every object handed to the engine come back before what its job records name (the run's
// notifier and CPU client) goes: flush, then wait until no result callback is in flight. When
// the results are dropped (a stop), result handling is turned off first so that they are
// released unread, and the engine is released afterwards.
void SettleEngine(AnalysisSystem& session, bool drop) {
    if (drop)
        session.SetAccepting(false);
    if (session.HasEngine()) {
        if (const QmnEngApi* api = EngineApi())
            api->Flush(session.GetEngine());
    }
    session.WaitPending();
    if (drop)
        session.ReleaseEngine();
}

// The results that waited for their container: acted on, or freed unread.
void DrainQueued(AnalysisSystem& session, bool act) {
    EngineJob* job = nullptr;
    while (session.TakeNextQueued(&job) != kNothingQueued) {
        EngineJob* taken = job;
        job = nullptr;
        if (!taken)
            continue;
        if (act)
            ActOnResult(taken);
        else
            FreeEngineJob(taken);
    }
}

// A run in which objects were met but none could be analysed (the engine's subsystems could
// not start: no signature file, no temporary folder for its databases, no library) has not
// analysed what it was given: it fails with the first object's code instead of reporting a
// clean result. A run that analysed at least one object completes as usual.
bool EveryObjectFailed(const AnalysisNotifier& notifier) {
    return notifier.NotAnalysedObjects() > 0 && notifier.AnalysedObjects() == 0;
}

} // namespace

int RunAnalysis(AnalysisSystem& session, AnalizableItemsList& list) {
    session.ResetForRun();
    AnalysisNotifier notifier(session);
    if (!notifier.SendEvent(event::kBegin, 0))
        return code::kStopped;

    int32_t result = kNoItemCompleted;
    {
        RunHolds holds(session);
        try {
            if (session.OptionInt(kOptionRegisterProcess) && !Optional(session, notifier, [&] {
                    SetRegistrationMode(session.OptionInt(kOptionRegistrationMode));
                    AcquireRegistration();
                    holds.registered = true;
                }))
                return code::kStopped;
            if (session.OptionInt(kOptionImpersonateUser) && !Optional(session, notifier, [&] {
                    holds.token = std::make_unique<UserTokenHolder>(session);
                    HANDLE token = holds.token->Token();
                    if (token && token != INVALID_HANDLE_VALUE)
                        session.SetUserToken(token);
                    if (!holds.token->Sid().empty())
                        session.SetUserSid(holds.token->Sid());
                }))
                return code::kStopped;
            {
                ConfigAccess hold = session.LockConfiguration();
                holds.cpu = std::make_unique<CpuLimiterClient>(session);
            }

            result = kNoItemCompleted;
            session.SetAccepting(true);
            session.ClearOpenContainers();
            session.Mgc();
            notifier.SetItemCount(uint32_t(list.Count()));
            for (size_t i = 0;; ++i) {
                AnalizableItemPtr item = list.At(i);
                if (!item)
                    break;
                std::unique_ptr<ItemEnumerator> walker =
                    item->CreateEnumerator(session, notifier, holds.cpu.get());
                if (!walker)
                    throw std::bad_alloc();
                uint32_t type = walker->ItemCode();
                if (!notifier.ItemBegin(type)) {
                    result = code::kStopped;
                    break;
                }
                if (!walker->Run())
                    break; // the result stays as it was: 2 before any item completed
                if (!notifier.ItemDone() || !notifier.ItemEnd(type)) {
                    result = code::kStopped;
                    break;
                }
                result = code::kOk;
            }
            session.SetEnumerationEnded(true);

            bool stopped = result == code::kStopped;
            SettleEngine(session, stopped);
            DrainQueued(session, !stopped);
            holds.Release();
            if (!stopped && EveryObjectFailed(notifier)) {
                result = notifier.FirstFailure() ? notifier.FirstFailure() : code::kUnexpected;
                if (!notifier.SendEvent(event::kError, uint32_t(result)))
                    return code::kStopped;
            }
        } catch (...) {
            result = RunErrorCode();
            try {
                SettleEngine(session, false);
                DrainQueued(session, false);
            } catch (...) {
            }
            holds.Release();
            if (!notifier.SendEvent(event::kError, uint32_t(result)))
                return code::kStopped;
        }
    }
    if (!notifier.SendEvent(event::kEnd, 0))
        return code::kStopped;
    return result;
}

} // namespace scancore
