// The agent plug-in interface over one row of the plug-ins' table.
#include "agent/plugin_interface.h"

#include "agent/plugin_common.h"
#include "common/module_paths.h"
#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "common/trace.h"

#include <mutex>

namespace agent {

// The lock that the row asks for. Both members are constructed for each kind, but only the chosen
// one is used. Both kinds let the owning thread enter again, and each Enter then needs its own
// Leave. With PluginLock::None neither call does anything, so the plug-in's callers have to keep
// Initialize and Finalize from overlapping.
struct PluginInterface::LockImpl {
    explicit LockImpl(PluginLock kind) : kind(kind), mutex(nullptr) {
        if (kind == PluginLock::CriticalSection)
            section.Initialize();
    }
    ~LockImpl() {
        if (kind == PluginLock::CriticalSection)
            section.Delete();
    }
    void Enter() {
        if (kind == PluginLock::CriticalSection)
            section.Enter();
        else if (kind == PluginLock::UnnamedMutex)
            mutex.Wait(INFINITE);
    }
    void Leave() {
        if (kind == PluginLock::CriticalSection)
            section.Leave();
        else if (kind == PluginLock::UnnamedMutex)
            mutex.Release();
    }
    PluginLock kind;
    CCriticalSectionLock section;
    CNamedMutex mutex; // unnamed: this process only
};

// Only the lock is made here; the factory first runs in a successful path of Initialize.
PluginInterface::PluginInterface(const PluginRow& row, Factory factory, FinalizeStep step)
    : row_(row), factory_(std::move(factory)), step_(std::move(step)),
      lock_(std::make_unique<LockImpl>(row.lock)) {}

// Drops the interface's own reference without running the finalise step; a manager still held
// through Hold lives on until its holder lets go.
PluginInterface::~PluginInterface() {
    manager_.store(nullptr);
    std::lock_guard<std::mutex> g(ownerLock_);
    owner_.reset();
}

// Copies the owner under ownerLock_, so the copy cannot collide with Finalize swapping it out. The
// plug-in lock is not taken, so a family call does not wait here for a running factory. The result
// is empty while there is no manager.
std::shared_ptr<PluginManager> PluginInterface::Hold() const {
    std::lock_guard<std::mutex> g(ownerLock_);
    return owner_;
}

// Finalize keeps this lock while it destroys the manager and runs its step, so a caller between
// Lock and Unlock holds both back.
void PluginInterface::Lock() {
    lock_->Enter();
}

void PluginInterface::Unlock() {
    lock_->Leave();
}

void PluginInterface::StartTrace() {
    if (!row_.traceModule)
        return;
    // GetProductDir is told MAX_PATH, which leaves room in the array for the backslash appended
    // next.
    char folder[MAX_PATH + 2] = "";
    GetProductDir(folder, MAX_PATH);
    AppendBackslash(folder);
    QMLOGSYSMOD_Inicializar(folder, row_.traceModule);
}

int PluginInterface::GetPluginRevisions(int* first, int* second) noexcept {
    try {
        if (row_.lines == PluginTraceLines::Conf)
            traza(kTraceLevelBeginEnd, "%s Begins", "VQ_GetPluginRevisions");
        // Both pointers are tested before either is written, so a refused call changes nothing.
        if (!first || !second)
            return 3;
        *first = row_.revisionFirst;
        *second = row_.revisionSecond;
        if (row_.lines == PluginTraceLines::Conf)
            traza(kTraceLevelBeginEnd, "%s Ends", "VQ_GetPluginRevisions");
        else if (row_.lines == PluginTraceLines::Diag)
            traza(kTraceLevelBeginEnd, "End of %s with error = %d", "VQ_GetPluginRevisions", 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Checks run from cheap to costly: revision, then Administrators, then the lock. Revisions from 1
// up are accepted and not stored, so 7 does the same as 1. Calls after the first only add a
// reference.
int PluginInterface::Initialize(int revision) noexcept {
    try {
        if (row_.lines == PluginTraceLines::Conf)
            traza(kTraceLevelBeginEnd, "%s Begins", "VQ_Initialize");
        if (revision < 1)
            return 3;
        // Started ahead of the first Diag line and of the Administrators check, so a call answered
        // with 6 has started the trace as well.
        if (row_.trace == PluginTrace::EveryCall) {
            StartTrace();
            if (row_.lines == PluginTraceLines::Diag)
                traza(kTraceLevelBeginEnd, "Begin of %s", "VQ_Initialize");
        }
        if (row_.adminCheck && !IsUserAdmin())
            return 6;
        int result = 0;
        lock_->Enter();
        if (manager_.load()) {
            ++count_;
        } else {
            // The inner try turns a throwing factory into a result, so control still reaches the
            // Leave below.
            try {
                std::shared_ptr<PluginManager> created(factory_ ? factory_() : nullptr);
                if (created) {
                    {
                        std::lock_guard<std::mutex> g(ownerLock_);
                        owner_ = created;
                    }
                    // Published after owner_ is set, so whoever sees a manager through Manager()
                    // can also get it from Hold.
                    manager_.store(created.get());
                    count_ = 1;
                    if (row_.trace == PluginTrace::FirstAndLast)
                        StartTrace();
                } else {
                    result = row_.notCreated;
                }
            } catch (...) {
                manager_.store(nullptr);
                std::lock_guard<std::mutex> g(ownerLock_);
                owner_.reset();
                result = row_.onException;
            }
        }
        lock_->Leave();
        if (row_.lines == PluginTraceLines::Conf)
            traza(kTraceLevelBeginEnd, "%s Ends with result : %d", "VQ_Initialize", result);
        else if (row_.lines == PluginTraceLines::Diag)
            traza(kTraceLevelBeginEnd, "Fin de VQ_Initialize : %d", result);
        return result;
    } catch (...) {
        return row_.onException;
    }
}

// Drops one reference; the last one takes the manager away from new callers before destroying it.
// With two initialisations the first call leaves count_ at 1 and the manager alive, and the second
// destroys it.
int PluginInterface::Finalize() noexcept {
    int result = 0;
    try {
        lock_->Enter();
        if (row_.lines == PluginTraceLines::Conf)
            traza(kTraceLevelBeginEnd, "%s Begins", "VQ_Finalize");
        else if (row_.lines == PluginTraceLines::Diag)
            traza(kTraceLevelBeginEnd, "Begin of %s", "VQ_Finalize");
        // An unmatched call leaves the count at 0 and does not run the step.
        if (count_ == 0) {
            result = row_.finalizeUnmatched;
        } else {
            --count_;
            if (count_ == 0) {
                if (manager_.exchange(nullptr)) {
                    std::shared_ptr<PluginManager> last;
                    {
                        std::lock_guard<std::mutex> g(ownerLock_);
                        // The owner is moved out under ownerLock_ but released after it is
                        // unlocked, so the manager's destructor does not run with that mutex held.
                        last.swap(owner_);
                    }
                    try {
                        last.reset(); // destroyed here unless a running call still holds it
                    } catch (...) {
                    }
                    if (row_.lines == PluginTraceLines::Conf)
                        traza(kTraceLevelBeginEnd, "%s ends", "VQ_Finalize");
                    if (row_.trace == PluginTrace::FirstAndLast && row_.traceModule)
                        QMLOGSYSMOD_Finalizar();
                }
            }
            // Runs for each dropped reference, not just the last. An exception from it is
            // swallowed, so the lock is still left and the result stays 0.
            if (step_) {
                try {
                    step_();
                } catch (...) {
                }
            }
        }
        lock_->Leave();
    } catch (...) {
        result = -1;
    }
    if (row_.lines == PluginTraceLines::Diag)
        traza(kTraceLevelBeginEnd, "End of %s with error = %d", "VQ_Finalize", result);
    // Comes after the End line so that line still has its trace client. Rows with EveryCall do
    // this for unmatched calls too.
    if (row_.trace == PluginTrace::EveryCall && row_.traceModule)
        QMLOGSYSMOD_Finalizar();
    return result;
}

} // namespace agent
