#include "CommClient.Voice/JitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace LibCommClient::Voice {

namespace {

// A ring needs at least one entry for the index arithmetic to stay defined.
std::int32_t RingLength(int sampleRate) { return std::max(sampleRate, 1); }

std::int32_t SamplesFor(int sampleRate, int ms) {
    // 64-bit so that a large rate times a large duration cannot overflow; negative means none.
    const std::int64_t samples = std::int64_t{sampleRate} * ms / 1000;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(samples, 0, INT32_MAX));
}

}  // namespace

JitterBuffer::JitterBuffer(int sampleRate, int prebufferMs, int maxLatencyMs)
    : ring(static_cast<std::size_t>(RingLength(sampleRate)), 0.0f),
      prebufferSamples(SamplesFor(sampleRate, prebufferMs)),
      maxBufferedSamples(std::min(SamplesFor(sampleRate, maxLatencyMs), RingLength(sampleRate))) {}

void JitterBuffer::Write(std::span<const std::uint8_t> pcm) {
    std::size_t n = pcm.size() / 2;
    std::lock_guard guard(sync);
    const auto max = static_cast<std::size_t>(maxBufferedSamples);
    // A write longer than the latency bound keeps only its newest samples; without this, count
    // goes negative below and, once dropping wraps readPos, the write position falls before the
    // ring's start.
    std::size_t skipped = 0;
    if (n > max) {
        skipped = n - max;
        n = max;
    }
    const auto stored = static_cast<std::int32_t>(n);
    const std::int32_t ringLength = static_cast<std::int32_t>(ring.size());
    const std::int32_t over = stored + count - maxBufferedSamples;
    if (over > 0) {
        readPos = (readPos + over) % ringLength;
        count = maxBufferedSamples - stored;
        dropped += over;
    }
    dropped += static_cast<std::int32_t>(skipped);

    const std::uint8_t* in = pcm.data() + skipped * 2;
    std::int32_t pos = (readPos + count) % ringLength;
    for (std::size_t i = 0; i < n; ++i) {
        const auto sample = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        ring[static_cast<std::size_t>(pos)] = static_cast<float>(sample) * (1.0f / 32768.0f);
        if (++pos == ringLength) pos = 0;
    }
    count += stored;
}

void JitterBuffer::Read(std::span<float> data, int channels, double step) {
    // Nonsense arguments give silence and leave the state alone: a non-finite or negative step
    // would leave `frac` unusable for every later call.
    if (channels < 1 || !std::isfinite(step) || step < 0.0) {
        std::fill(data.begin(), data.end(), 0.0f);
        return;
    }
    const auto perFrame = static_cast<std::size_t>(channels);
    const std::size_t frames = data.size() / perFrame;
    std::size_t frame = 0;
    {
        std::lock_guard guard(sync);
        if (!playing && count >= prebufferSamples) playing = true;
        if (playing) {
            const std::int32_t ringLength = static_cast<std::int32_t>(ring.size());
            for (; frame < frames; ++frame) {
                if (count < 2) {
                    playing = false;
                    ++underruns;
                    break;
                }
                const std::int32_t next = readPos + 1 == ringLength ? 0 : readPos + 1;
                const float a = ring[static_cast<std::size_t>(readPos)];
                const float b = ring[static_cast<std::size_t>(next)];
                const auto value = static_cast<float>(a + (b - a) * frac);
                frac += step;
                while (frac >= 1.0 && count > 1) {
                    frac -= 1.0;
                    if (++readPos == ringLength) readPos = 0;
                    --count;
                }
                float* out = data.data() + frame * perFrame;
                for (std::size_t c = 0; c < perFrame; ++c) out[c] = value;
            }
        }
    }
    // The silent rest (filling, underrun, and any values after the last whole frame) needs no lock.
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(frame * perFrame), data.end(), 0.0f);
}

void JitterBuffer::Clear() {
    std::lock_guard guard(sync);
    frac = 0.0;
    readPos = 0;
    count = 0;
    playing = false;
}

std::int32_t JitterBuffer::BufferedSamples() const {
    std::lock_guard guard(sync);
    return count;
}

std::int32_t JitterBuffer::Underruns() const {
    std::lock_guard guard(sync);
    return underruns;
}

void JitterBuffer::SetUnderruns(std::int32_t value) {
    std::lock_guard guard(sync);
    underruns = value;
}

std::int32_t JitterBuffer::Dropped() const {
    std::lock_guard guard(sync);
    return dropped;
}

void JitterBuffer::SetDropped(std::int32_t value) {
    std::lock_guard guard(sync);
    dropped = value;
}

}  // namespace LibCommClient::Voice
