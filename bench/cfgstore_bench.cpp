// Settings store: open + read + close of a full settings file, one GetDWORD, one save. The
// library is the built CfgStore.dll, loaded as its callers load it.
#include "kernel/paths.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kFolder = "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";

// Entry points of the library, looked up by export name. The handle from Open is passed to the
// other calls and ends with Close.
struct Store {
    void* (*Open)();
    void (*Close)(void*);
    int (*Read)(void*, const char*, const char*);
    int (*Save)(void*, const char*);
    DWORD (*GetDWORD)(void*, DWORD, DWORD);

    Store() {
        std::string dll = winlayer::windows_path(testsupport::build_bin_dir() + "/CfgStore.dll");
        HMODULE m = LoadLibraryA(dll.c_str());
        if (!m) {
            // Without the library there is nothing to measure, so the whole run ends here.
            std::fprintf(stderr, "cannot load %s\n", dll.c_str());
            std::exit(1);
        }
        Open = reinterpret_cast<decltype(Open)>(GetProcAddress(m, "CfgStore_Open"));
        Close = reinterpret_cast<decltype(Close)>(GetProcAddress(m, "CfgStore_Close"));
        Read = reinterpret_cast<decltype(Read)>(GetProcAddress(m, "CfgStore_ReadConfigFile"));
        Save = reinterpret_cast<decltype(Save)>(GetProcAddress(m, "CfgStore_SaveConfigFile"));
        GetDWORD = reinterpret_cast<decltype(GetDWORD)>(GetProcAddress(m, "CfgStore_GetDWORD"));
    }
};

// A machine root with a full settings file (built-in configuration with its lists) and the
// defaults file beside it.
struct Fixture {
    // Declared before the store, so the temporary root is in place when the library is loaded.
    testsupport::TempRoot root;
    Store store;
    Fixture() {
        std::string f = kFolder;
        // Creates each level in turn, starting after the drive root: "C:\Program Files", then its
        // "Qimra Software", then the full folder, which is reached because the path ends in a
        // backslash.
        for (size_t pos = f.find('\\', 3); pos != std::string::npos; pos = f.find('\\', pos + 1))
            CreateDirectoryA(f.substr(0, pos).c_str(), nullptr);
        void* h = store.Open();
        store.Read(h, kFolder, kFolder);
        // The same handle is saved twice, first by folder and then under a full file name, so both
        // files come from the same settings.
        store.Save(h, kFolder);
        store.Save(h, (std::string(kFolder) + "keswDEF.cfg").c_str());
        store.Close(h);
    }
};

Fixture& Shared() {
    // Built on the first call and shared by the three benchmarks, so the library is loaded and the
    // files are written once, outside the timed loops.
    static Fixture fixture;
    return fixture;
}

void BM_OpenReadClose(benchmark::State& state) {
    Store& s = Shared().store;
    for (auto _ : state) {
        // A fresh handle per iteration makes every round read the settings again instead of
        // reusing a loaded store.
        void* h = s.Open();
        benchmark::DoNotOptimize(s.Read(h, kFolder, kFolder));
        s.Close(h);
    }
}
BENCHMARK(BM_OpenReadClose)->Unit(benchmark::kMicrosecond);

void BM_GetDWORD(benchmark::State& state) {
    Store& s = Shared().store;
    // Opened and read before the loop, so only the lookup in a loaded store is timed.
    void* h = s.Open();
    s.Read(h, kFolder, kFolder);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.GetDWORD(h, 0x1001, 0x9));
    s.Close(h);
}
BENCHMARK(BM_GetDWORD);

void BM_Save(benchmark::State& state) {
    Store& s = Shared().store;
    void* h = s.Open();
    s.Read(h, kFolder, kFolder);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.Save(h, kFolder));
    s.Close(h);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
