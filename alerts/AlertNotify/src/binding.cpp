/*
 * Loads AlertSend.dll and publishes its entry points to the alert path through g_binding and
 * g_bound. Binding and releasing both run under the access lock, while readers take no lock and
 * look at g_bound first. A separate mutex guards the count of running message threads, on which
 * the release waits before it frees the library.
 */
#include "binding.h"

#include "locks.h"

#include "common/module_paths.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace alertnotify {
namespace {

struct Binding {
    HMODULE module = nullptr;
    Sender sender{};
    FARPROC post = nullptr;
    FARPROC query = nullptr;
    char folder[MAX_PATH] = {};
};

Binding g_binding;                // written under the access lock
std::atomic<bool> g_bound{false}; // read by the alert path

std::mutex g_jobs_mu;
std::condition_variable g_jobs_cv;
int g_jobs = 0;

// A key counts only at the start of the string or after a comma, and its value only when it is
// below the standard: "net=500,finalize=999999" gives 500 for net and 120000 for finalize. A key
// without digits gives 0.
DWORD TestLimit(const char* key, DWORD standard) {
    const char* env = std::getenv("ALERTNOTIFY_TEST_TIMES");
    if (!env)
        return standard;
    const std::string all = env;
    const std::string tag = std::string(key) + "=";
    size_t at = 0;
    while ((at = all.find(tag, at)) != std::string::npos) {
        if (at == 0 || all[at - 1] == ',') {
            const unsigned long v = std::strtoul(all.c_str() + at + tag.size(), nullptr, 10);
            return v < standard ? DWORD(v) : standard;
        }
        at += tag.size();
    }
    return standard;
}

} // namespace

DWORD NetWaitMs() {
    return TestLimit("net", 120000);
}
DWORD FinalizeWaitMs() {
    return TestLimit("finalize", 120000);
}

int BindAlertSend() {
    ProcessLock lock(kAccessLockBase, kAccessLockWaitMs);
    if (!lock.owned())
        return E_FAIL;
    if (g_bound.load())
        return E_FAIL;
    Binding b;
    // No separator is added below, so the folder has to end with one. The file name takes 13
    // characters, which leaves the folder at most 246 of the 259 that fit before the terminator.
    if (!GetExeDir(b.folder) || std::strlen(b.folder) + std::strlen("AlertSend.dll") >= MAX_PATH)
        return E_FAIL;
    const std::string path = std::string(b.folder) + "AlertSend.dll";
    b.module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!b.module)
        return E_FAIL;
    FARPROC init = GetProcAddress(b.module, "KLTALERT_InitAlertAsync");
    b.post = GetProcAddress(b.module, "KLTALERT_PostAlert");
    FARPROC send = GetProcAddress(b.module, "KLTALERT_SendAlert");
    FARPROC finish = GetProcAddress(b.module, "KLTALERT_FinishAlert");
    b.query = GetProcAddress(b.module, "QueryThread");
    if (!init || !b.post || !send || !finish || !b.query) {
        FreeLibrary(b.module);
        return E_FAIL;
    }
    b.sender.init = reinterpret_cast<BracketFn>(init);
    b.sender.send = reinterpret_cast<SendAlertFn>(send);
    b.sender.finish = reinterpret_cast<BracketFn>(finish);
    // The binding is complete before the flag is set, so a reader that sees the flag also sees the
    // pointers.
    g_binding = b;
    g_bound.store(true);
    return 0;
}

int ReleaseAlertSend() {
    if (g_bound.load()) {
        // Threads nobody waits for still hold their own references; give them time to end
        // before the binding goes.
        std::unique_lock<std::mutex> jobs(g_jobs_mu);
        g_jobs_cv.wait_for(jobs, std::chrono::milliseconds(FinalizeWaitMs()),
                           [] { return g_jobs == 0; });
    }
    ProcessLock lock(kAccessLockBase, kAccessLockWaitMs);
    if (!lock.owned())
        return E_FAIL;
    int rc = 0;
    // Tested again under the lock, because another caller may have released the library during the
    // wait.
    if (g_bound.load()) {
        // The flag falls first, so that new alerts are refused before the module goes. The binding
        // is cleared even when FreeLibrary fails.
        g_bound.store(false);
        if (!FreeLibrary(g_binding.module))
            rc = E_FAIL;
        g_binding = Binding{};
    }
    return rc;
}

bool AlertSendBound() {
    return g_bound.load();
}

Sender BoundSender() {
    return g_binding.sender;
}

// Has to run before the thread is created: a fast thread could otherwise count down first and take
// the number below 0.
void JobStarted() {
    std::lock_guard<std::mutex> jobs(g_jobs_mu);
    ++g_jobs;
}

void JobEnded() {
    std::lock_guard<std::mutex> jobs(g_jobs_mu);
    if (--g_jobs == 0)
        g_jobs_cv.notify_all();
}

} // namespace alertnotify
