#pragma once

#include <memory>

#include "platform/Component.h"
#include "platform/Event.h"
#include "ride/RideMode.h"

namespace cadro {

class BleSensors;
class CadroVoice;
class RideAudio;
class TrailEntry;
class TrailPlayer;
class TrainerInput;

// Runs one ride at a time, from the ride screen's Begin to its End: keeps the ride mode, claims
// the sensors when the mode needs them, starts the ride's music or joins the trail's group, and
// every frame sets the trail video's speed from the trainer's power. Main thread only.
class RideSession final : public platform::Component {
public:
    // The components a ride drives; all live as long as the session.
    struct Parts {
        BleSensors* sensors = nullptr;
        TrailPlayer* player = nullptr;
        RideAudio* audio = nullptr;
        TrainerInput* trainer = nullptr;
        CadroVoice* voice = nullptr;  // may be null: no group rides
    };

    // Once at start-up: takes the parts and the stored mode.
    void Init(const Parts& parts);

    void Begin(std::shared_ptr<const TrailEntry> trail);
    void End();

    void SetMode(RideMode mode);
    void ToggleSingleRider();
    void ToggleMultipleRiders();

    bool IsRiding() const { return isRiding; }
    RideMode Mode() const { return mode; }
    const std::shared_ptr<const TrailEntry>& Trail() const { return trail; }

    // Claims the sensors for a mode that uses them, else releases them.
    void UpdateSensors();

    // The speed the video follows in this frame's mode.
    float FrameSpeed() const;
    // While riding, gives the trail player this frame's speed; the per-frame step.
    void SteerVideo();

    // Raised after SetMode changed the mode, also outside a ride.
    platform::Event<> ModeChanged;
    // Raised at the end of Begin (riding, the trail set) and of End (no longer riding). A Begin
    // during a ride raises Ended first: followers see every ride, also two in one frame.
    platform::Event<> Began;
    platform::Event<> Ended;

protected:
    void Update() override;

private:
    void StartAudio();
    void EnterGroup();

    Parts parts;
    std::shared_ptr<const TrailEntry> trail;
    bool isRiding = false;
    RideMode mode = RideMode::Play;
};

}  // namespace cadro
