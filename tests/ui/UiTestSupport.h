#pragma once

// What the UI tests share: a widget application on Qt's offscreen platform with the source tree's
// resources, a scripted backend in place of the account and voice controller, and the shell on a
// stepped host with a fake pointer.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/SteppedHost.h"
#include "platform/ui/Element.h"
#include "platform/ui/Input.h"
#include "platform/ui/testing/FakeInput.h"
#include "ui/CadroUI.h"
#include "ui/UiBackend.h"

namespace cadro::testing {

// Made once per test binary, before the first test.
void EnsureApplication();

// Deletes what the UI took out of its tree (removed rows, closed dialogs).
inline void DeleteRemoved() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A left click in the middle of the widget, through Qt's event delivery.
inline void Tap(const platform::ui::Element& element) {
    QTest::mouseClick(element.Widget(), Qt::LeftButton, Qt::NoModifier, element.Widget()->rect().center());
}

class FakeBackend final : public UiBackend {
public:
    CadroApp* App() const override { return nullptr; }
    const AppParts& Parts() const override { return parts; }

    bool IsLoggedIn() const override { return loggedIn; }
    bool LoginBusy() const override { return busy; }
    std::string AccountEmail() const override { return accountEmail; }
    std::string SignUpUrl() const override { return "https://signup.example/"; }
    void Login(std::string_view email, std::string password, LoginDone done) override {
        logins.push_back({std::string(email), password});
        busy = true;
        pendingLogin = std::move(done);
    }
    // Ends the login under way: null for success.
    void FinishLogin(const std::optional<std::string>& error) {
        busy = false;
        if (!error) loggedIn = true;
        auto done = std::move(pendingLogin);
        pendingLogin = nullptr;
        if (done) done(error);
    }
    platform::Event<>& SessionExpired() override { return expired; }

    void Connect() override {
        ++connects;
        active = true;
    }
    void Disconnect() override {
        ++disconnects;
        active = false;
        connected = false;
    }
    std::string VoiceUserName() const override { return userName; }
    platform::Event<>& VoiceChanged() override { return changed; }

    bool CommActive() const override { return active; }
    bool CommConnected() const override { return connected; }
    std::string CurrentGroup() const override { return group; }
    std::int32_t SelfId() const override { return selfId; }
    const LibCommClient::MemberMap& Members() const override { return members; }
    const nlohmann::json& OwnInfo() const override { return ownInfo; }

    void OpenUrl(const std::string& url) override { openedUrls.push_back(url); }

    void AddMember(std::int32_t id, std::string name, nlohmann::json info = nlohmann::json::object()) {
        auto member = std::make_shared<LibCommClient::Member>();
        member->TpId = id;
        member->UserName = std::move(name);
        member->Info = std::move(info);
        members[id] = member;
    }

    struct LoginCall {
        std::string email;
        std::string password;
    };
    bool loggedIn = false;
    bool busy = false;
    std::string accountEmail;
    std::vector<LoginCall> logins;
    LoginDone pendingLogin;
    platform::Event<> expired;
    int connects = 0;
    int disconnects = 0;
    bool active = false;
    bool connected = false;
    std::string userName = "Rider";
    std::string group = "-1";
    std::int32_t selfId = 0;
    LibCommClient::MemberMap members;
    nlohmann::json ownInfo = nlohmann::json::object();
    platform::Event<> changed;
    std::vector<std::string> openedUrls;
    AppParts parts;
};

// The whole UI over the real documents and theme, on a stepped host. The panel is a window of its
// own, shown offscreen, so that layouts and taps work as on the screen.
class Shell {
public:
    explicit Shell(bool loggedIn = false) {
        EnsureApplication();
        backend.loggedIn = loggedIn;
        ui = &stepped.GetHost().CreateObject("UI").AddComponent<CadroUI>();
        ui->Init(backend);
        ui->Root().Widget()->show();
        stepped.Step();
    }
    ~Shell() {
        stepped.GetHost().Destroy(*stepped.GetHost().Find("UI"));
        stepped.Step();
        DeleteRemoved();
    }
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void Step(double seconds = 1.0 / 60) { stepped.Step(seconds); }
    platform::testing::FakeScreen& Screen() { return stepped.Screen(); }

    platform::testing::SteppedHost stepped;
    platform::ui::testing::FakeInput input;
    platform::ui::ScopedToolkit toolkit{{.window = nullptr, .input = &input}};
    FakeBackend backend;
    CadroUI* ui = nullptr;
};

}  // namespace cadro::testing
