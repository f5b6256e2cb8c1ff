// Stand-in for the CPU usage control library: per thread, the CPU time it used since the
// start of the current measuring window (the thread's own CPU clock) against the wall time
// the window has lasted. A thread over its share is refused until enough wall time passes.
#include "qmscpu.h"

#include "standin_control.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

standin::Controls g_controls;

// One thread's limits and its measuring window. windowWall and windowCpu are the readings at the
// window's start and mean something only while windowOpen is true; refusals counts refusals in a
// row.
struct Budget {
    int mode = QMCPU_MODE_NORMAL;
    int percent = -1; // -1: the mode's default
    int windowMs = 1000;
    int graceMs = 0;
    int maxRefusals = 0;
    int refusals = 0;
    bool windowOpen = false;
    long long windowWall = 0;
    long long windowCpu = 0;
};

// order and threads hold the same ids, since adding and removing change both under g_mu.
struct CpuSystem {
    std::vector<DWORD> order; // threads in the order they were added
    std::map<DWORD, Budget> threads;
};

// Guards g_systems and the budgets inside the systems. A handle is a bare pointer from the caller,
// so it is looked up in g_systems before it is dereferenced, and the lock is held until the call
// is done with it, so that QMCPU_FreeCPUSystem can't delete it meanwhile.
std::mutex g_mu;
std::set<CpuSystem*> g_systems;

// An empty result means go on with the real work. A value, even 0, ends the call at the entry
// point; a forced failure wins over a set answer.
std::optional<int> gate(const char* name) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return ERROR_GEN_FAILURE;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return std::nullopt;
}

long long to_ms(const timespec& t) {
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

long long wall_ms() {
    if (auto v = g_controls.setting("wall_ms"))
        return *v;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return to_ms(t);
}

// CPU time of a thread of this process; the kernel's per-thread clock id of another thread.
long long cpu_ms(DWORD threadId) {
    if (auto v = g_controls.setting("cpu_ms"))
        return *v;
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    // Another thread's clock id is built the way Linux encodes it, with the complemented thread id
    // above three low bits, so threadId has to be the kernel's own id for the thread.
    if (threadId != GetCurrentThreadId())
        clock = static_cast<clockid_t>((~static_cast<clockid_t>(threadId) << 3) | 6);
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return 0;
    return to_ms(t);
}

bool thread_exists(DWORD threadId) {
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, threadId);
    if (!h)
        return false;
    CloseHandle(h);
    return true;
}

// A set percentage outlasts a later change of mode, since QMCPU_SetThreadMode leaves percent
// alone. QMCPU_MODE_FREE does not get here, as allowed returns first.
int percent_of(const Budget& b) {
    if (b.percent > 0)
        return b.percent;
    return b.mode == QMCPU_MODE_LOW ? 25 : 50;
}

