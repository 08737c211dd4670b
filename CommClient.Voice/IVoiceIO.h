#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace LibCommClient::Voice {

// The voice format everywhere: signed 16-bit little-endian mono PCM at 16 kHz, 40 ms frames.
inline constexpr int SampleRate = 16000;
inline constexpr int FrameSamples = 640;
inline constexpr int FrameBytes = FrameSamples * 2;
// The playback pre-fill and the most that is held before the oldest samples go.
inline constexpr int PrebufferMs = 120;
inline constexpr int MaxLatencyMs = 400;

// Where voice is captured and played. Main thread only, except Play, which each implementation
// makes safe on the UDP receive thread.
class IVoiceIO {
public:
    virtual ~IVoiceIO() = default;

    // The path's name for the user.
    virtual std::string Name() const = 0;
    // Starts playback and makes capture possible; true on success (else see LastError).
    virtual bool StartAudio() = 0;
    // Ends playback and capture.
    virtual void StopAudio() = 0;
    virtual bool MicOn() const = 0;
    virtual void SetMicOn(bool on) = 0;
    // Fills `frame` with the next captured frame; false when none is ready.
    virtual bool ReadFrame(std::span<std::uint8_t, FrameBytes> frame) = 0;
    // Queues received samples (any even length) for playback. UDP receive thread.
    virtual void Play(std::span<const std::uint8_t> pcm) = 0;
    virtual void ClearPlayback() = 0;
    // The last error, empty when none.
    virtual std::string LastError() const = 0;

    // Diagnostics.
    virtual std::string DebugInfo() const = 0;
    virtual std::int32_t BufferedMs() const = 0;
    virtual std::int32_t Underruns() const = 0;
    virtual std::int32_t DroppedMs() const = 0;
};

}  // namespace LibCommClient::Voice
