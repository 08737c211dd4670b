#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/audio/AudioEngine.h"

namespace platform::testing {

// A source that only keeps its state; FakeAudioEngine::Advance moves its time.
class FakeAudioSource final : public AudioSource {
public:
    using Registry = std::vector<FakeAudioSource*>;
    explicit FakeAudioSource(std::shared_ptr<Registry> live) : live(std::move(live)) { this->live->push_back(this); }
    ~FakeAudioSource() override { std::erase(*live, this); }

    void SetClip(std::shared_ptr<AudioClip> newClip) override {
        playing = false;
        time = 0.0;
        clip = std::move(newClip);
    }
    const std::shared_ptr<AudioClip>& Clip() const override { return clip; }
    void SetLoop(bool value) override { loop = value; }
    bool Loop() const override { return loop; }
    void SetVolume(float value) override { volume = value; }
    void Play() override {
        ++plays;
        if (clip && clip->IsLoaded()) playing = true;
    }
    void Stop() override {
        ++stops;
        playing = false;
        time = 0.0;
    }
    bool IsPlaying() const override { return playing; }
    double Time() const override { return time; }
    void SetTime(double seconds) override {
        if (!clip || !clip->IsLoaded()) return;
        time = std::clamp(seconds, 0.0, clip->Length());
    }
    void SetBufferCallback(BufferCallback value) override { callback = std::move(value); }

    // Moves the time on while playing: a source that is not looping stops at the end, its time
    // back to 0; a looping one wraps.
    void Advance(double seconds) {
        if (!playing) return;
        time += seconds;
        const double length = clip->Length();
        if (time < length) return;
        if (loop && length > 0) {
            while (time >= length) time -= length;
        } else {
            playing = false;
            time = 0.0;
        }
    }
    // Playing is the output's business, so the engine's stop does not count as a call of Stop.
    void StopByEngine() {
        playing = false;
        time = 0.0;
    }

    std::shared_ptr<AudioClip> clip;
    bool loop = false;
    bool playing = false;
    double time = 0.0;
    float volume = 1.0f;
    int plays = 0;
    int stops = 0;
    BufferCallback callback;

private:
    std::shared_ptr<Registry> live;
};

// An engine with no output: the test moves time on (Advance), runs buffer callbacks
// (RenderBuffer) and completes clip loads (the clips stay Loading until then).
class FakeAudioEngine final : public AudioEngine {
public:
    std::unique_ptr<AudioSource> CreateSource() override { return std::make_unique<FakeAudioSource>(live); }
    std::shared_ptr<AudioClip> LoadClip(const std::filesystem::path& path) override {
        auto clip = AudioClip::CreatePending(path.filename().string());
        loads.emplace_back(path, clip);
        return clip;
    }

    int OutputSampleRate() const override { return config.sampleRate; }
    int OutputChannels() const override { return config.channels; }
    AudioConfig Configuration() const override { return config; }

    bool Reinitialise() override {
        ++reinitialisations;
        for (FakeAudioSource* source : *live) source->StopByEngine();
        Reinitialised.Raise();
        return true;
    }
    bool Reconfigure(const AudioConfig& newConfig) override {
        config = newConfig;
        return Reinitialise();
    }

    void StopOutput() override {
        ++outputStops;
        running = false;
    }
    bool StartOutput() override {
        ++outputStarts;
        running = true;
        return true;
    }
    bool IsOutputRunning() const override { return running; }
    void Poll() override { ++polls; }

    // Completes every pending load as a silent clip of `seconds`, or fails it with `error`.
    void CompleteLoads(double seconds) {
        for (auto& [path, clip] : loads) {
            clip->CompletePcm(static_cast<std::int64_t>(seconds * 8000), 1, 8000);
        }
        loads.clear();
    }
    void FailLoads(const std::string& error) {
        for (auto& [path, clip] : loads) clip->Fail(error);
        loads.clear();
    }

    void Advance(double seconds) {
        for (FakeAudioSource* source : *live) source->Advance(seconds);
    }
    // Calls the callback of every playing source with one buffer of silence of `frames` frames.
    void RenderBuffer(int frames) {
        std::vector<float> buffer;
        for (FakeAudioSource* source : *live) {
            if (!source->playing || !source->callback) continue;
            buffer.assign(static_cast<std::size_t>(frames * config.channels), 0.0f);
            source->callback(buffer, config.channels);
        }
    }

    const std::vector<FakeAudioSource*>& Sources() const { return *live; }

    AudioConfig config;
    bool running = true;
    int reinitialisations = 0;
    int outputStops = 0;
    int outputStarts = 0;
    int polls = 0;
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<AudioClip>>> loads;

private:
    std::shared_ptr<FakeAudioSource::Registry> live = std::make_shared<FakeAudioSource::Registry>();
};

}  // namespace platform::testing