// The system and thread of a call, under g_mu; null when either is unknown (code set).
Budget* find_thread(QMCPU_HANDLE handle, DWORD threadId, int& code) {
    auto* system = static_cast<CpuSystem*>(handle);
    if (!g_systems.count(system)) {
        code = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    auto it = system->threads.find(threadId);
    if (it == system->threads.end()) {
        code = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return &it->second;
}

// Compares by cross-multiplying, which avoids the rounding of a division. At 50 %, 140 ms of CPU
// in 200 ms is refused, as 140 * 100 = 14000 exceeds 50 * 200 = 10000; at 280 ms the right side
// reaches 14000 and the thread may run.
bool allowed(Budget& b, DWORD threadId) {
    if (b.mode == QMCPU_MODE_FREE)
        return true;
    const long long wall = wall_ms();
    const long long cpu = cpu_ms(threadId);
    // A window starts on the first question, once its length has passed, or when the wall clock
    // reads earlier than its start, as a replaced clock can. The call that opens it finds 0 ms
    // used, so it is allowed and clears refusals.
    if (!b.windowOpen || wall - b.windowWall >= b.windowMs || wall < b.windowWall) {
        b.windowOpen = true;
        b.windowWall = wall;
        b.windowCpu = cpu;
    }
    const long long used = cpu - b.windowCpu;
    const long long elapsed = wall - b.windowWall;
    if (used <= b.graceMs || used * 100 <= percent_of(b) * elapsed) {
        b.refusals = 0;
        return true;
    }
    // With maxRefusals 2, two calls over budget are refused and the third passes; the count then
    // starts again.
    if (b.maxRefusals > 0 && b.refusals >= b.maxRefusals) {
        b.refusals = 0;
        return true;
    }
    ++b.refusals;
    return false;
}

} // namespace

extern "C" {

QMCPU_HANDLE QMCPU_InitializeCPUSystem(int reserved) {
    g_controls.record("QMCPU_InitializeCPUSystem", std::to_string(reserved));
    if (auto r = gate("QMCPU_InitializeCPUSystem")) {
        SetLastError(static_cast<DWORD>(*r));
        return nullptr;
    }
    auto system = std::make_unique<CpuSystem>();
    std::lock_guard<std::mutex> hold(g_mu);
    g_systems.insert(system.get());
    return system.release();
}

int QMCPU_FreeCPUSystem(QMCPU_HANDLE handle) {
    g_controls.record("QMCPU_FreeCPUSystem", "");
    if (auto r = gate("QMCPU_FreeCPUSystem"))
        return *r;
    auto* system = static_cast<CpuSystem*>(handle);
    std::lock_guard<std::mutex> hold(g_mu);
    // Erasing is also the check: a handle that is not in the set removes nothing and is not
    // deleted.
    if (!g_systems.erase(system))
        return ERROR_INVALID_HANDLE;
    delete system;
    return 0;
}

int QMCPU_AddThread(QMCPU_HANDLE handle, DWORD threadId) {
    g_controls.record("QMCPU_AddThread", std::to_string(threadId));
    if (auto r = gate("QMCPU_AddThread"))
        return *r;
    // Comes before the handle check, so an id with no live thread gives ERROR_INVALID_PARAMETER
    // even with a bad handle.
    if (!thread_exists(threadId))
        return ERROR_INVALID_PARAMETER;
    auto* system = static_cast<CpuSystem*>(handle);
    std::lock_guard<std::mutex> hold(g_mu);
    if (!g_systems.count(system))
        return ERROR_INVALID_HANDLE;
    // emplace leaves an existing budget as it was, and returning here keeps the id from entering
    // order twice.
    if (!system->threads.emplace(threadId, Budget{}).second)
        return ERROR_ALREADY_EXISTS;
    system->order.push_back(threadId);
    return 0;
}

int QMCPU_RemoveThread(QMCPU_HANDLE handle, DWORD threadId) {
    g_controls.record("QMCPU_RemoveThread", std::to_string(threadId));
    if (auto r = gate("QMCPU_RemoveThread"))
        return *r;
    std::lock_guard<std::mutex> hold(g_mu);
    int code = 0;
    if (!find_thread(handle, threadId, code))
        return code;
    auto* system = static_cast<CpuSystem*>(handle);
    system->threads.erase(threadId);
    std::erase(system->order, threadId);
    return 0;
}

int QMCPU_SetThreadMode(QMCPU_HANDLE handle, DWORD threadId, int mode) {
    g_controls.record("QMCPU_SetThreadMode", std::to_string(threadId) + " " + std::to_string(mode));
    if (auto r = gate("QMCPU_SetThreadMode"))
        return *r;
    if (mode != QMCPU_MODE_NORMAL && mode != QMCPU_MODE_LOW && mode != QMCPU_MODE_FREE)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(g_mu);
    int code = 0;
    Budget* b = find_thread(handle, threadId, code);
    if (!b)
        return code;
    b->mode = mode;
    // The next question then starts a fresh measurement, so CPU time used under the old mode is
    // not held against the new one.
    b->windowOpen = false;
    return 0;
}

int QMCPU_SetThreadConfigInt(QMCPU_HANDLE handle, DWORD threadId, int id, int value) {
    g_controls.record("QMCPU_SetThreadConfigInt", std::to_string(threadId) + " " +
                                                      std::to_string(id) + " " +
                                                      std::to_string(value));
    if (auto r = gate("QMCPU_SetThreadConfigInt"))
        return *r;
    std::lock_guard<std::mutex> hold(g_mu);
    int code = 0;
    Budget* b = find_thread(handle, threadId, code);
    if (!b)
        return code;
    // A value out of range returns from inside the switch and leaves the settings and the open
    // window unchanged; an accepted one goes on to close the window.
    switch (id) {
    case QMCPU_CFG_PERCENT:
        if (value < 1 || value > 100)
            return ERROR_INVALID_PARAMETER;
        b->percent = value;
        break;
    case QMCPU_CFG_WINDOW_MS:
        if (value < 100 || value > 60000)
            return ERROR_INVALID_PARAMETER;
        b->windowMs = value;
        break;
    case QMCPU_CFG_GRACE_MS:
        if (value < 0)
            return ERROR_INVALID_PARAMETER;
        b->graceMs = value;
        break;
    case QMCPU_CFG_MAX_REFUSALS:
        if (value < 0)
            return ERROR_INVALID_PARAMETER;
        b->maxRefusals = value;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    b->windowOpen = false;
    return 0;
}

int QMCPU_IsExecutionAllowed(QMCPU_HANDLE handle) {
    if (auto r = gate("QMCPU_IsExecutionAllowed"))
        return *r;
    auto* system = static_cast<CpuSystem*>(handle);
    std::lock_guard<std::mutex> hold(g_mu);
    if (!g_systems.count(system))
        return ERROR_INVALID_HANDLE;
    DWORD thread = GetCurrentThreadId();
    // A thread that was not added asks on behalf of the earliest added one still present, and it
    // is that thread's CPU clock that is read.
    if (!system->threads.count(thread)) {
        if (system->order.empty())
            return ERROR_INVALID_PARAMETER;
        thread = system->order.front();
    }
    const int result = allowed(system->threads[thread], thread) ? 0 : QMCPU_REFUSED;
    g_controls.record("QMCPU_IsExecutionAllowed", std::to_string(result));
    return result;
}

int qmscpu_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
