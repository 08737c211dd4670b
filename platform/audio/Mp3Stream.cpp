/*
 * Decodes an MP3 clip ahead of playback through a ring shared by one producer and one consumer.
 * Fill writes a block and publishes it by raising `written`; Pull reads frames and gives blocks
 * back by raising `taken`. Seek does not touch the ring: it stores a target and raises `epoch`,
 * after which Fill repositions the decoder and Pull or DiscardStale drop blocks with the old
 * number.
 */
#include "platform/audio/Mp3Stream.h"

#include <algorithm>
#include <span>

namespace platform {

Mp3Stream::Mp3Stream(std::shared_ptr<const AudioClip> clipToPlay)
    : clip(std::move(clipToPlay)), decoder(clip->Mp3Bytes()) {
    open = decoder.Open();
    channels = decoder.Channels();
}

void Mp3Stream::Fill() {
    if (!open) return;
    for (;;) {
        // Pairs with the release in Seek, so a new epoch is seen together with its target or a
        // later one.
        const std::uint32_t e = epoch.load(std::memory_order_acquire);
        if (e != producerEpoch) {
            producerEpoch = e;
            producerPos = seekTarget.load(std::memory_order_relaxed);
            producerDone = !decoder.Seek(producerPos);
        }
        if (producerDone) return;
        const std::uint32_t at = written.load(std::memory_order_relaxed);
        // The counters run freely and may wrap; unsigned subtraction still gives the number of
        // blocks in use. The ring size divides 2^32, so the slot index stays continuous too.
        if (at - taken.load(std::memory_order_acquire) >= RingBlocks) return;
        Block& block = blocks[at % RingBlocks];
        // Tagged with the epoch read above: if a seek comes during the decoding, the block is
        // published already stale and the consumer drops it.
        block.epoch = e;
        block.start = producerPos;
        block.frames = 0;
        block.end = false;
        const long frames = decoder.Read(std::span<float>(block.samples.data(),
                                                          static_cast<std::size_t>(BlockFrames * channels)));
        if (frames > 0) {
            block.frames = static_cast<std::int32_t>(frames);
            producerPos += frames;
        } else if (frames == 0 && loop.load(std::memory_order_relaxed) && producerPos > 0) {
            producerPos = 0;
            producerDone = !decoder.Seek(0);
            continue;
        } else {
            // The end, or a frame that does not decode: the clip stops here rather than stalls.
            block.end = true;
            producerDone = true;
        }
        // The release makes the finished block visible to the consumer along with the count; it
        // must follow the last write to the block.
        written.store(at + 1, std::memory_order_release);
    }
}

Mp3Stream::PullResult Mp3Stream::Pull(float* frame) {
    const std::uint32_t current = epoch.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t at = taken.load(std::memory_order_relaxed);
        if (at == written.load(std::memory_order_acquire)) return PullResult::Underrun;
        const Block& block = blocks[at % RingBlocks];
        if (block.epoch != current) {
            offset = 0;
            taken.store(at + 1, std::memory_order_release);
            continue;
        }
        // The end block is not taken, so further calls keep returning End until a seek makes it
        // stale.
        if (block.end) return PullResult::End;
        if (offset >= block.frames) {
            offset = 0;
            taken.store(at + 1, std::memory_order_release);
            continue;
        }
        std::copy_n(block.samples.data() + static_cast<std::ptrdiff_t>(offset) * channels, channels, frame);
        ++offset;
        // With a block starting at 1152, taking its tenth frame gives 1162. After a loop `start`
        // is 0 again, so the position wraps with the sound.
        position = block.start + offset;
        return PullResult::Frame;
    }
}

void Mp3Stream::DiscardStale() {
    const std::uint32_t current = epoch.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t at = taken.load(std::memory_order_relaxed);
        if (at == written.load(std::memory_order_acquire) || blocks[at % RingBlocks].epoch == current) return;
        offset = 0;
        taken.store(at + 1, std::memory_order_release);
    }
}

void Mp3Stream::Seek(std::int64_t frame) {
    seekTarget.store(frame, std::memory_order_relaxed);
    // Must follow the target: the release is what lets Fill read the matching value.
    epoch.fetch_add(1, std::memory_order_release);
    offset = 0;
    position = frame;
}

}  // namespace platform
