#pragma once

#include "platform/Component.h"

namespace cadro {

class BleSensors;

// Turns the sensor manager's readings into the ride's inputs: power, heart rate, cadence and the
// playback speed that follows from power. Main thread only.
class TrainerInput final : public platform::Component {
public:
    static constexpr int ReferencePower = 150;  // watts for the filmed speed
    static constexpr float MaxSpeed = 2.5f;

    // `sensors` must outlive the component.
    void Init(BleSensors* sensors);

    // Watts; 0 when the trainer's power is not live, never negative.
    int Power() const;
    // -1 when absent or stale.
    int HeartRate() const;
    float Cadence() const;
    // Power / ReferencePower, limited to 0..MaxSpeed.
    float PlaybackSpeed() const;

    static float SpeedFor(int watts);

private:
    BleSensors* sensors = nullptr;
};

}  // namespace cadro
