#include <benchmark/benchmark.h>

#include "app/AppLog.h"
#include "platform/Services.h"
#include "platform/testing/CapturingLog.h"

namespace {

// Add from 4 threads at once; the main thread's pump is not running, so the queue grows, as it
// does between two frames. Drained between repetitions.
void BM_AppLogAdd(benchmark::State& state) {
    for (auto _ : state) cadro::AppLog::Add("Download progress: trail 42 at 1234567 bytes");
    if (state.thread_index() == 0) cadro::AppLog::pending().Clear();
}
BENCHMARK(BM_AppLogAdd)->Threads(4)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kNanosecond);

// Pump of 10 000 queued lines to a log that drops them.
void BM_AppLogPump10k(benchmark::State& state) {
    platform::testing::DiscardingLog log;
    platform::ScopedServices services({&log});
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 10000; ++i) cadro::AppLog::Add("Download progress: trail 42 at 1234567 bytes");
        state.ResumeTiming();
        cadro::AppLog::Pump();
    }
}
BENCHMARK(BM_AppLogPump10k)->Unit(benchmark::kMillisecond);

}  // namespace
