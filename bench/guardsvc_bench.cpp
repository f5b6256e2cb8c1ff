// The manager service against its wait hints: start to RUNNING (30 s hint), stop (20 s) and
// shutdown (5 s) through the layer's control manager, and a CogerEstado round trip from another
// process beside a bare round trip of the COM transport in the same run (counters coger_us,
// bare_us, ratio).
#include "guard_bench_env.h"
#include "kernel/paths.h"
#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using guardbench::kService;

// One installed root and the service and manager handles, shared by the four benchmarks through
// TheEnv. Start fails while the service is already running, so a benchmark must leave it stopped
// for the next one.
struct Env {
    testsupport::TempRoot root;
    std::string folder;
    SC_HANDLE scm = nullptr, svc = nullptr;

    Env() {
        folder = guardbench::InstallService(root);
        scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        svc = OpenServiceA(scm, kService, SERVICE_ALL_ACCESS);
    }
    ~Env() {
        CloseServiceHandle(svc);
        CloseServiceHandle(scm);
    }
    // A failed query answers 0, which is no service state, so WaitState keeps polling through it
    // until its time is up.
    DWORD State() {
        SERVICE_STATUS st{};
        return QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
    }
    // Polls with 5 ms sleeps, so a measured time can run about that much past the real change of
    // state. The elapsed time is checked before each look, so 0 ms answers false without querying.
    bool WaitState(DWORD state, DWORD ms) {
        ULONGLONG start = GetTickCount64();
        while (GetTickCount64() - start < ms) {
            if (State() == state)
                return true;
            Sleep(5);
        }
        return false;
    }
    bool Start() { return StartServiceA(svc, 0, nullptr) && WaitState(SERVICE_RUNNING, 30000); }
    bool Stop() {
        SERVICE_STATUS st{};
        return ControlService(svc, SERVICE_CONTROL_STOP, &st) && WaitState(SERVICE_STOPPED, 30000);
    }
};

// Built on the first call, before that benchmark's timed loop, so the installation is not
// measured. The object is never deleted, so the root and handles last until the process ends.
Env& TheEnv() {
    static auto* env = new Env;
    return *env;
}

using Clock = std::chrono::steady_clock;

void BM_StartToRunning(benchmark::State& state) {
    Env& env = TheEnv();
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!env.Start())
            state.SkipWithError("no start");
        // SetIterationTime takes seconds: a start of 0.25 is reported as 250 ms. The stop below
        // comes after the reading, so it is not counted and the next iteration finds the service
        // stopped.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        env.Stop();
    }
}
BENCHMARK(BM_StartToRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Stop(benchmark::State& state) {
    Env& env = TheEnv();
    for (auto _ : state) {
        env.Start();
        Sleep(4000); // past the start's state pulse
        auto t0 = Clock::now();
        if (!env.Stop())
            state.SkipWithError("no stop");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_Stop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Shutdown(benchmark::State& state) {
    Env& env = TheEnv();
    // The line goes through a shell, and the redirection keeps the tool's output out of the
    // benchmark's report.
    std::string winroot =
        testsupport::tests_bin_dir() + "/../tools/winroot shutdown >/dev/null 2>&1";
    for (auto _ : state) {
        env.Start();
        Sleep(4000);
        auto t0 = Clock::now();
        std::system(winroot.c_str());
        // The time covers both the tool's own run and any wait left after it returns until the
        // service is stopped.
        if (!env.WaitState(SERVICE_STOPPED, 30000))
            state.SkipWithError("no shutdown");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_Shutdown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CogerEstadoAgainstBareCall(benchmark::State& state) {
    Env& env = TheEnv();
    env.Start();
    Sleep(4000);
    std::string out = env.root.path() + "/bench.txt";
    double coger = 0, bare = 0;
    for (auto _ : state) {
        // Removes the last result first, so a client that writes nothing leaves the word empty and
        // the run is marked failed, not fed old figures.
        std::filesystem::remove(out);
        guardbench::Run("\"" +
                        winlayer::windows_path(testsupport::tests_bin_dir() + "/guard_client") +
                        "\" \"" + out + "\" bench 2000");
        std::ifstream in(out);
        std::string word;
        unsigned long long c = 0, b = 0;
        in >> word >> c >> b;
        if (word != "bench")
            state.SkipWithError("no client result");
        // Dividing by 1000 gives the microsecond counters: 12500 becomes 12.5. Each iteration
        // overwrites the last, so the counters show the final one, not a mean.
        coger = c / 1000.0;
        bare = b / 1000.0;
    }
    state.counters["coger_us"] = coger;
    state.counters["bare_us"] = bare;
    state.counters["ratio"] = bare > 0 ? coger / bare : 0;
    env.Stop();
}
BENCHMARK(BM_CogerEstadoAgainstBareCall)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
