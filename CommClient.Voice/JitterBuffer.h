#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace LibCommClient::Voice {

// Carries received voice (16-bit mono PCM, arriving unevenly) to the audio output: waits for a
// pre-fill before playing, bounds the latency by dropping the oldest samples, and resamples by
// linear interpolation while reading.
//
// Threads: Write runs on the UDP receive thread, Read on the engine's audio thread, Clear and
// BufferedSamples on the main thread. Every field is guarded by `sync`; each call takes it once
// and, while holding it, neither allocates nor calls out, so the audio thread never waits long.
class JitterBuffer {
public:
    JitterBuffer(int sampleRate, int prebufferMs, int maxLatencyMs);

    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // `pcm`: signed 16-bit little-endian mono samples; an odd last byte is ignored.
    void Write(std::span<const std::uint8_t> pcm);

    // Fills all of `data` (interleaved frames of `channels` equal values); `step` is input samples
    // per output frame, i.e. 16000 / the output rate. Silence while filling or after an underrun.
    void Read(std::span<float> data, int channels, double step);

    // Empties the buffer and returns to filling; the counters keep their values.
    void Clear();

    std::int32_t BufferedSamples() const;

    std::int32_t Underruns() const;
    void SetUnderruns(std::int32_t value);
    std::int32_t Dropped() const;
    void SetDropped(std::int32_t value);

private:
    mutable std::mutex sync;          // guards everything below
    std::vector<float> ring;          // one second of samples in -1..1; sized once, never grows
    std::int32_t prebufferSamples;    // needed before playback starts or restarts
    std::int32_t maxBufferedSamples;  // at most this many held; older ones are dropped
    std::int32_t readPos = 0;         // ring index of the oldest buffered sample
    std::int32_t count = 0;           // samples buffered from readPos on, wrapping
    bool playing = false;             // pre-fill reached and no underrun since
    double frac = 0.0;                // read position between readPos and the next sample
    std::int32_t underruns = 0;
    std::int32_t dropped = 0;         // samples dropped to bound the latency
};

}  // namespace LibCommClient::Voice
