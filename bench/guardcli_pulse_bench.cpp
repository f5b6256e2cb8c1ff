// The tray client's delay from a state pulse to the icon change: the real service, a user's
// tray host and GuardCli.exe in session 1; each iteration changes the service's state through
// CambiarEstado from another process and times, from that call's return, until the session's
// tray host shows the icon of the new state.
#include "guard_bench_env.h"
#include "kernel/paths.h"
#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using guardbench::kService;
using guardbench::Run;
const char kProtected[] = "ff00a000";
const char kUnprotected[] = "ffc80000";

std::string Read(const std::string& host) {
    std::ifstream in(host);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Env {
    testsupport::TempRoot root;
    std::string folder, bob, out;
    SC_HANDLE scm = nullptr, svc = nullptr;
    bool ready = false;

    Env() {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=100,retry_later=100", 1);
        folder = guardbench::InstallService(root);
        scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        svc = OpenServiceA(scm, kService, SERVICE_ALL_ACCESS);
        bob = winlayer::add_account("bob", false);
        out = root.path() + "/bench-client.txt";
        Run("\"" + winlayer::windows_path(testsupport::tests_bin_dir() + "/../tools/winroot") +
                "\" tray start",
            bob, 1);
        if (!svc || !StartServiceA(svc, 0, nullptr))
            return;
        Run("\"" + folder + "GuardCli.exe\"", bob, 1, false);
        ready = WaitPicture(kProtected, 60000) >= 0;
    }
    ~Env() {
        SERVICE_STATUS st{};
        ControlService(svc, SERVICE_CONTROL_STOP, &st);
        CloseServiceHandle(svc);
        CloseServiceHandle(scm);
    }
    // Milliseconds until session 1 shows one icon of that picture, or -1.
    double WaitPicture(const char* pixel, DWORD ms) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            std::string icons = Read(root.path() + "/run/tray-1.icons");
            if (icons.find(std::string(" ") + pixel + "\n") != std::string::npos &&
                std::count(icons.begin(), icons.end(), '\n') == 1)
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 start)
                    .count();
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms))
                return -1;
            Sleep(1);
        }
    }
    void Change(int state) {
        Run("\"" + winlayer::windows_path(testsupport::tests_bin_dir() + "/guard_client") +
            "\" \"" + out + "\" change " + std::to_string(state));
    }
};

Env& TheEnv() {
    static auto* env = new Env;
    return *env;
}

// Ends the tray hosts and tray clients of this root and stops the service.
void EndAll(Env& env) {
    SERVICE_STATUS st{};
    ControlService(env.svc, SERVICE_CONTROL_STOP, &st);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e)) {
        std::string name = e.szExeFile;
        if (name.find("wltray") != std::string::npos ||
            name.find("GuardCli.exe") != std::string::npos)
            ::kill(static_cast<pid_t>(e.th32ProcessID), SIGKILL);
    }
    CloseHandle(snap);
}

// Each iteration: from the start of the client that calls CambiarEstado (its process start
// and the COM call included) until the icon shows the new state; the counter after_return_ms
// is the part after that call returned (the mean; 0 when the icon changed before).
void BM_StatePulseToIcon(benchmark::State& state) {
    Env& env = TheEnv();
    if (!env.ready) {
        state.SkipWithError("no tray client");
        return;
    }
    int next = 2;
    double after = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        env.Change(next);
        double call =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        double ms = env.WaitPicture(next == 2 ? kUnprotected : kProtected, 20000);
        if (ms < 0)
            state.SkipWithError("the icon did not change");
        after += ms;
        state.SetIterationTime((call + ms) / 1000.0);
        next = next == 2 ? 1 : 2;
        // Past the pulse's hold, so that the next change is a pulse of its own.
        Sleep(3500);
    }
    state.counters["after_return_ms"] = after / static_cast<double>(state.iterations());
    EndAll(env);
}
BENCHMARK(BM_StatePulseToIcon)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
