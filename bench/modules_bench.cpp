// LoadLibraryExA + GetProcAddress + FreeLibrary of a small library by Windows path.
#include "platform/win32.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <filesystem>

namespace {

void BM_LoadResolveFree(benchmark::State& state) {
    // A fresh root for each call of the function, so each repetition copies into a new folder;
    // copy_file without options fails on a file that already exists.
    testsupport::TempRoot root;
    const std::string source = testsupport::tests_bin_dir() + "/testlibs/tinylib.dll";
    std::string folder;
    if (!std::filesystem::exists(source) ||
        !winlayer::host_path("C:\\Program Files\\Bench", folder)) {
        state.SkipWithError("tests-bin/testlibs/tinylib.dll is not built");
        return;
    }
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(source, folder + "/tinylib.dll");
    for (auto _ : state) {
        HMODULE m = LoadLibraryExA("C:\\Program Files\\Bench\\tinylib.dll", nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
        // A failed load also gives a null function, so the one test below covers both failures.
        FARPROC f = m ? GetProcAddress(m, "Tiny_Answer") : nullptr;
        if (!f) {
            state.SkipWithError("load or export failed");
            break;
        }
        benchmark::DoNotOptimize(f);
        // Drops this iteration's reference, so that the next load does not merely add to a count
        // held here.
        FreeLibrary(m);
    }
}
BENCHMARK(BM_LoadResolveFree)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floor under the figure above: the same file through dlopen, dlsym and dlclose alone.
void BM_DlopenFloor(benchmark::State& state) {
    const std::string path = testsupport::tests_bin_dir() + "/testlibs/tinylib.dll";
    for (auto _ : state) {
        // Takes the host path directly, with no root and no path translation. RTLD_NOW binds the
        // symbols during the load, so that cost is inside the measured time.
        void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            state.SkipWithError("tests-bin/testlibs/tinylib.dll is not built");
            break;
        }
        benchmark::DoNotOptimize(dlsym(dl, "Tiny_Answer"));
        dlclose(dl);
    }
}
BENCHMARK(BM_DlopenFloor)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
