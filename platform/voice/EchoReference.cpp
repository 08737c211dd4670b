/*
 * Carries played samples between two threads through a lock-free ring and resamples them to hold
 * the fill near a target. Align, called before each capture chunk, sets the pace or schedules
 * silence; Read then applies both.
 */
#include "platform/voice/EchoReference.h"

#include <algorithm>
#include <cmath>

namespace platform::voice {

void EchoReference::Write(std::span<const std::int16_t> samples) {
    const std::int64_t w = written.load(std::memory_order_relaxed);
    // The acquire pairs with the release in Drop, so a slot is reused only after the consumer has
    // finished with it.
    const std::int64_t room = Capacity - (w - read.load(std::memory_order_acquire));
    const auto n = std::min<std::int64_t>(room, static_cast<std::int64_t>(samples.size()));
    for (std::int64_t i = 0; i < n; ++i) ring[static_cast<std::size_t>((w + i) % Capacity)] = samples[i];
    written.store(w + n, std::memory_order_release);
    lastChunk.store(static_cast<std::int64_t>(samples.size()), std::memory_order_relaxed);
}

void EchoReference::Align(std::int64_t incoming) {
    const std::int64_t available = Available();
    fill.store(available, std::memory_order_relaxed);
    const std::int64_t target = incoming + lastChunk.load(std::memory_order_relaxed) + Slack;
    if (available + silence < incoming) {
        if (!dry) resyncs.fetch_add(1, std::memory_order_relaxed);  // once per stall
        dry = true;
        // Zeros go out first while the ring refills: with 100 samples available and a target of
        // 800, 700 zeros are owed, and later calls count those left as fill.
        silence = target - available;
        fillError = 0;
        return;
    }
    if (available >= incoming) dry = false;
    if (available > target + MaxFillError) {
        Drop(available - target);
        fillError = 0;
        resyncs.fetch_add(1, std::memory_order_relaxed);
    } else {
        fillError += 0.05 * (static_cast<double>(available + silence - target) - fillError);
        // A smoothed error of 160 samples reads 1 % faster and adds 0.0002 to the drift per call,
        // which stays once the error is gone.
        drift = std::clamp(drift + fillError / PaceGain / IntegralChunks, -MaxPaceChange, MaxPaceChange);
    }
    pace = 1.0 + std::clamp(drift + fillError / PaceGain, -MaxPaceChange, MaxPaceChange);
    paceShown.store(pace, std::memory_order_relaxed);
}

void EchoReference::Read(std::span<std::int16_t> out) {
    for (std::int16_t& sample : out) {
        if (silence > 0) {
            sample = 0;
            --silence;
            continue;
        }
        const auto whole = static_cast<std::int64_t>(position);
        if (Available() < whole + 2) {
            sample = 0;  // ran dry: Align makes up for it before the next chunk
            continue;
        }
        const double a = Peek(whole);
        const double b = Peek(whole + 1);
        sample = static_cast<std::int16_t>(std::lround(a + (b - a) * (position - static_cast<double>(whole))));
        position += pace;
        const auto consumed = static_cast<std::int64_t>(position);
        // From position 0.995 at pace 1.01 the sum is 2.005: two samples go and 0.005 carries
        // over.
        Drop(consumed);
        position -= static_cast<double>(consumed);
    }
}

}  // namespace platform::voice
