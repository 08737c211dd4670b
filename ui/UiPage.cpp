/*
 * Gives pages their shared access to the app's components and a few answers derived from the
 * connection state. The accessors dereference what the app returns at each call and check nothing,
 * so a page may use them only once that component exists.
 */
#include "ui/UiPage.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "CommClient/Member.h"
#include "app/CadroApp.h"
#include "comm/CadroComm.h"
#include "ui/CadroUI.h"
#include "voice/CadroVoice.h"

namespace cadro {

UiPage::UiPage(platform::ui::Element root, CadroUI& ui) : root(root), app(ui.App()), ui(ui) {}

CadroVoice& UiPage::Voice() const { return *app.Voice(); }
CadroAccount& UiPage::Account() const { return *app.Account(); }
// Needs the voice controller to have run Awake, which is where it gets its comm controller.
CadroComm& UiPage::Comm() const { return *app.Voice()->Comm(); }
TrailCatalog& UiPage::Trails() const { return *app.Trails(); }
TrailPlayer& UiPage::Player() const { return *app.Player(); }
RideSession& UiPage::Session() const { return *app.Session(); }
RideAudio& UiPage::RideAudio() const { return *app.RideAudio(); }
TrainerInput& UiPage::Trainer() const { return *app.Trainer(); }
BleSensors& UiPage::Sensors() const { return *app.Sensors(); }
MyMusic& UiPage::MyMusic() const { return *app.Music(); }

UiPage::Connection UiPage::ConnectionText(const CadroComm& comm) {
    // The order matters: connected is tested first, so an active client that is also connected
    // reads "Online".
    if (comm.IsConnected()) return {"Online", "status-dot--online"};
    if (comm.IsActive()) return {"Connecting...", "status-dot--connecting"};
    return {"Offline", ""};
}

bool UiPage::InGroup(const CadroComm& comm) { return comm.IsConnected() && !comm.CurrentGroupIs(LibCommClient::Lobby); }

std::string UiPage::ClassName() const {
    // Gives the class whose constructor is running, so a Find in a page's initializer list already
    // names that page and not UiPage.
    const char* mangled = typeid(*this).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && readable ? readable.get() : mangled;
    // "cadro::StartScreen" becomes "StartScreen"; a name without "::" is returned whole.
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace cadro
