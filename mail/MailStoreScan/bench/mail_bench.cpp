// The analysed-message cache against std::unordered_map on the same 70-byte entry IDs, and
// growing a CL_BUFFER_FLUJO to 10 MB in 4 KB appends against std::string.
#include "mailstorescan/buffers.h"
#include "mailstorescan/file_cache.h"

#include "support/machine_root.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Builds count keys of 70 bytes, the same on every run, so both lookup benchmarks use identical
// IDs. Byte b mixes the index with its position and keeps the low 8 bits: for i = 1, byte 0 is 131
// ^ 1 = 130 and byte 1 is 148 ^ 0 = 148.
std::vector<std::string> EntryIds(size_t count) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) {
        std::string id(70, '\0');
        for (size_t b = 0; b < id.size(); ++b)
            id[b] = static_cast<char>((i * 131 + b * 17) ^ (i >> (b % 13)));
        ids.push_back(id);
    }
    return ids;
}

void CacheLookup(benchmark::State& state) {
    testsupport::TempRoot root;
    CFileCache cache;
    const auto ids = EntryIds(20000);
    // Filling happens before the timed loop, so only lookups are measured.
    for (const auto& id : ids)
        cache.ComprobarYGuardarEnCache(id.data(), 70, 3, 1);
    size_t i = 0;
    for (auto _ : state) {
        const auto& id = ids[i++ % ids.size()];
        benchmark::DoNotOptimize(cache.ComprobarMensajeAnalizado(id.data(), 70, 1));
    }
}
BENCHMARK(CacheLookup);

void UnorderedMapLookup(benchmark::State& state) {
    const auto ids = EntryIds(20000);
    std::unordered_map<std::string, uint32_t> map;
    for (const auto& id : ids)
        map[id] = 3;
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps exactly as in CacheLookup, so both loops carry the same overhead around
        // the lookup.
        auto found = map.find(ids[i++ % ids.size()]);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(UnorderedMapLookup);

// Not a multiple of 4096, so the string ends past it: 2442 appends, 10,002,432 bytes.
constexpr size_t kTarget = 10 * 1000 * 1000;
const std::string kChunk(4096, 'x');

void StreamGrowth(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the timed loop, so each iteration grows a new buffer and also pays for its
        // construction and destruction.
        CL_BUFFER_FLUJO stream(10000);
        while (stream.Longitud() < kTarget)
            stream.Anadir(kChunk.data(), 4096);
        benchmark::DoNotOptimize(stream.Datos());
    }
}
BENCHMARK(StreamGrowth)->Unit(benchmark::kMillisecond);

void StringGrowth(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        while (text.size() < kTarget)
            text.append(kChunk);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(StringGrowth)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
