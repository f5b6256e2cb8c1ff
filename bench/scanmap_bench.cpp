// The scan map's per-object work: every scanned object updates counters, the last item and
// progress in the map. Uncontended single-sector reads and writes, and IncrementSector while
// another process increments the same sector, beside a plain atomic increment of that memory
// under the same contention.
#include "scan_map_layout.h"
#include "static_file_map.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace demandscan;

namespace {

struct Map {
    Map() {
        map.CreateMap("bench", false, 200000);
        for (auto [key, size] :
             {std::pair{kSidState, 4u}, std::pair{kSidCounters, 100u},
              std::pair{kSidLastItem, 260u}, std::pair{kSidFinishedInstances, 4u}}) {
            uint32_t s = size;
            map.AddSector(key, &s);
        }
    }
    testsupport::TempRoot root;
    CStaticFileMap map;
};

Map& Shared() {
    static Map m;
    return m;
}

// A second process incrementing sector 2 until it ends.
class Contender {
public:
    Contender() {
        std::string line = "\"" + testsupport::tests_bin_dir() + "/ds_child\" increment bench " +
                           std::to_string(kSidFinishedInstances) + " 2000000000";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi_);
        Sleep(200);
    }
    ~Contender() {
        TerminateProcess(pi_.hProcess, 0);
        WaitForSingleObject(pi_.hProcess, 10000);
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }

private:
    PROCESS_INFORMATION pi_{};
};

void BM_ReadState(benchmark::State& state) {
    auto& m = Shared();
    uint32_t v = 0;
    for (auto _ : state) {
        m.map.ReadU32(kSidState, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReadState);

void BM_WriteCounters(benchmark::State& state) {
    auto& m = Shared();
    uint32_t counters[25] = {};
    for (auto _ : state) {
        ++counters[1];
        uint32_t length = sizeof counters;
        m.map.WriteSector(kSidCounters, 0, counters, &length);
    }
}
BENCHMARK(BM_WriteCounters);

void BM_WriteLastItem(benchmark::State& state) {
    auto& m = Shared();
    char path[260] = "C:\\Users\\someone\\Documents\\a rather long folder name\\file.docx";
    for (auto _ : state) {
        uint32_t length = sizeof path;
        m.map.WriteSector(kSidLastItem, 0, path, &length);
    }
}
BENCHMARK(BM_WriteLastItem);

void BM_IncrementSector(benchmark::State& state) {
    auto& m = Shared();
    for (auto _ : state)
        m.map.IncrementSector(kSidFinishedInstances);
}
BENCHMARK(BM_IncrementSector);

// "other": the increments the contending process made during the run.
void BM_IncrementSectorContended(benchmark::State& state) {
    auto& m = Shared();
    Contender other;
    uint32_t before = 0, after = 0;
    m.map.ReadU32(kSidFinishedInstances, &before);
    uint64_t own = 0;
    for (auto _ : state) {
        m.map.IncrementSector(kSidFinishedInstances);
        ++own;
    }
    m.map.ReadU32(kSidFinishedInstances, &after);
    state.counters["other"] = double(uint32_t(after - before) - own);
}
BENCHMARK(BM_IncrementSectorContended)->UseRealTime();

void BM_AtomicIncrementContended(benchmark::State& state) {
    auto& m = Shared();
    Contender other;
    // The same four bytes that IncrementSector changes.
    auto* header = reinterpret_cast<MapHeader*>(m.map.View());
    uint32_t* value = reinterpret_cast<uint32_t*>(m.map.View() + header->entries[3].offset);
    for (auto _ : state)
        __atomic_fetch_add(value, 1u, __ATOMIC_SEQ_CST);
}
BENCHMARK(BM_AtomicIncrementContended)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
