#include "app/CadroApp.h"

#include "app/AppLog.h"
#include "ride/TrailPlayer.h"
#include "sensors/BleSensors.h"
#include "trails/TrailCatalog.h"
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
    trails = &Object().AddComponent<TrailCatalog>();
    player = &Object().AddComponent<TrailPlayer>();
    sensors = &Object().AddComponent<BleSensors>();
}

void CadroApp::Update() { AppLog::Pump(); }

}  // namespace cadro
