// Kernel objects: uncontended acquire and release of a named mutex, and a cross-process event
// round trip (set in A, wake in B, set back, wake in A) with tests-bin/sync_child.
#include "core/objects.h"
#include "platform/win32.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace {

void BM_NamedMutexAcquireRelease(benchmark::State& state) {
    testsupport::TempRoot root;
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\bench-mutex");
    for (auto _ : state) {
        if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0 || !ReleaseMutex(m))
            state.SkipWithError("mutex wait failed");
    }
    CloseHandle(m);
}
BENCHMARK(BM_NamedMutexAcquireRelease)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CrossProcessEventRoundTrip(benchmark::State& state) {
    testsupport::TempRoot root;
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "bench-ping");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "bench-pong");
    std::string exe = testsupport::tests_bin_dir() + "/sync_child";
    const char* argv[] = {exe.c_str(), "pingpong", "bench-ping", "bench-pong", nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
        state.SkipWithError("cannot start tests-bin/sync_child");
        return;
    }
    // One warm-up round trip: the child is up and waiting.
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
    for (auto _ : state) {
        SetEvent(ping);
        if (WaitForSingleObject(pong, 5000) != WAIT_OBJECT_0) {
            state.SkipWithError("no answer from the child");
            break;
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    CloseHandle(ping);
    CloseHandle(pong);
}
BENCHMARK(BM_CrossProcessEventRoundTrip)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
