// Windows layer messages and services against their neighbours, in one run for the ratios:
// a message sent to another process's window and its reply against the cross-process event
// round trip; StartServiceA of svc_child to RUNNING against CreateProcessA of the same program.
#include "kernel/paths.h"
#include "platform/win32.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Measures costs in pairs: waking another process through named events against sending its window
// a message, and starting a service against creating a plain process from the same program. Each
// benchmark makes a TempRoot before anything else, then its objects or its child, and only then
// enters the timed loop. The event and window children are started by spawn() with this process's
// environment, and are killed and reaped at the end. The service and the plain process go through
// the Windows calls instead.
extern char** environ;

namespace {

// Starts args[0] with args as its argument list and returns its pid, or -1. The argv pointers
// borrow the strings in args, which live until the call returns. With out_fd the child's standard
// output becomes a pipe whose read end the caller must close; if no pipe could be made, *out_fd is
// -1.
pid_t spawn(const std::vector<std::string>& args, int* out_fd = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd && pipe(fds) == 0) {
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd) {
        // The parent drops its copy of the write end. While it stayed open, a reader would never
        // see the end of the output after the child died.
        close(fds[1]);
        *out_fd = fds[0];
    }
    return pid;
}

void BM_CrossProcessEventRoundTrip(benchmark::State& state) {
    testsupport::TempRoot root;
    // Both events are auto-reset and start unset: each SetEvent lets one wait through and the
    // event clears itself, so the loop needs no reset.
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "bench-ping");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "bench-pong");
    pid_t child = spawn(
        {testsupport::tests_bin_dir() + "/sync_child", "pingpong", "bench-ping", "bench-pong"});
    // One untimed round trip, so that the child's start is not measured. ping stays set until the
    // child waits on it, so it may be set before the child is ready.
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
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_CrossProcessSendMessage(benchmark::State& state) {
    testsupport::TempRoot root;
    int fd = -1;
    std::string log = root.path() + "/bench.log";
    pid_t child = spawn(
        {testsupport::tests_bin_dir() + "/win_child", "/dev/null", "BenchClass", "Bench"}, &fd);
    FILE* out = fdopen(fd, "r");
    unsigned long h = 0;
    unsigned id = 0;
    // Blocks until the child prints its window handle in hexadecimal and a second number. The
    // second is not used later, but both must be read for the start to count.
    if (!out || std::fscanf(out, "ready %lx %u", &h, &id) != 2) {
        state.SkipWithError("win_child did not start");
        return;
    }
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(h));
    for (auto _ : state) {
        DWORD_PTR r = 0;
        // Only the reply 12 to the parameters 1 and 2 counts as an answer, so a call that returns
        // without the expected reply is not timed as a good one. The wait is limited to 5 seconds.
        if (!SendMessageTimeoutA(hwnd, WM_USER + 2, 1, 2, SMTO_NORMAL, 5000, &r) || r != 12) {
            state.SkipWithError("no answer from the window");
            break;
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::fclose(out);
}
BENCHMARK(BM_CrossProcessSendMessage)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_StartServiceToRunning(benchmark::State& state) {
    testsupport::TempRoot root;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The quotes keep a folder name with a space from splitting the program path.
    std::string path =
        "\"" + winlayer::windows_path(testsupport::tests_bin_dir() + "/svc_child") + "\"";
    SC_HANDLE svc = CreateServiceA(scm, "BenchSvc", nullptr, SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, path.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        if (!StartServiceA(svc, 0, nullptr)) {
            state.SkipWithError("StartServiceA failed");
            break;
        }
        SERVICE_STATUS st{};
        // StartServiceA can return before the service is running, so the state is polled every 200
        // microseconds; the measured time is no finer than that step.
        while (QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_RUNNING)
            usleep(200);
        state.PauseTiming();
        ControlService(svc, SERVICE_CONTROL_STOP, &st);
        // The stop is left out of the time, but it must be complete before the next iteration,
        // because StartServiceA fails on a service that is still running.
        while (QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED)
            usleep(200);
        state.ResumeTiming();
    }
    DeleteService(svc);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
}
BENCHMARK(BM_StartServiceToRunning)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_CreateProcessSameProgram(benchmark::State& state) {
    testsupport::TempRoot root;
    std::string line = "\"" + winlayer::windows_path(testsupport::tests_bin_dir() + "/svc_child") +
                       "\" --exit-at-once";
    for (auto _ : state) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // CreateProcessA takes the command line as a writable buffer, so it gets a copy and line
        // stays as it was for the next iteration.
        std::string copy = line;
        if (!CreateProcessA(nullptr, copy.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi)) {
            state.SkipWithError("CreateProcessA failed");
            break;
        }
        // The time covers the whole life of the process, from its creation to its end.
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}
BENCHMARK(BM_CreateProcessSameProgram)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
