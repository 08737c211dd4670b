/*
 * Drives the platform video player through a small state machine: Open starts loading, the
 * prepared event starts playback, and the end and error events lead to Finished and Failed. Two
 * flags beside the state decide whether the picture moves: held, for a speed below MinSpeed, and
 * inBackground, which turns a play request into a note for the app's return. Awake must run first,
 * since the other calls use the player it fetches.
 */
#include "ride/TrailPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/AppLog.h"
#include "platform/Services.h"
#include "platform/video/VideoPlayer.h"

namespace cadro {

void TrailPlayer::Awake() {
    video = &platform::Services::GetVideo();
    video->SetEnabled(false);
    preparedToken = video->Prepared.Subscribe([this] { OnPrepared(); });
    errorToken = video->ErrorReceived.Subscribe([this](const std::string& message) { OnError(message); });
    endToken = video->EndReached.Subscribe([this] { OnEndReached(); });
}

void TrailPlayer::OnDestroy() {
    // The handlers capture this, so they must be gone before the component is.
    video->Prepared.Unsubscribe(preparedToken);
    video->ErrorReceived.Unsubscribe(errorToken);
    video->EndReached.Unsubscribe(endToken);
}

void TrailPlayer::Open(const std::string& source) {
    Close();
    error.reset();
    // Loading is set before Prepare because OnPrepared drops the event in other states.
    state = PlayState::Loading;
    video->SetEnabled(true);
    video->SetUrl(source);
    video->Prepare();
    AppLog::Add("Video: " + source);
}

void TrailPlayer::Close() {
    if (state == PlayState::Idle) return;
    video->Stop();
    video->SetUrl("");
    video->SetEnabled(false);
    state = PlayState::Idle;
    resumeOnFocus = false;
    held = false;
}

void TrailPlayer::OnPrepared() {
    // A prepared event that arrives after Close or an error must not start the video.
    if (state != PlayState::Loading) return;
    const int tracks = video->AudioTrackCount();
    ApplyTrailSound();
    AppLog::Add(ReadyLine(video->Width(), video->Height(), video->Length(), tracks,
                          tracks > 0 ? video->AudioChannelCount(0) : 0, tracks > 0 ? video->AudioSampleRate(0) : 0,
                          trailSound));
    StartPlaying();
}

std::string TrailPlayer::ReadyLine(int width, int height, double seconds, int audioTracks, int channels,
                                   int sampleRate, bool sound) {
    // Whole seconds, halves away from zero; an unknown length reads 0.
    const long long whole = std::isfinite(seconds) ? std::llround(seconds) : 0;
    char line[160];
    std::snprintf(line, sizeof line, "Video ready: %dx%d, %lld s, audio tracks %d (%d ch, %d Hz), sound %s", width,
                  height, whole, audioTracks, channels, sampleRate, sound ? "on" : "off");
    return line;
}

void TrailPlayer::StartPlaying() {
    state = PlayState::Playing;
    // A fresh start clears the hold; ApplySpeed then pauses again at once if the speed is still
    // below MinSpeed.
    held = false;
    PlayVideo();
    ApplySpeed();
}

void TrailPlayer::ApplySpeed() {
    if (state != PlayState::Playing) return;
    if (speed < MinSpeed) {
        if (!held) {
            video->Pause();
            held = true;
        }
        return;
    }
    // Example: 1.0 against 1.0000001 is skipped, 1.0 against 1.5 is sent. The wanted speed is at
    // least MinSpeed here, so the threshold is above zero and equal values do not pass.
    const double rate = video->PlaybackSpeed();
    const double wanted = speed;
    // Only a real change reaches the player: they differ by a millionth of the larger or more.
    if (std::fabs(rate - wanted) >= 1e-6 * std::max(std::fabs(rate), std::fabs(wanted))) {
        video->SetPlaybackSpeed(wanted);
    }
    // Comes after the rate change, so a held picture starts again at its new speed.
    if (held) {
        held = false;
        PlayVideo();
    }
}

void TrailPlayer::SetSpeed(float value) {
    speed = value;
    ApplySpeed();
}

void TrailPlayer::Pause() {
    if (state != PlayState::Playing) return;
    video->Pause();
    // Resume goes through StartPlaying, which works out the hold afresh.
    held = false;
    state = PlayState::Paused;
}

void TrailPlayer::Resume() {
    if (state == PlayState::Paused) StartPlaying();
}

void TrailPlayer::Replay() {
    if (state != PlayState::Finished) return;
    video->Seek(0);
    StartPlaying();
}

void TrailPlayer::OnError(const std::string& message) {
    AppLog::Add("Video error: " + message);
    error = message;
    // Failed is set before Stop, so an end event raised by stopping is ignored in OnEndReached.
    state = PlayState::Failed;
    video->Stop();
}

void TrailPlayer::OnEndReached() {
    // An end that arrives while nothing plays is a stale one: it would hide a load or an error.
    if (state == PlayState::Playing || state == PlayState::Paused) state = PlayState::Finished;
}

void TrailPlayer::SetTrailSound(bool value) {
    trailSound = value;
    ApplyTrailSound();
}

void TrailPlayer::ApplyTrailSound() {
    if (video->AudioTrackCount() > 0) video->SetAudioMute(0, !trailSound);
}

bool TrailPlayer::PastLoading() const { return state != PlayState::Idle && state != PlayState::Loading; }

double TrailPlayer::Time() const { return PastLoading() ? video->Time() : 0; }

double TrailPlayer::Length() const { return PastLoading() ? video->Length() : 0; }

void TrailPlayer::PlayVideo() {
    if (inBackground) {
        resumeOnFocus = true;
        return;
    }
    video->Play();
}

void TrailPlayer::OnPause(bool paused) {
    if (paused) {
        inBackground = true;
        // Also noted for a held video; the return branch checks held again, since the speed may
        // have changed meanwhile.
        resumeOnFocus = state == PlayState::Playing;
        if (resumeOnFocus) video->Pause();
        return;
    }
    inBackground = false;
    if (!resumeOnFocus) return;
    resumeOnFocus = false;
    if (state == PlayState::Playing && !held) video->Play();
}

void TrailPlayer::OnEngineAudioRestarted() {
    if (state == PlayState::Idle || state == PlayState::Loading) return;
    ApplyTrailSound();
    if (state == PlayState::Playing && !held) {
        // In the background PlayVideo leaves the second half of this pause and play to
        // OnPause(false).
        video->Pause();
        PlayVideo();
    }
}

}  // namespace cadro
