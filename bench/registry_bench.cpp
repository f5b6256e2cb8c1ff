// Registry reads as the product makes them: open a key under HKLM, query one value, close.
#include "platform/win32.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const char* const kKey = "SOFTWARE\\BenchVendor\\Product\\Settings";

void prepare() {
    HKEY k;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    DWORD v = 42;
    RegSetValueExA(k, "Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    std::string path(259, 'p'); // 259 characters and the terminator: 260 bytes
    RegSetValueExA(k, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    RegCloseKey(k);
}

void BM_OpenQueryDwordClose(benchmark::State& state) {
    testsupport::TempRoot root;
    prepare();
    for (auto _ : state) {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) {
            state.SkipWithError("open failed");
            break;
        }
        DWORD v = 0, size = sizeof v, type = 0;
        RegQueryValueExA(k, "Level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_OpenQueryDwordClose)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OpenQueryString260Close(benchmark::State& state) {
    testsupport::TempRoot root;
    prepare();
    for (auto _ : state) {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) {
            state.SkipWithError("open failed");
            break;
        }
        char buf[MAX_PATH];
        DWORD size = sizeof buf, type = 0;
        RegQueryValueExA(k, "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(k);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_OpenQueryString260Close)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SetDword(benchmark::State& state) {
    testsupport::TempRoot root;
    prepare();
    HKEY k;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k);
    DWORD v = 0;
    for (auto _ : state) {
        ++v;
        RegSetValueExA(k, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    RegCloseKey(k);
}
BENCHMARK(BM_SetDword)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
