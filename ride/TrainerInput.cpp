/*
 * Derives the playback speed from the trainer's power; a missing or stale trainer counts as 0 W
 * and so as speed 0.
 */
#include "ride/TrainerInput.h"

#include <algorithm>

#include "sensors/BleSensors.h"

namespace cadro {

void TrainerInput::Init(BleSensors* value) { sensors = value; }

int TrainerInput::Power() const {
    if (!sensors || !sensors->TrainerLive()) return 0;
    return std::max(0, sensors->Power());
}

int TrainerInput::HeartRate() const { return sensors ? sensors->HeartRate() : -1; }

float TrainerInput::Cadence() const { return sensors ? sensors->Cadence() : -1.0f; }

float TrainerInput::PlaybackSpeed() const { return SpeedFor(Power()); }

float TrainerInput::SpeedFor(int watts) {
    // Example: 225 W gives 1.5; 450 W would give 3 and is cut to 2.5.
    return std::clamp(static_cast<float>(watts) / static_cast<float>(ReferencePower), 0.0f, MaxSpeed);
}

}  // namespace cadro
