/*
 * Gives pages their shared way to the app's components and the helpers for connection state and
 * class name. The accessors hold no copies: each call goes through the UI to its current backend,
 * and a component that is absent comes back as null, so pages must check before use.
 */
#include "ui/UiPage.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "CommClient/Member.h"
#include "ui/CadroUI.h"
#include "ui/UiBackend.h"
#include "voice/CadroVoice.h"

namespace cadro {

UiPage::UiPage(platform::ui::Element root, CadroUI& ui) : root(root), ui(ui) {}

UiBackend& UiPage::Backend() const { return ui.Backend(); }

CadroApp* UiPage::App() const { return ui.Backend().App(); }
CadroVoice* UiPage::Voice() const { return Backend().Parts().voice; }
CadroAccount* UiPage::Account() const { return Backend().Parts().account; }
// The comm controller is reached through the voice controller, so it is null whenever that is
// null.
CadroComm* UiPage::Comm() const { return Voice() ? Voice()->Comm() : nullptr; }
TrailCatalog* UiPage::Trails() const { return Backend().Parts().trails; }
TrailPlayer* UiPage::Player() const { return Backend().Parts().player; }
RideSession* UiPage::Session() const { return Backend().Parts().session; }
RideAudio* UiPage::RideAudio() const { return Backend().Parts().rideAudio; }
TrainerInput* UiPage::Trainer() const { return Backend().Parts().trainer; }
BleSensors* UiPage::Sensors() const { return Backend().Parts().sensors; }
MyMusic* UiPage::MyMusic() const { return Backend().Parts().music; }

UiPage::Connection UiPage::ConnectionText(const UiBackend& comm) {
    // Connected is tested before active, so a controller that is both shows as "Online".
    if (comm.CommConnected()) return {"Online", "status-dot--online"};
    if (comm.CommActive()) return {"Connecting...", "status-dot--connecting"};
    return {"Offline", ""};
}

bool UiPage::InGroup(const UiBackend& comm) {
    return comm.CommConnected() && comm.CurrentGroup() != LibCommClient::Lobby;
}

// Yields the dynamic type without its namespace: "cadro::StartScreen" becomes "StartScreen". In a
// page's constructor, where Find uses it, typeid already gives that page's class and not UiPage.
std::string UiPage::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter; on failure the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && readable ? readable.get() : mangled;
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace cadro
