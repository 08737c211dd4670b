#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/voice/FSVoiceIO.h"

namespace platform {
class AudioEngine;
class AudioSource;
}  // namespace platform

namespace platform::voice {

// The voice plug-in on a desktop. A desktop has one output device, the engine's, so received voice
// plays through the engine's mixer as one more source, and what the mixer really sends to the
// device is the echo reference: the trail's sound and the music are cancelled along with the
// voices. Capture is SDL's at 16 kHz mono 16-bit, cleaned by the echo canceller and the noise
// suppressor on the capture thread and queued in 1280-byte frames for readFrame.
//
// "start" reopens the engine's output (on a phone it would switch to communication audio); the
// engine's later re-initialisation stops every source, so the voice source is played again when
// the engine reports it.
//
// Threads: the nine calls and the Reinitialised handler run on the main thread. The capture
// callback (SDL's capture thread) owns the Capture state except its frame queue (under its lock)
// and its atomics; the output tap (the engine's audio thread) owns the Tap state and is the one
// writer of the reference ring, which the capture thread reads (single producer, single consumer);
// the voice source's buffer callback (audio thread) only reads the playback buffer, which locks
// inside.
class DesktopVoiceIO final : public android::FSVoiceIO {
public:
    // Captured frames wait here for the main thread; older ones are dropped beyond it (1 s).
    static constexpr int QueuedFramesMax = 25;

    explicit DesktopVoiceIO(AudioEngine& engine);
    ~DesktopVoiceIO() override;
    DesktopVoiceIO(const DesktopVoiceIO&) = delete;
    DesktopVoiceIO& operator=(const DesktopVoiceIO&) = delete;

    bool start(void* activity, std::int32_t sampleRate, std::int32_t frameSamples, std::int32_t prebufferMs,
               std::int32_t maxLatencyMs) override;
    void stop() override;
    void setMicOn(bool on) override;
    std::optional<std::vector<std::int8_t>> readFrame() override;
    void play(std::span<const std::int8_t> pcm) override;
    void clearPlayback() override;
    std::vector<std::int32_t> getStats() override;
    std::optional<std::string> lastError() override;
    std::optional<std::string> debugInfo() override;

    bool IsStarted() const { return capture != nullptr; }

private:
    struct Capture;
    struct Tap;
    struct Playback;

    static void CaptureCallback(void* user, std::uint8_t* stream, int length);
    void Fail(std::string error);
    void OnEngineReinitialised();
    void StartPlayback(int prebufferMs, int maxLatencyMs);

    AudioEngine& engine;
    bool systemAcquired = false;
    platform::Event<>::Token reinitToken = 0;
    // Main thread; the SDL capture device and its callback state live while `capture` is set.
    std::uint32_t captureDevice = 0;
    std::unique_ptr<Capture> capture;
    std::shared_ptr<Tap> tap;  // shared with the engine's output tap
    bool tapped = false;       // the engine accepted the tap
    std::unique_ptr<AudioSource> source;
    std::shared_ptr<Playback> playback;  // shared with the source's buffer callback
    std::string captureName;
    std::string error;
    // When capture began and the output was last (re)opened, in seconds of the steady clock
    // (shared by the processes of one machine): a latency measurement lines files up with them.
    double captureSince = 0;
    double outputSince = 0;
    // Kept after stop, so the statistics of the last call stay readable.
    std::int32_t lastBuffered = 0;
    std::int32_t lastUnderruns = 0;
    std::int32_t lastDropped = 0;
};

}  // namespace platform::voice
