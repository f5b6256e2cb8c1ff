// Entering and leaving a signature update channel while no update runs: two interlocked
// operations on the process's reader slot and a read of the update flag, no system call.
#include "engine.h"

#include "support/machine_root.h"

#include <benchmark/benchmark.h>

namespace {

void BM_EnterLeaveUpdateChannel(benchmark::State& state) {
    testsupport::TempRoot root;
    if (engineaccess::CreateUpdateChannels() != 0) {
        state.SkipWithError("channels not created");
        return;
    }
    for (auto _ : state) {
        engineaccess::EnterUpdateChannel(1);
        engineaccess::LeaveUpdateChannel(1);
    }
    engineaccess::CloseUpdateChannels();
}
BENCHMARK(BM_EnterLeaveUpdateChannel)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
