#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/audio/AudioSource.h"
#include "platform/audio/StreamDecoder.h"

namespace platform {

class MixerSource;

// The sources of one output and the mixing of their clips, with no device of its own: the output
// calls Render from its audio thread.
//
// Threads: CreateSource, SetFormat, StopAll, Shutdown and everything a source offers are for the
// main thread; Render is for the audio thread. `lock` is held by Render for one buffer and by the
// main thread for a few stores at a time; neither allocates, frees, logs or waits under it (the
// sources' buffer callbacks run under it and obey the same rule). Sources keep the mixer alive,
// so they may outlive the output that made them.
class Mixer : public std::enable_shared_from_this<Mixer> {
public:
    static std::shared_ptr<Mixer> Make();

    std::unique_ptr<AudioSource> CreateSource();
    // The output's format; buffers handed to Render hold up to `maxFrames` frames (larger ones
    // are mixed in pieces).
    void SetFormat(int sampleRate, int channelCount, int maxFrames);
    int Rate() const { return rate.load(std::memory_order_relaxed); }
    int Channels() const { return channels.load(std::memory_order_relaxed); }

    // Audio thread: fills `out` (interleaved, Channels() per frame) with the mix of every playing
    // source.
    void Render(std::span<float> out) noexcept;

    // Audio thread, at the end of each Render under `lock`: sees exactly what goes to the device
    // (e.g. as an echo canceller's reference). The same rules as for a source's buffer callback.
    using OutputTap = std::function<void(std::span<const float> out, int channels, int rate)>;
    // Main thread; null removes it.
    void SetOutputTap(OutputTap tap);

    // Stops every source, as a re-initialised output must.
    void StopAll();
    // Ends the decoder thread; MP3 sources stop getting samples. For the output's destruction.
    void Shutdown();

private:
    friend class MixerSource;
    Mixer() = default;

    mutable std::mutex lock;
    // Written by the main thread under `lock`; read by Render under `lock` and by the main
    // thread, its only writer, without it.
    std::vector<MixerSource*> sources;
    std::vector<float> scratch;  // one source's share of a buffer; Render's, under `lock`
    OutputTap tap;               // swapped by the main thread under `lock`; called by Render
    std::atomic<int> rate{48000};
    std::atomic<int> channels{2};
    StreamDecoder decoder;
};

}  // namespace platform
