#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "platform/Event.h"
#include "platform/audio/AudioClip.h"
#include "platform/audio/AudioSource.h"

namespace platform {

struct AudioConfig {
    int sampleRate = 48000;
    int channels = 2;
    int bufferFrames = 1024;  // ~21 ms at 48 kHz: the latency of starting and stopping sounds
};

// The app's own sound output: sources that play clips, mixed on the audio thread. Main thread only.
class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    virtual std::unique_ptr<AudioSource> CreateSource() = 0;
    // Starts loading a local MP3 file off the main thread; the clip is Loading until it is Loaded
    // or Failed (with its error).
    virtual std::shared_ptr<AudioClip> LoadClip(const std::filesystem::path& path) = 0;

    // The rate and channel count the output really runs at (may differ from the configuration).
    virtual int OutputSampleRate() const = 0;
    virtual int OutputChannels() const = 0;
    virtual AudioConfig Configuration() const = 0;

    // Closes and reopens the output with the current configuration (or `config`): every source
    // stops. Raises Reinitialised afterwards. False when no output could be opened.
    virtual bool Reinitialise() = 0;
    virtual bool Reconfigure(const AudioConfig& config) = 0;

    // Releases the output device and takes it back; sources keep their state meanwhile.
    virtual void StopOutput() = 0;
    virtual bool StartOutput() = 0;
    virtual bool IsOutputRunning() const = 0;

    // Called on the audio thread with every buffer sent to the device (see Mixer::SetOutputTap);
    // null removes it. False when this output cannot be tapped.
    using OutputTap = std::function<void(std::span<const float> out, int channels, int rate)>;
    virtual bool SetOutputTap(OutputTap /*tap*/) { return false; }

    // Once per frame (subscribe it to Host::Polling): notices a lost output device.
    virtual void Poll() = 0;

    // Main thread, after the audio system was re-initialised (by Reinitialise or by Poll).
    Event<> Reinitialised;
};

}  // namespace platform
