#pragma once

#include <string>

#include "platform/Event.h"

namespace platform {

// The platform's video player: one source at a time, a local file path or a URL.
//
// It never starts by itself and does not loop; it drops frames when playback falls behind, fills
// its layer (cropping the excess) and sends its sound straight to the device, playing only the
// first audio track ("track 0"). A disabled player plays nothing.
//
// Main thread only. Its events are raised on the main thread from Poll, which the app calls at the
// start of every frame; a handler may call back into the player.
class VideoPlayer {
public:
    virtual ~VideoPlayer() = default;
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    // Disabling stops the video; Prepare and Play are ignored while disabled.
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool Enabled() const = 0;

    // Empty for none. Takes effect at the next Prepare or Play.
    virtual void SetUrl(std::string url) = 0;
    virtual const std::string& Url() const = 0;

    // Loads the source without starting it: Prepared or ErrorReceived follows.
    virtual void Prepare() = 0;
    virtual bool IsPrepared() const = 0;
    // Starts or continues playback; prepares first when nothing is loaded.
    virtual void Play() = 0;
    virtual void Pause() = 0;
    // Unloads the source: the time goes back to 0 and the media facts below read 0.
    virtual void Stop() = 0;
    virtual void Seek(double seconds) = 0;

    // 1 is the filmed speed. Kept across sources; changing it never seeks.
    virtual double PlaybackSpeed() const = 0;
    virtual void SetPlaybackSpeed(double speed) = 0;

    // Seconds; 0 until prepared.
    virtual double Time() const = 0;
    virtual double Length() const = 0;
    // Pixels; 0 until prepared.
    virtual int Width() const = 0;
    virtual int Height() const = 0;

    // The source's audio tracks, counted from 0; 0 for a track that does not exist.
    virtual int AudioTrackCount() const = 0;
    virtual int AudioChannelCount(int track) const = 0;
    virtual int AudioSampleRate(int track) const = 0;
    // Only track 0 plays, so only its mute has an effect; kept across sources.
    virtual void SetAudioMute(int track, bool mute) = 0;
    virtual bool AudioMute(int track) const = 0;

    // Hands over what happened since the last call by raising the events below.
    virtual void Poll() = 0;

    Event<> Prepared;
    Event<std::string> ErrorReceived;  // the player's message
    Event<> EndReached;

protected:
    VideoPlayer() = default;
};

}  // namespace platform
