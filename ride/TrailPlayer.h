#pragma once

#include <optional>
#include <string>

#include "platform/Component.h"
#include "platform/Event.h"

namespace platform {
class VideoPlayer;
}

namespace cadro {

// Plays the trail being ridden, full screen behind the ride's display, at the speed the ride
// session sets each frame; below MinSpeed the picture holds on its frame. Made once at start-up
// and reused for every ride; the ride screen opens and closes it. Main thread only.
//
// The video player comes from platform::Services and must outlive the component.
class TrailPlayer final : public platform::Component {
public:
    enum class PlayState { Idle = 0, Loading = 1, Playing = 2, Paused = 3, Finished = 4, Failed = 5 };

    static constexpr float MinSpeed = 0.05f;

    // `source`: a local file path or a URL.
    void Open(const std::string& source);
    void Close();

    void Pause();
    void Resume();
    void Replay();

    float Speed() const { return speed; }
    void SetSpeed(float value);
    bool IsHeld() const { return held; }
    bool TrailSound() const { return trailSound; }
    void SetTrailSound(bool value);
    PlayState State() const { return state; }
    const std::optional<std::string>& Error() const { return error; }

    // Seconds, once the video is past loading; else 0.
    double Time() const;
    double Length() const;

    // Brings the video in line with the requested speed; the ride session calls it every frame.
    void ApplySpeed();
    void StartPlaying();

    // The engine's audio system was restarted: reconnects the video's sound.
    void OnEngineAudioRestarted();

    // The log line of a prepared video.
    static std::string ReadyLine(int width, int height, double seconds, int audioTracks, int channels,
                                 int sampleRate, bool sound);

protected:
    void Awake() override;
    void OnPause(bool paused) override;
    void OnDestroy() override;

private:
    void OnPrepared();
    void OnError(const std::string& message);
    void OnEndReached();
    void ApplyTrailSound();
    // Plays the video, or while the app is in the background leaves that to its return.
    void PlayVideo();
    bool PastLoading() const;

    platform::VideoPlayer* video = nullptr;
    platform::Event<>::Token preparedToken = 0;
    platform::Event<std::string>::Token errorToken = 0;
    platform::Event<>::Token endToken = 0;

    bool trailSound = true;
    bool resumeOnFocus = false;  // the video was playing when the app went to the background
    bool inBackground = false;
    float speed = 1;
    bool held = false;  // playing, but stopped on the current frame: speed is below MinSpeed
    PlayState state = PlayState::Idle;
    std::optional<std::string> error;
};

}  // namespace cadro
