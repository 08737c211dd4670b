#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::android {

// The app's voice plug-in: communication audio with echo cancellation, its own capture in 1280-byte
// frames and its own playback buffer. Every method is called on the main thread.
class FSVoiceIO {
public:
    virtual ~FSVoiceIO() = default;

    // `activity`: the current Android activity (null on the desktop). The numbers are the sample
    // rate, samples per frame, playback pre-fill and maximum latency in milliseconds. True when
    // communication audio runs.
    virtual bool start(void* activity, std::int32_t sampleRate, std::int32_t frameSamples, std::int32_t prebufferMs,
                       std::int32_t maxLatencyMs) = 0;
    // Capture and playback end.
    virtual void stop() = 0;
    virtual void setMicOn(bool on) = 0;
    // One captured frame of exactly 1280 bytes; nullopt (or another length) when none is ready.
    virtual std::optional<std::vector<std::int8_t>> readFrame() = 0;
    // PCM to be played after what was given before.
    virtual void play(std::span<const std::int8_t> pcm) = 0;
    virtual void clearPlayback() = 0;
    // [0] samples buffered for playback, [1] underruns, [2] samples dropped.
    virtual std::vector<std::int32_t> getStats() = 0;
    virtual std::optional<std::string> lastError() = 0;
    virtual std::optional<std::string> debugInfo() = 0;

    // The installed plug-in (the app's, or a test's); null when there is none. Main thread.
    static void Install(FSVoiceIO* plugin) { installed = plugin; }
    static FSVoiceIO* Installed() { return installed; }

private:
    static inline FSVoiceIO* installed = nullptr;  // main thread only
};

}  // namespace platform::android
