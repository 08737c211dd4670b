#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "app/AppLog.h"
#include "platform/Services.h"
#include "platform/testing/CapturingLog.h"

namespace {

constexpr const char* Line = "Download progress: trail 42 at 1234567 bytes";

// The latency of each Add while 4 threads add at once, as the network, audio and worker threads
// may between two frames; reported as the median and 99th percentile of single calls.
void BM_AppLogAddFourThreads(benchmark::State& state) {
    constexpr int Threads = 4;
    constexpr int Calls = 20000;
    std::vector<std::vector<double>> latencies(Threads, std::vector<double>(Calls));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                auto& mine = latencies[t];
                for (int i = 0; i < Calls; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    cadro::AppLog::Add(Line);
                    mine[i] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        cadro::AppLog::pending().Clear();
    }
    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    state.counters["median_ns"] = all[all.size() / 2];
    state.counters["p99_ns"] = all[all.size() * 99 / 100];
}
BENCHMARK(BM_AppLogAddFourThreads)->Iterations(5)->Unit(benchmark::kMillisecond);

// Pump of 10 000 queued lines to a log that drops them.
void BM_AppLogPump10k(benchmark::State& state) {
    platform::testing::DiscardingLog log;
    platform::ScopedServices services({&log});
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 10000; ++i) cadro::AppLog::Add(Line);
        state.ResumeTiming();
        cadro::AppLog::Pump();
    }
}
BENCHMARK(BM_AppLogPump10k)->Unit(benchmark::kMillisecond);

}  // namespace
