// CreateProcessA of a small program of the layer and the wait for its end.
#include "kernel/paths.h"

#include "platform/win32.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times one whole child lifetime per iteration: start, wait, exit code and the closing of both
// handles. The temporary machine root and the command line are set up once, outside the timed
// loop.
void BM_CreateProcessAndWait(benchmark::State& state) {
    testsupport::TempRoot root;
    std::string line =
        "\"" + winlayer::windows_path(testsupport::tests_bin_dir() + "/proc_child") + "\" exit 0";
    for (auto _ : state) {
        // CreateProcessA takes a writable command line and may modify it, so each iteration passes
        // a fresh copy and the quoted original stays intact.
        std::string copy = line;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, copy.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi)) {
            state.SkipWithError("CreateProcessA failed");
            break;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        benchmark::DoNotOptimize(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}
BENCHMARK(BM_CreateProcessAndWait)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
