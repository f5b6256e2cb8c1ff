/*
 * Starts and stops the plug-in's use of the quarantine manager and lends the loaded manager to
 * running calls. The first successful Initialize opens the log, checks for an administrator, takes
 * RZQTINE and then loads the library; later ones stop at raising the count. The Finalize that
 * brings the count to zero shuts the manager down before giving up the mutex. One critical section
 * guards the count and the binding, while MutexOwner has its own lock for the hand-over with its
 * thread.
 */
#include "plugin_state.h"

#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "common/trace.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace agentquar {
namespace {

constexpr DWORD kLockWaitMs = 60000;

// Waits for "RZQTINE" on a thread of its own and holds it until told to let go, so the mutex
// is released by the thread that owns it whatever thread finalises.
class MutexOwner {
public:
    // 0 when owned, else ERROR_TIMEOUT or the creation's error.
    DWORD Take() {
        DWORD wait = kLockWaitMs;
        if (const char* text = std::getenv("AGENTQUAR_TEST_LOCK_WAIT_MS")) {
            // "500" waits 500 ms; "0" or text that is no number parses to 0 and is ignored, and
            // "90000" leaves the 60000 in place.
            const unsigned long shorter = std::strtoul(text, nullptr, 10);
            if (shorter > 0 && shorter < wait) // shortened for tests, never lengthened
                wait = static_cast<DWORD>(shorter);
        }
        std::unique_lock<std::mutex> hold(mu_);
        state_ = kWaiting;
        thread_ = std::thread([this, wait] { Run(wait); });
        // Waiting gives up mu_, which Run needs to publish its outcome. The predicate also covers
        // spurious wake-ups and a notification sent early.
        cv_.wait(hold, [this] { return state_ != kWaiting; });
        if (state_ == kOwned)
            return 0;
        hold.unlock();
        // A failed attempt is joined here because the next Take assigns thread_, and assigning
        // over a joinable std::thread terminates the process.
        thread_.join();
        return result_;
    }
    void Release() {
        {
            // The inner scope drops mu_ before the join: Run must lock it again to leave its wait,
            // so holding it would deadlock.
            std::lock_guard<std::mutex> hold(mu_);
            state_ = kLetGo;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    enum State { kIdle, kWaiting, kOwned, kFailed, kLetGo };

    void Run(DWORD wait) {
        SystemEveryoneSecurity security{};
        const bool described = CreateSystemEveryoneSecurity(&security, false);
        // Created unowned, so ownership comes from the wait below whether the mutex is new or
        // already exists. If creation is refused, opening with SYNCHRONIZE is enough to wait on it
        // and release it.
        HANDLE m = CreateMutexA(described ? &security.attributes : nullptr, FALSE, "RZQTINE");
        if (!m)
            m = OpenMutexA(SYNCHRONIZE, FALSE, "RZQTINE");
        if (described)
            FreeSystemEveryoneSecurity(&security);
        DWORD result = m ? 0 : GetLastError();
        if (m) {
            const DWORD w = WaitForSingleObject(m, wait);
            // WAIT_ABANDONED also means owned: the previous owner ended without releasing, and the
            // system passed the mutex on.
            if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
                result = w == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
        }
        std::unique_lock<std::mutex> hold(mu_);
        result_ = result;
        state_ = result == 0 ? kOwned : kFailed;
        cv_.notify_all();
        if (result == 0) {
            // The thread parks here for as long as the plug-in is initialised, because a Windows
            // mutex can be released only by the thread that acquired it.
            cv_.wait(hold, [this] { return state_ == kLetGo; });
            ReleaseMutex(m);
        }
        if (m)
            CloseHandle(m);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    State state_ = kIdle;
    DWORD result_ = 0;
};

struct State {
    State() { InitializeCriticalSection(&lock); }
    ~State() { DeleteCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    // Above zero exactly while manager is set; both change under lock.
    unsigned count = 0;
    std::shared_ptr<QuarManagerBinding> manager;
    MutexOwner owner;
};
State& state() {
    static State s;
    return s;
}

// F is deduced from the field, so the cast takes the field's own signature; a wrong declaration
// there would not be caught here.
template <class F> bool Bind(HMODULE m, F& f, const char* name) {
    f = reinterpret_cast<F>(GetProcAddress(m, name));
    return f != nullptr;
}

// Loads QuarManager.dll from the install folder with the calls this plug-in makes.
std::shared_ptr<QuarManagerBinding> LoadManager() {
    const std::string folder = InstallFolder();
    // Without a folder the bare file name would go through the system's library search, so loading
    // stops.
    if (folder.empty())
        return nullptr;
    HMODULE m = LoadLibraryExA((folder + "QUARMANAGER.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return nullptr;
    // The deleter ties the library to the last copy of the pointer. It also unloads it when a
    // required call is missing and b is dropped.
    auto b = std::shared_ptr<QuarManagerBinding>(new QuarManagerBinding, [](QuarManagerBinding* p) {
        if (p->module)
            FreeLibrary(p->module);
        delete p;
    });
    b->module = m;
    const bool all =
        Bind(m, b->Initialize, "MGC_Initialize") && Bind(m, b->Finalize, "MGC_Finalize") &&
        Bind(m, b->SetConfigInt, "MGC_SetConfigInt") &&
        Bind(m, b->SetConfigString, "MGC_SetConfigString") && Bind(m, b->Open, "MGC_QE_Open") &&
        Bind(m, b->GetSummaryInfo, "MGC_QE_GetSummaryInfo") && Bind(m, b->Close, "MGC_QE_Close") &&
        Bind(m, b->FindFirstQE, "MGC_FindFirstQE") && Bind(m, b->FindNextQE, "MGC_FindNextQE") &&
        Bind(m, b->FindQEClose, "MGC_FindQEClose") && Bind(m, b->Remove, "MGC_QE_Remove") &&
        Bind(m, b->Restore, "MGC_QE_Restore");
    if (!all)
        return nullptr;
    // These results are ignored on purpose: a missing call stays null, and the report functions
    // test for that before calling.
    Bind(m, b->GenerateQERDump, "MGC_QE_GenerateQERDump");
    Bind(m, b->MergeQERInfo, "MGC_QE_MergeQERInfo");
    return b;
}

} // namespace

std::string InstallFolder() {
    char folder[MAX_PATH + 1] = {};
    if (!GetProductDir(folder, MAX_PATH) || !*folder)
        return std::string();
    PathAddBackslashA(folder);
    return folder;
}

UUID IdFromText(const char* text) {
    UUID id{};
    if (!text)
        return id;
    std::string inner = text;
    if (!inner.empty() && inner[0] == '{')
        inner = inner.size() >= 2 ? inner.substr(1, inner.size() - 2) : std::string();
    UUID parsed{};
    if (inner.size() == 36 &&
        UuidFromStringA(reinterpret_cast<RPC_CSTR>(inner.data()), &parsed) == RPC_S_OK)
        id = parsed;
    return id;
}

std::shared_ptr<QuarManagerBinding> Manager() {
    State& s = state();
    EnterCriticalSection(&s.lock);
    // Copying under the lock adds a reference before a concurrent Finalize can drop the state's
    // own.
    std::shared_ptr<QuarManagerBinding> m = s.manager;
    LeaveCriticalSection(&s.lock);
    return m;
}

int Initialize() {
    const std::string folder = InstallFolder();
    QMLOGSYSMOD_Inicializar(folder.c_str(), "AgentQuar");
    if (!IsUserAdmin()) {
        QMLOGSYSMOD_Descargar(true);
        return 6;
    }
    State& s = state();
    int result = 0;
    EnterCriticalSection(&s.lock);
    traza(35, "BEGIN: %s(). API initialized %d times", "InicializaAPI", static_cast<int>(s.count));
    if (s.count > 0) {
        ++s.count;
    } else if (s.owner.Take() != 0) {
        result = -1;
    } else {
        std::shared_ptr<QuarManagerBinding> m;
        try {
            // An exception leaves m null and so takes the same path as a failed load.
            m = LoadManager();
        } catch (...) {
        }
        if (!m || m->Initialize(3, nullptr) != 0) {
            // Gives the mutex back so other processes can have it; count is still 0, so a later
            // Initialize starts afresh.
            s.owner.Release();
            result = -1;
        } else {
            s.manager = m;
            s.count = 1;
        }
    }
    traza(35, "END: %s(). API initialized %d times", "InicializaAPI", static_cast<int>(s.count));
    LeaveCriticalSection(&s.lock);
    if (result != 0)
        QMLOGSYSMOD_Descargar(true);
    return result;
}

int Finalize() {
    State& s = state();
    int result = 0;
    std::shared_ptr<QuarManagerBinding> last;
    EnterCriticalSection(&s.lock);
    traza(35, "BEGIN: %s(). API initialized %d times", "FinalizaAPI", static_cast<int>(s.count));
    if (s.count == 0) {
        // With count 2, the first call only lowers it to 1; the second reaches 0 and shuts down.
        result = -1;
    } else if (--s.count == 0) {
        s.manager->Finalize();
        // Moving the pointer out makes Manager() return null at once, yet puts off any unloading
        // until the critical section is left.
        last.swap(s.manager);
        s.owner.Release();
    }
    traza(35, "END: %s(). API initialized %d times", "FinalizaAPI", static_cast<int>(s.count));
    LeaveCriticalSection(&s.lock);
    last.reset(); // the library goes when the last running call lets it go
    QMLOGSYSMOD_Descargar(true);
    return result;
}

} // namespace agentquar
