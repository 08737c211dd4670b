#pragma once

#include <cstdint>
#include <span>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace platform::voice {

// Acoustic echo cancellation and noise suppression for 16 kHz mono capture: an adaptive filter
// removes what the far end (the reference: what the speakers played) leaves in the capture, then
// the preprocessor takes out the residual echo and stationary noise.
//
// Threads: one thread at a time (the capture thread while it runs); not locked.
class EchoCanceller {
public:
    static constexpr int SampleRate = 16000;
    // 20 ms blocks: the filter adapts per block, and two make one voice frame.
    static constexpr int BlockSamples = 320;
    // 260 ms of echo path (13 blocks). The reference is taken where the mixer hands buffers to the
    // output, so the canceller must cover the output and capture buffering of a desktop sound
    // stack (20 to 100 ms) before the room's own delay and reverberation (~100 ms) even start;
    // 128 ms would leave the tail of an ordinary room uncancelled. Longer tails converge more
    // slowly and cost more per block.
    static constexpr int TailSamples = BlockSamples * 13;

    EchoCanceller();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // One block: `capture` is what the microphone heard, `reference` what was played at the same
    // time (same length, BlockSamples), `out` receives the cleaned capture.
    // The suppressor's overlapping windows make the output lag the capture by one block (20 ms).
    void Process(std::span<const std::int16_t, BlockSamples> capture,
                 std::span<const std::int16_t, BlockSamples> reference, std::span<std::int16_t, BlockSamples> out);

    // Forgets the learnt echo path (after the output or capture was reopened).
    void Reset();

    // The echo return loss enhancement of the recent past, in dB, while the far end is active:
    // how much quieter the capture is after cancellation (0 while nothing was played).
    double RecentErleDb() const;
    // Blocks processed since the last reset.
    std::int64_t Blocks() const { return blocks; }

private:
    SpeexEchoState_* echo = nullptr;
    SpeexPreprocessState_* preprocess = nullptr;
    std::int64_t blocks = 0;
    // Smoothed energies of capture and output over blocks with far-end signal.
    double inEnergy = 0;
    double outEnergy = 0;
};

}  // namespace platform::voice
