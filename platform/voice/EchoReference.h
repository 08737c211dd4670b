#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace platform::voice {

// What the output played (16 kHz mono), on its way from the output to the echo canceller, read in
// step with the capture. Read one sample per captured sample, its fill before each capture chunk
// only wobbles by the two sides' chunk sizes, but the two devices' clocks differ: it is read at a
// pace that follows the fill, by interpolation, so the echo's delay drifts slowly instead of
// jumping (a jump costs the canceller its learnt echo path). Only a fill far off (a late start, a
// stall) is set right at once: the oldest samples go, or silence stands in until there is enough.
//
// Threads: Write is the producer's (the engine's audio thread); Align and Read are the consumer's
// (the capture thread); the positions hand samples over (single producer, single consumer). The
// counters may be read from any thread.
class EchoReference {
public:
    static constexpr std::int64_t Capacity = 16384;
    // Slack kept above a capture chunk and an output chunk, in samples (the fill's steady value);
    // the most the fill may stray above that before the oldest samples go; how fast the pace
    // follows (a fill error of this many samples reads 1 % faster, and the lasting part of the
    // error builds up over this many chunks), and the most the pace may differ from 1.
    static constexpr std::int64_t Slack = 320;
    static constexpr std::int64_t MaxFillError = 1600;
    static constexpr double PaceGain = 16000;
    static constexpr double IntegralChunks = 50;
    static constexpr double MaxPaceChange = 0.03;

    // Producer. Samples that do not fit (nobody reads) are dropped.
    void Write(std::span<const std::int16_t> samples);

    // Consumer, before each capture chunk of `incoming` samples.
    void Align(std::int64_t incoming);
    // Consumer: the reference for the next `out.size()` captured samples.
    void Read(std::span<std::int16_t> out);

    std::int64_t Available() const {
        return written.load(std::memory_order_acquire) - read.load(std::memory_order_acquire);
    }
    // The fill at the last Align, the reading pace, and how often it was set right at once.
    std::int64_t Fill() const { return fill.load(std::memory_order_relaxed); }
    double Pace() const { return paceShown.load(std::memory_order_relaxed); }
    std::int64_t Resyncs() const { return resyncs.load(std::memory_order_relaxed); }

private:
    std::int16_t Peek(std::int64_t offset) const {
        return ring[static_cast<std::size_t>((read.load(std::memory_order_relaxed) + offset) % Capacity)];
    }
    void Drop(std::int64_t count) {
        read.store(read.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

    std::array<std::int16_t, Capacity> ring{};
    std::atomic<std::int64_t> written{0};    // producer's
    std::atomic<std::int64_t> read{0};       // consumer's
    std::atomic<std::int64_t> lastChunk{0};  // producer's: the size of its newest write
    // Consumer only.
    double position = 0;       // between the oldest sample and the next
    double pace = 1.0;         // samples read per captured sample
    double fillError = 0;      // smoothed fill above the steady value, in samples
    double drift = 0;          // the lasting part of the pace: the clocks' difference
    std::int64_t silence = 0;  // zeros to hand out before the ring's samples again
    bool dry = false;          // running on silence since the last Align that found enough
    // Consumer writes, anyone reads.
    std::atomic<std::int64_t> fill{0};
    std::atomic<double> paceShown{1.0};
    std::atomic<std::int64_t> resyncs{0};
};

}  // namespace platform::voice
