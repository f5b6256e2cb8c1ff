// LoadStringA and VerQueryValueA over the resource test library (its tree read once, then
// served from the module's cache).
#include "platform/win32.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

namespace {

// Times string and version lookups in one test library placed inside a temporary machine root. The
// loader copies the DLL to C:\Bench under that root and loads it by its Windows path, so the
// caller must have built the root first. A null module makes either benchmark return before its
// loop, and a loaded one is freed after it.
HMODULE load_test_library(testsupport::TempRoot&, benchmark::State& state) {
    const std::string source = testsupport::tests_bin_dir() + "/testlibs/WlResTest.dll";
    std::string folder;
    if (!std::filesystem::exists(source) || !winlayer::host_path("C:\\Bench", folder)) {
        state.SkipWithError("tests-bin/testlibs/WlResTest.dll is not built");
        return nullptr;
    }
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(source, folder + "/WlResTest.dll",
                               std::filesystem::copy_options::overwrite_existing);
    return LoadLibraryA("C:\\Bench\\WlResTest.dll");
}

void BM_LoadStringA(benchmark::State& state) {
    testsupport::TempRoot root;
    HMODULE m = load_test_library(root, state);
    if (!m)
        return;
    char buf[64];
    // LoadStringA counts its buffer in characters, which for the ANSI form equals the 64 bytes of
    // buf.
    for (auto _ : state)
        benchmark::DoNotOptimize(LoadStringA(m, 17, buf, sizeof buf));
    FreeLibrary(m);
}
BENCHMARK(BM_LoadStringA)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_VerQueryValueA(benchmark::State& state) {
    testsupport::TempRoot root;
    HMODULE m = load_test_library(root, state);
    if (!m)
        return;
    const DWORD size = GetFileVersionInfoSizeA("C:\\Bench\\WlResTest.dll", nullptr);
    std::vector<char> block(size);
    // A size of 0 means that no version data was found; the test stops before the empty block is
    // used.
    if (!size || !GetFileVersionInfoA("C:\\Bench\\WlResTest.dll", 0, size, block.data())) {
        state.SkipWithError("no version block");
        return;
    }
    // The returned pointer refers to memory inside block, so block has to outlive the loop. In the
    // path, 0409 is US English and 04B0 is code page 1200, Unicode.
    for (auto _ : state) {
        void* p;
        UINT len;
        benchmark::DoNotOptimize(
            VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileDescription", &p, &len));
    }
    FreeLibrary(m);
}
BENCHMARK(BM_VerQueryValueA)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
