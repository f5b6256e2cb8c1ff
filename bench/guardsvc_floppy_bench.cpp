// What the manager service's floppy check adds to a shutdown on a machine without removable
// drives: one whole check (its own engine context over the install folder's signature file,
// the antiviral family, the alert-forms window, no drive to scan) against the check switched
// off (nothing runs).
#include "floppy_check.h"

#include "support/install.h"
#include "support/machine_root.h"
#include "test_patterns.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

struct Env {
    testsupport::TempRoot root;
    std::string folder;
    Env() {
        folder = testsupport::install_build();
        std::ofstream(root.host(folder + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        std::filesystem::copy_file(testsupport::tests_bin_dir() +
                                       "/testlibs/AlertForms/full/AlertForms.dll",
                                   root.host(folder + "AlertForms.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        // Only a fixed system drive.
        std::filesystem::remove(root.path() + "/drives/z");
    }
};

Env& TheEnv() {
    static auto* env = new Env;
    return *env;
}

// Argument 1: the alert-forms library is installed (its window is shown, and its last release
// keeps it loaded 500 ms more); 0: it is not.
void BM_FloppyCheckWithoutRemovableDrives(benchmark::State& state) {
    Env& env = TheEnv();
    const std::string lib = env.root.host(env.folder + "AlertForms.dll");
    if (state.range(0))
        std::filesystem::copy_file(lib + ".off", lib, std::filesystem::copy_options::skip_existing);
    else
        std::filesystem::rename(lib, lib + ".off");
    guardsvc::floppy::Params p;
    p.installFolder = env.folder;
    p.caption = "Qimra Shield";
    for (auto _ : state) {
        guardsvc::floppy::BootCheck check;
        check.Start(p);
        if (!check.Finish())
            state.SkipWithError("the check did not end");
    }
}
BENCHMARK(BM_FloppyCheckWithoutRemovableDrives)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The setting off: the shutdown starts no thread and the destruction's wait returns at once.
void BM_FloppyCheckOff(benchmark::State& state) {
    for (auto _ : state) {
        guardsvc::floppy::BootCheck check;
        benchmark::DoNotOptimize(check.Finish());
    }
}
BENCHMARK(BM_FloppyCheckOff)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
