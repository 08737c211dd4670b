#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "CommClient.Voice/JitterBuffer.h"
#include "bench/AllocationCounter.h"

namespace {

using LibCommClient::Voice::JitterBuffer;

std::vector<std::uint8_t> Tone(int samples) {
    std::vector<std::uint8_t> pcm;
    for (int i = 0; i < samples; ++i) {
        const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>((i * 97) % 20000 - 10000));
        pcm.push_back(static_cast<std::uint8_t>(s));
        pcm.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return pcm;
}

void ReportAllocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(cadro::bench::Allocations() - before) / static_cast<double>(state.iterations()));
}

// One 1024-frame stereo buffer of a 48 kHz output (step 1/3): about 341 samples per call. The
// buffer is refilled outside the timing before it would run dry, so every call plays. The argument
// is the drift target (0: none), whose steering is the difference.
void BM_VoiceJitterBufferRead(benchmark::State& state) {
    JitterBuffer buffer{16000, 120, 400, static_cast<int>(state.range(0))};
    const std::vector<std::uint8_t> fill = Tone(6400);
    std::vector<float> out(1024 * 2);
    buffer.Write(fill);
    const std::uint64_t before = cadro::bench::Allocations();
    for (auto _ : state) {
        if (buffer.BufferedSamples() < 400) {
            state.PauseTiming();
            buffer.Write(fill);
            state.ResumeTiming();
        }
        buffer.Read(out, 2, 1.0 / 3.0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
    if (buffer.Underruns() != 0) state.SkipWithError("the buffer ran dry");
}
BENCHMARK(BM_VoiceJitterBufferRead)->Arg(0)->Arg(JitterBuffer::VoiceTargetMs);

// One 40 ms datagram; the buffer soon sits at its bound, so most calls also drop the oldest.
void BM_VoiceJitterBufferWrite(benchmark::State& state) {
    JitterBuffer buffer{16000, 120, 400};
    const std::vector<std::uint8_t> datagram = Tone(640);
    const std::uint64_t before = cadro::bench::Allocations();
    for (auto _ : state) {
        buffer.Write(datagram);
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_VoiceJitterBufferWrite);

}  // namespace
