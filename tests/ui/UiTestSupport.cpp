/*
 * Puts the real app on a stepped host for UI tests, with fakes in place of its devices and stores.
 * EnsureApplication makes the one QApplication that every widget needs, and a Shell then installs
 * the fakes, sets the comm port and stored login, and starts the app. The installed fakes and the
 * port variable are process-wide state, so a Shell's destructor removes them for the next test.
 * Logged and DialogButtons turn what the app logged and shows into plain values to compare.
 */
#include "UiTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLocale>
#include <QPushButton>
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "app/AppLog.h"
#include "app/SecureStore.h"
#include "platform/Host.h"
#include "sensors/BleNative.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace cadro::testing {

void EnsureApplication() {
    if (QCoreApplication::instance()) return;
    // Qt picks its platform plug-in while QApplication is constructed, so this must come first; a
    // value already in the environment wins.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("CADRO_RESOURCES_DIR")) {
        const char* source = std::getenv("CADRO_SOURCE_DIR");
        const std::filesystem::path root = source ? source : CADRO_TEST_SOURCE_DIR;
        setenv("CADRO_RESOURCES_DIR", (root / "resources").c_str(), 1);
    }
    // QApplication keeps references to argc and argv, so they must outlive this call.
    static int argc = 1;
    static char name[] = "cadro_ui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

RefusingPort::RefusingPort() : socket(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads
    // back which.
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no loopback port to refuse on");
    }
    port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (socket >= 0) ::close(socket);
}

platform::ServiceSet Shell::With() {
    // Runs while the members are initialized: engine and microphone are declared earlier, so their
    // addresses are valid here.
    platform::ServiceSet set = platform::Services::Current();
    set.audio = &engine;
    set.microphone = &microphone;
    return set;
}

Shell::Shell(Options options) {
    EnsureApplication();
    AppLog::pending().Clear();
    AudioChannels::Reset();
    platform::android::FSVoiceIO::Install(&plugin);
    SecureStore::Install(&secureStore);
    BleNative::Install(&ble);
    stepped.System().granted = {std::string(BleNative::FineLocation), std::string(BleNative::BluetoothScan),
                                std::string(BleNative::BluetoothConnect)};
    // The app gets the port through the environment, so it is set before EnsureInstance.
    const std::uint16_t port = options.commPort != 0 ? options.commPort : refusing.Port();
    setenv(CadroVoice::PortVariable, std::to_string(port).c_str(), 1);
    if (options.loggedIn) {
        // A login as an earlier run left it: the sealed token and the user.
        auto& settings = stepped.Settings();
        settings.SetInt(SecureStore::InitializedKey, 1);
        settings.SetString("secure_auth_token", account_test::FakeSecureStore::Sealed("tok-ann"));
        settings.SetInt("auth_user_id", 7);
        settings.SetString("auth_user_name", UserName);
        settings.SetString("auth_user_email", UserEmail);
        settings.SetString("auth_server", "localhost");
    }
    CadroApp::EnsureInstance();
    app = stepped.GetHost().FindComponent<CadroApp>();
    ui = app->Ui();
    if (!ui && options.ui) throw std::runtime_error("the app made no UI");
    // Tap clicks through the window's handle, which a widget normally has only once shown.
    if (ui) ui->Root().Widget()->show();
    stepped.Step();
}

Shell::~Shell() {
    // The app goes while the fakes and services it uses are still installed.
    if (platform::SceneObject* root = stepped.GetHost().Find(CadroApp::ObjectName)) stepped.GetHost().Destroy(*root);
    stepped.Step();
    // Widgets given to deleteLater wait for an event loop, so they are deleted here, before the
    // fakes go.
    DeleteRemoved();
    unsetenv(CadroVoice::PortVariable);
    BleNative::Install(nullptr);
    SecureStore::Install(nullptr);
    platform::android::FSVoiceIO::Install(nullptr);
}

bool Shell::StepUntil(const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    return stepped.StepUntil(done, 0, 10s, 1ms);
}

std::vector<std::string> Shell::Logged() {
    std::vector<std::string> lines;
    // "cadro: HH:MM:SS text"
    constexpr std::string_view Prefix = "cadro: 00:00:00 ";
    for (const std::string& line : stepped.Log().Infos()) {
        // Only the prefix's length of 16 counts: "cadro: 12:34:56 ready" gives "ready", and a bare
        // prefix gives an empty line.
        if (line.starts_with("cadro: ") && line.size() >= Prefix.size()) lines.push_back(line.substr(Prefix.size()));
    }
    return lines;
}

std::vector<std::pair<std::string, bool>> DialogButtons(const CadroUI& ui) {
    std::vector<std::pair<std::string, bool>> buttons;
    for (QPushButton* button : ui.Dialog().Widget()->findChildren<QPushButton*>()) {
        platform::ui::Button handle(button);
        // A failed expectation doesn't stop the loop, so the odd button is still listed.
        EXPECT_TRUE(handle.HasClass("btn") && handle.HasClass("dialog-btn"));
        buttons.emplace_back(handle.Text(), handle.HasClass("btn--red"));
    }
    return buttons;
}

}  // namespace cadro::testing
