// The elements of the quarantine: the manager's listing under the item's element mask, one
// element object each, analysed in quarantine mode.
#include "enumerators/list_enumerators.h"

#include "config/config.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/options.h"
#include "objects/quarantine_element.h"
#include "session/bindings.h"
#include "session/session.h"

namespace scancore {
namespace {

// Quarantine mode of the configuration for the length of the walk.
class QuarantineMode {
public:
    explicit QuarantineMode(AnalysisSystem& session) : session_(session) {
        session_.LockConfiguration()->EnterQuarantineMode();
    }
    ~QuarantineMode() {
        try {
            session_.LockConfiguration()->LeaveQuarantineMode();
        } catch (...) {
        }
    }
    QuarantineMode(const QuarantineMode&) = delete;
    QuarantineMode& operator=(const QuarantineMode&) = delete;

private:
    AnalysisSystem& session_;
};

// The text form of an element identifier, empty when it cannot be made.
Text GuidText(const GUID& id) {
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&id, &text) != RPC_S_OK || !text)
        return Text();
    Text out(reinterpret_cast<const char*>(text));
    RpcStringFreeA(&text);
    return out;
}

} // namespace

QuarantineEnumerator::QuarantineEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                           CpuLimiterClient* cpu, uint32_t mask, uint32_t value)
    : ItemEnumerator(session, notifier, cpu, itemcode::kQuarantine, value), mask_(mask) {}

bool QuarantineEnumerator::Run() {
    if (!session_.SystemCleaningOn())
        return true;
    try {
        QuarantineMode mode(session_);
        return Walk();
    } catch (...) {
        notifier_.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
    }
    return true;
}

bool QuarantineEnumerator::Walk() {
    MgcBinding& mgc = session_.Mgc();
    QuarantineFilter filter;
    filter.mask = mask_;
    GUID id{};
    void* find = mgc.MGC_FindFirstQE(&filter, &id);
    if (find == reinterpret_cast<void*>(intptr_t(-1)))
        return true;
    bool goingOn = true;
    try {
        for (int step = 0; goingOn && find && step == 0; step = mgc.MGC_FindNextQE(find, &id)) {
            try {
                QuarantineElementAnalizable element(session_, notifier_, cpu_, value_, mask_, mgc,
                                                    id, GuidText(id));
                goingOn = element.Analyse() != objopt::kStopped;
            } catch (const AnalysisSystem::Exception& e) {
                // An element that cannot be opened: reported, the walk goes on.
                notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
            }
        }
    } catch (...) {
        if (find)
            mgc.MGC_FindQEClose(find);
        throw;
    }
    if (find)
        mgc.MGC_FindQEClose(find);
    return goingOn;
}

} // namespace scancore
