// ANSI <-> UTF-8 conversion of a path-sized string, as every narrow file function does it.
#include "platform/win32.h"

#include "core/textconv.h"
#include "../tests/support/machine_root.h"

#include <benchmark/benchmark.h>

namespace {

// Times three conversions of one path that holds a single accented letter: ANSI to UTF-8, UTF-8 to
// ANSI, and ANSI to UTF-16 into a stack buffer. The letter is the byte E9 in the ANSI text and C3
// A9 in the UTF-8 text.
void BM_AcpToUtf8(benchmark::State& state) {
    testsupport::TempRoot root;
    std::string path = "C:\\Program Files\\Caf\xE9\\Datos\\informe-2024.txt";
    for (auto _ : state)
        benchmark::DoNotOptimize(winlayer::acp_to_utf8(path));
}
BENCHMARK(BM_AcpToUtf8);

void BM_Utf8ToAcp(benchmark::State& state) {
    testsupport::TempRoot root;
    std::string path = "C:\\Program Files\\Caf\xC3\xA9\\Datos\\informe-2024.txt";
    for (auto _ : state)
        benchmark::DoNotOptimize(winlayer::utf8_to_acp(path));
}
BENCHMARK(BM_Utf8ToAcp);

void BM_MultiByteToWideChar(benchmark::State& state) {
    testsupport::TempRoot root;
    const char* path = "C:\\Program Files\\Caf\xE9\\Datos\\informe-2024.txt";
    WCHAR buf[MAX_PATH];
    // The length -1 makes the call find the end itself and convert the terminator too, so that
    // scan is part of the time.
    for (auto _ : state)
        benchmark::DoNotOptimize(MultiByteToWideChar(CP_ACP, 0, path, -1, buf, MAX_PATH));
}
BENCHMARK(BM_MultiByteToWideChar);

} // namespace

BENCHMARK_MAIN();
