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
// With a target the buffer also absorbs the drift between the sender's and the output's clocks,
// which never agree: the fill before each read, less what the read needs, is held on average so
// high that its recent dips stay near the target, by a rate ratio (within 2.5 %) that scales
// `step`. The ratio moves only while the average is out of its band and applies a learned drift
// only past 0.3 %, so with matched clocks it settles at exactly 1. The pre-fill still starts each
// stream; its surplus over the set point then goes within a few seconds. Without a target the
// buffer is the plain one.
//
// Threads: Write runs on the UDP receive thread, Read on the engine's audio thread, Clear and
// BufferedSamples on the main thread. Every field is guarded by `sync`; each call takes it once
// and, while holding it, neither allocates nor calls out, so the audio thread never waits long.
class JitterBuffer {
public:
    // A target for drift control, which no voice path uses yet: the fill before a read keeps this
    // much above what the read needs even at its dips, which the buffer measures (40 ms datagrams
    // against 21 ms reads swing it by about 30 ms; a busy machine or network more).
    static constexpr int VoiceTargetMs = 20;

    // `targetMs` <= 0: no drift control.
    JitterBuffer(int sampleRate, int prebufferMs, int maxLatencyMs, int targetMs = 0);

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

    // The rate ratio of the last read: input consumed per output frame is `step` times this.
    double Ratio() const;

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

    // Drift control; all zero without a target.
    void Steer(std::size_t frames, double step);
    double sampleRate;
    double target;                    // samples the fill's dips should keep above a read's need
    double band;                      // no correction in speech while the average is this close
    bool averaged = false;            // `average` holds a value of this stream
    double average = 0.0;             // fill before a read less its need, averaged
    double dip = 0.0;                 // how far below `average` that fill went lately
    double heldDip = 0.0;             // the dip the set point allows for
    double slope = 0.0;               // how fast `average` moves, samples per second
    double settling = 0.0;            // input left to read before steering starts
    double maxSwing;
    double initialDip;
    double drift = 0.0;               // learned clock ratio minus 1
    double ratio = 1.0;
};

}  // namespace LibCommClient::Voice
