/*
 * Builds the app on one scene object and wires it by passing components made earlier to the Init
 * of later ones. Creation order is therefore dependency order, from the voice controller to the
 * UI. After start-up the only work done here per frame is writing out the queued log lines.
 */
#include "app/CadroApp.h"

#include <exception>
#include <string>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "music/MyMusic.h"
#include "ride/RideAudio.h"
#include "ride/RideRecorder.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleSensors.h"
#include "trails/TrailCatalog.h"
#include "ui/CadroUI.h"
#include "voice/CadroVoice.h"
#include "platform/Host.h"
#include "platform/Screen.h"
#include "platform/Services.h"

namespace cadro {

void CadroApp::EnsureInstance() {
    platform::Host& host = platform::Services::GetHost();
    if (host.FindComponent<CadroApp>()) return;
    host.CreateObject(ObjectName).AddComponent<CadroApp>();
}

void CadroApp::Awake() {
    Object().SetSurvivesSceneChange(true);
    platform::Screen& screen = platform::Services::GetScreen();
    screen.SetTargetFrameRate(TargetFrameRate);
    screen.SetSleepTimeout(platform::Screen::NeverSleep);
    voice = &Object().AddComponent<CadroVoice>();
    account = &Object().AddComponent<CadroAccount>();
    account->Init(voice);
    trails = &Object().AddComponent<TrailCatalog>();
    player = &Object().AddComponent<TrailPlayer>();
    // Subscribed only once player is set, because the handler uses it without a null check.
    voice->EngineAudioRestarted.Subscribe([this] { player->OnEngineAudioRestarted(); });
    rideAudio = &Object().AddComponent<cadro::RideAudio>();
    rideAudio->Init(voice);
    sensors = &Object().AddComponent<BleSensors>();
    trainer = &Object().AddComponent<TrainerInput>();
    trainer->Init(sensors);
    session = &Object().AddComponent<RideSession>();
    // These pointers are copied out of the members as they stand, so a component created further
    // down would be passed as null.
    session->Init({sensors, player, rideAudio, trainer, voice});
    recorder = &Object().AddComponent<RideRecorder>();
    recorder->Init({session, trainer, sensors, player});
    // Last of the components: its handler of the account's Changed runs after the account's own.
    music = &Object().AddComponent<MyMusic>();
    music->Init(*account);
    // Keep this last: the UI reads the stored login and every component above.
    StartUi();
}

void CadroApp::StartUi() {
    if (headless || !CadroUI::CanRun()) return;
    ui = &Object().AddComponent<CadroUI>();
    try {
        ui->Init(*this);
    } catch (const std::exception& error) {
        // A missing layout document: the app runs on without its UI.
        AppLog::Add(std::string("UI not started: ") + error.what());
        // Ui() then returns null just as in a headless run, so callers need only one check.
        ui = nullptr;
    }
}

void CadroApp::Update() { AppLog::Pump(); }

}  // namespace cadro
