#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "CommClient.Voice/IVoiceIO.h"
#include "CommClient.Voice/JitterBuffer.h"
#include "platform/Component.h"
#include "platform/Event.h"

namespace platform {
class AudioClip;
class AudioSource;
}  // namespace platform

namespace LibCommClient::Voice {

// Voice through the engine's own audio, without echo cancellation: received voice goes through the
// jitter buffer into an engine source (a looping silent clip whose buffers the jitter buffer
// overwrites), capture comes from the engine's microphone clip. Used to listen to audio channels.
//
// Threads: Play runs on the UDP receive thread and the source's buffer callback on the audio
// thread; both touch only `jitter` (locked inside) and `resampleStep` (atomic, written by the main
// thread). Everything else is main-thread state.
class EngineVoiceIO final : public platform::Component, public IVoiceIO {
public:
    static constexpr int MicBufferSeconds = 1;
    static constexpr const char* PathName = "Engine audio (no echo cancellation)";

    EngineVoiceIO();
    ~EngineVoiceIO() override;

    std::string Name() const override { return PathName; }
    bool StartAudio() override;
    void StopAudio() override;
    bool MicOn() const override { return micOn; }
    void SetMicOn(bool on) override;
    bool ReadFrame(std::span<std::uint8_t, FrameBytes> frame) override;
    void Play(std::span<const std::uint8_t> pcm) override { jitter.Write(pcm); }
    void ClearPlayback() override { jitter.Clear(); }
    std::string LastError() const override { return lastError; }

    std::string DebugInfo() const override { return {}; }
    std::int32_t BufferedMs() const override { return jitter.BufferedSamples() * 1000 / SampleRate; }
    std::int32_t Underruns() const override { return jitter.Underruns(); }
    std::int32_t DroppedMs() const override { return jitter.Dropped() * 1000 / SampleRate; }

    // Whether the engine source is playing (for the voice controller and tests).
    bool IsPlaying() const;

    // Raised first thing when the component is destroyed, while it still works: its user must stop
    // handing it voice.
    platform::Event<> Destroying;

    // Float capture samples as 16-bit little-endian PCM: clamped to -1..1, times 32767, cut toward 0.
    static void ToPcm(std::span<const float> in, std::span<std::uint8_t> out);

protected:
    void Awake() override;
    void OnDestroy() override;

private:
    void UpdateStep();

    JitterBuffer jitter;
    std::atomic<double> resampleStep{1.0};  // main thread writes, audio thread reads
    // Main thread only.
    std::unique_ptr<platform::AudioSource> source;
    std::array<float, FrameSamples> micFloats{};
    std::string micDevice;
    std::shared_ptr<platform::AudioClip> micClip;
    std::int64_t micReadPos = 0;
    bool micOn = false;
    std::string lastError;
};

}  // namespace LibCommClient::Voice
