// Registry reads as the product makes them: open a key under HKLM, query one value, close;
// and the walks of a key with many values and many subkeys, index by index as callers enumerate.
#include "platform/win32.h"
#include "advapi/regstore.h"
#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Times registry work at two scales: opening, reading and writing single values of one small key,
// and enumerating a wide key by index. Every benchmark makes its own temporary machine root, which
// prepare or WideKey fills before timing begins. WideKey creates its key through the Win32 call,
// fills it directly through the store and leaves the opening to a separate call, whose handle the
// enumeration loops then use.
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
        // size carries the buffer's capacity in and the data's length out, so it is set afresh in
        // each iteration.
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
        // MAX_PATH is 260, exactly the stored length with its terminator; a longer value would not
        // fit.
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
    // The key is opened once, outside the loop, so only the write is timed.
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k);
    DWORD v = 0;
    for (auto _ : state) {
        // The number changes each time, so no iteration writes the value that is already stored.
        ++v;
        RegSetValueExA(k, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    RegCloseKey(k);
}
BENCHMARK(BM_SetDword)->Repetitions(3)->ReportAggregatesOnly(true);

// A key with `n` values and `n` subkeys, written in one transaction of the store (20,000
// separate commits would take longer than the walks measured). Values are written in an order
// that differs from their name order, as values are in use.
struct WideKey {
    testsupport::TempRoot root;
    HKEY key = nullptr;

    explicit WideKey(int n) {
        HKEY k;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\BenchVendor\\Wide", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &k, nullptr);
        // The Win32 call has created the whole path, so the lookups below find each part; its
        // handle is not needed for filling.
        RegCloseKey(k);
        using namespace winlayer::reg;
        Session s;
        Store& st = s.store();
        // Descends from the machine key one name at a time, each id found being the parent for the
        // next lookup.
        int64_t id = kMachineKeyId;
        for (const char* part : {"SOFTWARE", "BenchVendor", "Wide"})
            id = st.find_child(id, part);
        Store::Txn t(st);
        char name[32];
        for (int i = 0; i < n; ++i) {
            // 7919 is prime and divides neither 2,000 nor 20,000, so the products modulo n hit
            // each number below n exactly once. For n = 2,000 the order begins 0, 1919, 1838. A
            // multiple of 7919 as n would produce duplicate names, and i beyond about 271,000
            // would overflow int.
            std::snprintf(name, sizeof name, "Value%05d", (i * 7919) % n);
            DWORD v = DWORD(i);
            st.set_value(id, name, REG_DWORD, Enc::Bytes,
                         std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
            std::snprintf(name, sizeof name, "Sub%05d", (i * 7919) % n);
            bool created;
            st.create_child(id, name, "", created);
        }
        t.commit();
    }
    // Kept apart from the constructor so that the benchmark can report a failed open through its
    // state.
    bool open() {
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\BenchVendor\\Wide", 0, KEY_READ,
                             &key) == ERROR_SUCCESS;
    }
    // The body runs before the members are destroyed, so the key is closed while the machine root
    // still exists.
    ~WideKey() {
        if (key)
            RegCloseKey(key);
    }
};

// RegEnumValueA from index 0 until ERROR_NO_MORE_ITEMS, name and data of each value.
void BM_EnumValues(benchmark::State& state) {
    const int n = int(state.range(0));
    WideKey wide(n);
    if (!wide.open()) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        int seen = 0;
        for (DWORD i = 0;; ++i) {
            char name[32];
            // len and size are capacities on entry and actual lengths on return, so both are reset
            // for every index. Names such as Value01919 have 10 characters and fit the buffer
            // easily.
            DWORD len = sizeof name, type = 0, v = 0, size = sizeof v;
            LSTATUS rc = RegEnumValueA(wide.key, i, name, &len, nullptr, &type,
                                       reinterpret_cast<BYTE*>(&v), &size);
            // Any error ends the walk, not just the end of the list; the count below tells a
            // complete walk from a broken one.
            if (rc != ERROR_SUCCESS)
                break;
            ++seen;
        }
        if (seen != n) {
            state.SkipWithError("walk incomplete");
            break;
        }
    }
    // Counting n items per iteration makes the two sizes comparable: if the cost per index is
    // constant, 20,000 values show the same item rate as 2,000.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EnumValues)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// RegEnumKeyExA over the subkeys, the same way.
void BM_EnumKeys(benchmark::State& state) {
    const int n = int(state.range(0));
    WideKey wide(n);
    if (!wide.open()) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        int seen = 0;
        for (DWORD i = 0;; ++i) {
            char name[32];
            // Overwritten with the name's length by each call, hence set again for each index.
            DWORD len = sizeof name;
            FILETIME ft;
            if (RegEnumKeyExA(wide.key, i, name, &len, nullptr, nullptr, nullptr, &ft) !=
                ERROR_SUCCESS)
                break;
            ++seen;
        }
        if (seen != n) {
            state.SkipWithError("walk incomplete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EnumKeys)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
