// Thread priorities: the value each thread of this process was given, kept by thread id, and
// the host's nice value of a thread set to the lowest priorities.
#include "platform/win32.h"
#include "platform/win32/thread_priority.h"
#include "sync_internal.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <sys/resource.h>

namespace {

std::mutex g_lock;
std::unordered_map<DWORD, int>& Priorities() {
    static auto* table = new std::unordered_map<DWORD, int>;
    return *table;
}

bool Valid(int p) {
    return (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST) ||
           p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL;
}

// The thread a handle names; the pseudo handle of the current thread included.
DWORD ThreadOf(HANDLE thread) {
    return thread == GetCurrentThread() ? GetCurrentThreadId() : GetThreadId(thread);
}

// Nice steps added at the lowest priorities.
constexpr int kLowNice = 10;

} // namespace

WL_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    return winlayer::kguard<BOOL>(FALSE, [&]() -> BOOL {
        DWORD tid = ThreadOf(hThread);
        if (tid == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (!Valid(nPriority)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        int previous = THREAD_PRIORITY_NORMAL;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            auto it = Priorities().find(tid);
            if (it != Priorities().end())
                previous = it->second;
            Priorities()[tid] = nPriority;
        }
        const bool low = nPriority <= THREAD_PRIORITY_LOWEST;
        const bool wasLow = previous <= THREAD_PRIORITY_LOWEST;
        if (low != wasLow) {
            errno = 0;
            int nice = getpriority(PRIO_PROCESS, id_t(tid));
            if (errno == 0)
                setpriority(PRIO_PROCESS, id_t(tid), low ? nice + kLowNice : nice - kLowNice);
        }
        return TRUE;
    });
}

WL_API int WINAPI GetThreadPriority(HANDLE hThread) {
    return winlayer::kguard<int>(THREAD_PRIORITY_ERROR_RETURN, [&]() -> int {
        DWORD tid = ThreadOf(hThread);
        if (tid == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return THREAD_PRIORITY_ERROR_RETURN;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = Priorities().find(tid);
        return it == Priorities().end() ? THREAD_PRIORITY_NORMAL : it->second;
    });
}
