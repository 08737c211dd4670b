#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "CommClient.Voice/IVoiceIO.h"
#include "platform/Component.h"
#include "platform/ConcurrentQueue.h"

namespace platform::android {
class FSVoiceIO;
}

namespace LibCommClient::Voice {

// Talking with echo cancellation: capture, playback and buffering happen in the voice plug-in,
// which runs the audio in communication mode. Received voice is queued here and handed to the
// plug-in once per frame in one call, however many datagrams arrived.
//
// Threads: Play runs on the UDP receive thread and touches only `started` (atomic) and `playQueue`
// (thread-safe). Everything else, every plug-in call included, is main-thread state.
class AndroidVoiceIO final : public platform::Component, public IVoiceIO {
public:
    static constexpr double DebugRefreshSeconds = 0.5;
    static constexpr const char* PathName = "Android voice communication (echo cancellation)";

    std::string Name() const override { return PathName; }
    bool StartAudio() override;
    void StopAudio() override;
    bool MicOn() const override { return micOn; }
    void SetMicOn(bool on) override;
    bool ReadFrame(std::span<std::uint8_t, FrameBytes> frame) override;
    void Play(std::span<const std::uint8_t> pcm) override;
    void ClearPlayback() override;
    std::string LastError() const override;

    std::string DebugInfo() const override { return debugInfo; }
    std::int32_t BufferedMs() const override { return bufferedSamples * 1000 / SampleRate; }
    std::int32_t Underruns() const override { return underruns; }
    std::int32_t DroppedMs() const override { return droppedSamples * 1000 / SampleRate; }

protected:
    void Awake() override;
    void Update() override;
    void OnDestroy() override;

private:
    platform::android::FSVoiceIO* plugin = nullptr;
    std::atomic<bool> started{false};  // main thread writes; Play reads
    platform::ConcurrentQueue<std::vector<std::uint8_t>> playQueue;
    // Main thread only.
    bool micOn = false;
    std::int32_t bufferedSamples = 0;
    std::int32_t underruns = 0;
    std::int32_t droppedSamples = 0;
    std::string debugInfo;
    double nextDebugRefresh = 0;
    std::vector<std::vector<std::uint8_t>> taken;  // reused each frame
    std::vector<std::int8_t> joined;               // reused each frame
};

}  // namespace LibCommClient::Voice
