#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio/AudioClip.h"
#include "platform/audio/Mp3Decoder.h"

namespace platform {

// One playing position in an MP3 clip, decoded ahead into a ring of blocks.
//
// Threads: the decoder thread is the only producer (Fill), the audio thread the only consumer
// (Pull, DiscardStale). The consumer side, Seek included, runs under the mixer's lock, so the main
// thread may seek while the audio thread is not rendering. A seek bumps `epoch`; blocks decoded
// for an older epoch are dropped by the consumer, so the ring never has to be emptied across
// threads.
class Mp3Stream {
public:
    static constexpr int BlockFrames = 1152;  // one MPEG-1 layer III frame
    static constexpr int RingBlocks = 16;     // ~0.42 s ahead at 44.1 kHz
    enum class PullResult { Frame, Underrun, End };

    // `clip` must be a loaded MP3 clip. False from IsOpen() when its bytes do not decode.
    explicit Mp3Stream(std::shared_ptr<const AudioClip> clip);
    bool IsOpen() const { return open; }
    int Channels() const { return channels; }

    // Decoder thread: decodes until the ring is full or the clip has ended.
    void Fill();

    // Consumer side. Pull copies the next frame (Channels() floats) into `frame`.
    PullResult Pull(float* frame);
    void DiscardStale();
    void Seek(std::int64_t frame);
    // Read by the decoder thread: the decoding wraps to the start instead of ending.
    std::atomic<bool> loop{false};
    // Frames the consumer has taken so far in the clip (kept by Pull).
    std::int64_t Position() const { return position; }

private:
    struct Block {
        std::uint32_t epoch = 0;
        std::int64_t start = 0;  // clip frame of the first sample
        std::int32_t frames = 0;
        bool end = false;  // the clip ends here; no samples
        std::array<float, BlockFrames * 2> samples{};
    };

    const std::shared_ptr<const AudioClip> clip;
    Mp3Decoder decoder;
    bool open = false;
    int channels = 0;

    std::array<Block, RingBlocks> blocks;
    std::atomic<std::uint32_t> written{0};  // blocks published; producer writes
    std::atomic<std::uint32_t> taken{0};    // blocks consumed; consumer writes
    std::atomic<std::uint32_t> epoch{0};    // consumer writes (under the mixer lock)
    std::atomic<std::int64_t> seekTarget{0};

    // Producer only.
    std::uint32_t producerEpoch = 0;
    std::int64_t producerPos = 0;
    bool producerDone = false;

    // Consumer only.
    std::int32_t offset = 0;  // frames taken from the front block
    std::int64_t position = 0;
};

}  // namespace platform
