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

// Drift control. A ratio of 2.5 % is under half a semitone, unnoticed in speech.
constexpr double SpeechLimit = 0.025;
constexpr double DriftLimit = 0.02;
constexpr double DriftFloor = 0.003;
constexpr int BandMs = 8;
// The fill before a read swings with the datagrams' and the reads' sizes: its average over this
// long is steady enough to steer by and quick enough to follow a stall...
constexpr double AverageSeconds = 0.3;
// ...and how deep it dipped below that average is kept at once and forgotten over this long.
constexpr double DipSeconds = 30.0;
// Which way the average moves, in samples per second, averaged over this long.
constexpr double SlopeSeconds = 0.5;
// What a stream is taken to dip by until it shows: 40 ms datagrams against 21 ms reads.
constexpr int InitialDipMs = 30;
// A stall longer than this is not waited for: it costs an underrun rather than that much latency.
constexpr int MaxSwingMs = 45;
// Per sample of average fill outside the band, and per sample and second for the learned drift:
// a step of 1.5 % in the clocks' ratio settles in a few seconds, dipping about 15 ms.
constexpr double ProportionalGain = 1e-4;
constexpr double DriftGain = 1e-4;
// A stream's first reads only learn its dips and average.
constexpr double SettleSeconds = 0.15;

}  // namespace

JitterBuffer::JitterBuffer(int sampleRate, int prebufferMs, int maxLatencyMs, int targetMs)
    : ring(static_cast<std::size_t>(RingLength(sampleRate)), 0.0f),
      prebufferSamples(SamplesFor(sampleRate, prebufferMs)),
      maxBufferedSamples(std::min(SamplesFor(sampleRate, maxLatencyMs), RingLength(sampleRate))),
      sampleRate(RingLength(sampleRate)),
      target(SamplesFor(sampleRate, targetMs)),
      band(SamplesFor(sampleRate, BandMs)),
      maxSwing(SamplesFor(sampleRate, MaxSwingMs)),
      initialDip(SamplesFor(sampleRate, InitialDipMs)) {}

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
        if (!playing && count >= prebufferSamples) {
            playing = true;
            // A new stream or a restart: the fill seen so far says nothing about the one to come.
            averaged = false;
        }
        if (playing) {
            Steer(frames, step);
            step *= ratio;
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

void JitterBuffer::Steer(std::size_t frames, double step) {
    if (target <= 0) return;
    const double need = static_cast<double>(frames) * step * ratio;
    const double slack = count - need;
    if (!averaged) {
        averaged = true;
        average = slack;
        dip = initialDip;
        heldDip = initialDip;
        slope = 0.0;
        settling = sampleRate * SettleSeconds;
    } else {
        const double before = average;
        average += std::min(need / (sampleRate * AverageSeconds), 1.0) * (slack - average);
        slope += std::min(need / (sampleRate * SlopeSeconds), 1.0) * ((average - before) * sampleRate / need - slope);
        dip = std::max(dip * (1.0 - std::min(need / (sampleRate * DipSeconds), 1.0)), average - slack);
    }
    // The set point follows the dips only by more than the band, so that it stands still while
    // they vary a little (and with it, for matched clocks, the ratio).
    if (std::abs(std::min(dip, maxSwing) - heldDip) > band) heldDip = std::min(dip, maxSwing);
    const double error = average - (target + heldDip);
    double excess = 0;
    if (error > band) excess = error - band;
    if (error < -band) excess = error + band;

    if (settling > 0) {
        // The dips and the average are not known yet: steering now would go by the pre-fill.
        settling -= need;
        ratio = 1.0;
        return;
    }
    // Drift is a creep away from the set point in spite of the ratio: a fill on its way back (after
    // the pre-fill or a stall) would wind it up.
    if (excess * slope >= 0 && std::abs(excess) <= 8 * band) {
        drift = std::clamp(drift + DriftGain * excess * need / sampleRate, -DriftLimit, DriftLimit);
    }
    // A learned drift this small is the loop's own residue (clocks that agree still make one): it
    // is not applied, so that matched clocks play at exactly 1, and a real drift that small is
    // held by the band alone.
    const double applied = std::abs(drift) < DriftFloor ? 0.0 : drift;
    if (excess == 0 && applied == 0.0) {
        ratio = 1.0;
    } else {
        ratio = 1.0 + std::clamp(applied + ProportionalGain * excess, -SpeechLimit, SpeechLimit);
    }
}

void JitterBuffer::Clear() {
    std::lock_guard guard(sync);
    frac = 0.0;
    readPos = 0;
    count = 0;
    playing = false;
    drift = 0.0;
    ratio = 1.0;
}

double JitterBuffer::Ratio() const {
    std::lock_guard guard(sync);
    return ratio;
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
