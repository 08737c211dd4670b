#pragma once

#include <functional>
#include <memory>
#include <span>

#include "platform/audio/AudioClip.h"

namespace platform {

// Plays one clip into the engine's output. Made by AudioEngine::CreateSource; every member is for
// the main thread, except the buffer callback, which runs on the audio thread.
class AudioSource {
public:
    // Receives the source's share of one output buffer (interleaved floats, `channels` per frame,
    // at the output rate) after the clip's samples were written into it, and may replace them.
    // It runs on the audio thread while the source plays: it must not allocate, block, log or call
    // into the engine or its sources.
    using BufferCallback = std::function<void(std::span<float> data, int channels)>;

    virtual ~AudioSource() = default;

    // Stops the source and puts `clip` (may be null) in; its time goes back to 0.
    virtual void SetClip(std::shared_ptr<AudioClip> clip) = 0;
    virtual const std::shared_ptr<AudioClip>& Clip() const = 0;
    virtual void SetLoop(bool loop) = 0;
    virtual bool Loop() const = 0;
    virtual void SetVolume(float volume) = 0;  // 0..1

    // Plays from the current time; does nothing without a loaded clip. A source that is not
    // looping stops by itself at the clip's end, and its time goes back to 0.
    virtual void Play() = 0;
    // Stops and sets the time back to 0.
    virtual void Stop() = 0;
    virtual bool IsPlaying() const = 0;
    // Seconds into the clip.
    virtual double Time() const = 0;
    // Moves to `seconds` (limited to the clip), playing or not.
    virtual void SetTime(double seconds) = 0;

    virtual void SetBufferCallback(BufferCallback callback) = 0;
};

}  // namespace platform
