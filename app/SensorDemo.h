#pragma once

#include "platform/Component.h"

namespace cadro {

class BleSensors;

// For a desktop run with the simulated sensors and no screen to pair them on: pairs the simulated
// trainer and heart-rate monitor when nothing is paired, keeps the sensors wanted, and logs the
// readings every few seconds.
class SensorDemo final : public platform::Component {
public:
    static constexpr double ReportSeconds = 5;

    explicit SensorDemo(BleSensors& sensors) : sensors(sensors) {}

protected:
    void Start() override;
    void Update() override;
    void OnDestroy() override;

private:
    BleSensors& sensors;
    double nextReport = 0;
};

}  // namespace cadro
