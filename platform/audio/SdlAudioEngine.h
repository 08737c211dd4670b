#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "platform/audio/AudioEngine.h"
#include "platform/ThreadPool.h"
#include "platform/audio/Mixer.h"

namespace platform {

// The engine audio on SDL: one output device whose callback runs the mixer on SDL's audio
// thread. With no sound device it runs on SDL's dummy driver (logged once), which consumes
// buffers at the real rate, so everything above behaves the same without a sound card.
// Main thread only (the thread that made it).
class SdlAudioEngine final : public AudioEngine {
public:
    explicit SdlAudioEngine(AudioConfig config = {});
    ~SdlAudioEngine() override;
    SdlAudioEngine(const SdlAudioEngine&) = delete;
    SdlAudioEngine& operator=(const SdlAudioEngine&) = delete;

    std::unique_ptr<AudioSource> CreateSource() override;
    std::shared_ptr<AudioClip> LoadClip(const std::filesystem::path& path) override;

    int OutputSampleRate() const override;
    int OutputChannels() const override;
    AudioConfig Configuration() const override { return config; }

    bool Reinitialise() override;
    bool Reconfigure(const AudioConfig& newConfig) override;

    void StopOutput() override;
    bool StartOutput() override;
    bool IsOutputRunning() const override { return device != 0; }

    void Poll() override;
    bool SetOutputTap(OutputTap tap) override;

private:
    bool Open();
    void Close();
    void CheckThread() const;

    AudioConfig config;
    bool systemAcquired = false;
    std::uint32_t device = 0;  // SDL_AudioDeviceID; 0 while closed
    const std::shared_ptr<Mixer> mixer = Mixer::Make();
    ThreadPool loader{1};  // reads and parses MP3 files in request order
    const std::thread::id owner = std::this_thread::get_id();
};

}  // namespace platform
