/*
 * Switches a ride on and off with one flag, and between Begin and End swaps what the ride holds as
 * the mode changes: the sensor claim, the music or the voice group. The claim is made under this
 * object's own address, so Want and Release must both be passed the same pointer. The stored mode
 * is read again at the start of each ride, and the frame step passes the current speed to the
 * trail player.
 */
#include "ride/RideSession.h"

#include <string>

#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/Services.h"
#include "platform/SettingsStore.h"
#include "ride/RideAudio.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleSensors.h"
#include "trails/TrailEntry.h"
#include "voice/CadroVoice.h"

namespace cadro {

void RideSession::Init(const Parts& value) {
    parts = value;
    mode = RideModeFrom(CadroPrefs::RideMode());
}

void RideSession::Begin(std::shared_ptr<const TrailEntry> ridden) {
    // A second Begin without an End is a new ride: the old one lets go of what it held first.
    End();
    trail = std::move(ridden);
    isRiding = true;
    mode = RideModeFrom(CadroPrefs::RideMode());
    UpdateSensors();
    if (mode == RideMode::MultipleRiders) {
        EnterGroup();
    } else {
        StartAudio();
    }
    Began.Raise();
}

void RideSession::End() {
    if (!isRiding) return;
    // Cleared before the teardown, so an End that arrives during it returns at once.
    isRiding = false;
    if (parts.sensors) parts.sensors->Release(this);
    if (parts.audio) parts.audio->Stop();
    if (parts.voice) parts.voice->LeaveGroup();
    trail.reset();
    platform::Services::GetSettings().Save();
    Ended.Raise();
}

void RideSession::UpdateSensors() {
    if (!parts.sensors) return;
    if (mode != RideMode::Play) {
        // Claims without scanning, so the sensors connect what is already paired; repeating the
        // call replaces the earlier claim.
        parts.sensors->Want(this, false);
    } else {
        parts.sensors->Release(this);
    }
}

void RideSession::SetMode(RideMode value) {
    if (value == mode) return;
    const RideMode old = mode;
    mode = value;
    CadroPrefs::SetRideMode(static_cast<int>(mode));
    AppLog::Add("Ride mode: " + std::string(RideModeName(mode)));
    if (isRiding) {
        UpdateSensors();
        // A switch between Play and SingleRider takes neither branch, so the music carries on
        // untouched.
        if (mode == RideMode::MultipleRiders && old != RideMode::MultipleRiders) {
            if (parts.audio) parts.audio->Stop();
            EnterGroup();
        } else if (old == RideMode::MultipleRiders && mode != RideMode::MultipleRiders) {
            if (parts.voice) parts.voice->LeaveGroup();
            StartAudio();
        }
    }
    ModeChanged.Raise();
}

void RideSession::ToggleSingleRider() {
    SetMode(mode == RideMode::SingleRider ? RideMode::Play : RideMode::SingleRider);
}

void RideSession::ToggleMultipleRiders() {
    SetMode(mode == RideMode::MultipleRiders ? RideMode::Play : RideMode::MultipleRiders);
}

float RideSession::FrameSpeed() const {
    if (mode == RideMode::Play) return 1.0f;
    // With no trainer the speed is 0, which is under the player's MinSpeed, so the picture holds.
    return parts.trainer ? TrainerInput::SpeedFor(parts.trainer->Power()) : 0.0f;
}

void RideSession::Update() { SteerVideo(); }

void RideSession::SteerVideo() {
    if (!isRiding || !parts.player) return;
    // The setter applies the speed at once.
    parts.player->SetSpeed(FrameSpeed());
}

void RideSession::StartAudio() {
    if (!parts.audio) return;
    parts.audio->SetIsActive(true);
    parts.audio->Apply();
}

void RideSession::EnterGroup() {
    // Reads the stored trail, so Begin must set it before calling this.
    if (parts.voice && trail) parts.voice->EnterTrail(*trail);
}

}  // namespace cadro
