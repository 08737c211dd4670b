#pragma once

#include "platform/Component.h"

namespace cadro {

class BleSensors;
class CadroAccount;
class CadroUI;
class CadroVoice;
class MyMusic;
class RideAudio;
class RideRecorder;
class RideSession;
class TrailCatalog;
class TrailPlayer;
class TrainerInput;

// The root component: one per process, on the scene object "CadroApp", which survives scene
// changes. It creates the app's main components in a fixed order and writes the queued log lines
// out once per frame.
class CadroApp final : public platform::Component {
public:
    static constexpr const char* ObjectName = "CadroApp";
    static constexpr int TargetFrameRate = 60;

    // Run once by the platform after the first scene has loaded: makes the root unless one exists.
    static void EnsureInstance();
    // No user interface (automation: `--headless`). Set before EnsureInstance.
    static void SetHeadless(bool value) { headless = value; }

    // The main components, set once during start-up.
    CadroVoice* Voice() const { return voice; }
    CadroAccount* Account() const { return account; }
    TrailCatalog* Trails() const { return trails; }
    TrailPlayer* Player() const { return player; }
    cadro::RideAudio* RideAudio() const { return rideAudio; }
    BleSensors* Sensors() const { return sensors; }
    TrainerInput* Trainer() const { return trainer; }
    RideSession* Session() const { return session; }
    RideRecorder* Recorder() const { return recorder; }
    MyMusic* Music() const { return music; }
    // Null when headless, without a widget application, or when the UI could not be built.
    CadroUI* Ui() const { return ui; }

protected:
    void Awake() override;
    void Update() override;

private:
    void StartUi();

    CadroVoice* voice = nullptr;
    CadroAccount* account = nullptr;
    TrailCatalog* trails = nullptr;
    TrailPlayer* player = nullptr;
    cadro::RideAudio* rideAudio = nullptr;
    BleSensors* sensors = nullptr;
    TrainerInput* trainer = nullptr;
    RideSession* session = nullptr;
    RideRecorder* recorder = nullptr;
    MyMusic* music = nullptr;
    CadroUI* ui = nullptr;
    static inline bool headless = false;
};

}  // namespace cadro
