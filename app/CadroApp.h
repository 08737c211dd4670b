#pragma once

#include "platform/Component.h"

namespace cadro {

class BleSensors;
class TrailCatalog;
class TrailPlayer;

// The root component: one per process, on the scene object "CadroApp", which survives scene
// changes. It creates the app's main components in a fixed order and writes the queued log lines
// out once per frame.
class CadroApp final : public platform::Component {
public:
    static constexpr const char* ObjectName = "CadroApp";
    static constexpr int TargetFrameRate = 60;

    // Run once by the platform after the first scene has loaded: makes the root unless one exists.
    static void EnsureInstance();

    // The main components, set once during start-up.
    TrailCatalog* Trails() const { return trails; }
    TrailPlayer* Player() const { return player; }
    BleSensors* Sensors() const { return sensors; }

protected:
    void Awake() override;
    void Update() override;

private:
    TrailCatalog* trails = nullptr;
    TrailPlayer* player = nullptr;
    BleSensors* sensors = nullptr;
};

}  // namespace cadro
