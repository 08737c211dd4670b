#pragma once

// What the UI tests share: a widget application on Qt's offscreen platform with the source tree's
// resources, and the real app with its UI on a stepped host over the platform's fakes.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/SteppedHost.h"
#include "platform/ui/Element.h"
#include "platform/ui/Input.h"
#include "platform/ui/testing/FakeInput.h"
#include "ui/CadroUI.h"
#include "voice/FakeVoicePlugin.h"
#include "account/FakeSecureStore.h"
#include "app/CadroApp.h"
#include "comm/CadroComm.h"
#include "voice/CadroVoice.h"
#include "platform/testing/FakeAudioEngine.h"
#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/FakeMicrophone.h"

namespace cadro {
class CadroAccount;
}  // namespace cadro

namespace cadro::testing {

// Made once per test binary, before the first test.
void EnsureApplication();

// Deletes what the UI took out of its tree (removed rows, closed dialogs).
// The texts of the buttons of the open dialog, in order, with their red flag; each must be a
// dialog button.
std::vector<std::pair<std::string, bool>> DialogButtons(const CadroUI& ui);

inline void DeleteRemoved() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A left click in the middle of the element, delivered to its window at that position as a
// rider's click is: a button that a dialog covers or another widget hides gets nothing.
inline void Tap(const platform::ui::Element& element) {
    QWidget* widget = element.Widget();
    QWidget* window = widget->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      widget->mapTo(window, widget->rect().center()));
}

// A TCP port on loopback that refuses every connection (bound, never listening), for as long as
// the object lives: the comm controller's connects fail at once and it keeps retrying.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t Port() const { return port; }

private:
    int socket = -1;
    std::uint16_t port = 0;
};

// The real app, its components and its whole UI over the real documents and theme, on a stepped
// host with the platform's fakes: scripted web requests, fake audio, microphone, voice plug-in and
// secure store, a scripted Bluetooth plug-in with every permission granted. The comm controller connects to `commPort` (by default a port that refuses). The
// panel is a window of its own, shown offscreen, so that layouts and taps work as on the screen.
class Shell {
public:
    struct Options {
        bool loggedIn = false;
        std::uint16_t commPort = 0;  // 0: a refusing port
        bool ui = true;              // false: the app may start without its UI
    };
    explicit Shell(bool loggedIn = false) : Shell(Options{.loggedIn = loggedIn}) {}
    explicit Shell(Options options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void Step(double seconds = 1.0 / 60) { stepped.Step(seconds); }
    // Real-time frames (the clock still) until `done` holds; false after 10 s. For the network.
    bool StepUntil(const std::function<bool()>& done);
    platform::testing::FakeScreen& Screen() { return stepped.Screen(); }
    // The app's log lines since the test began, without their time stamps.
    std::vector<std::string> Logged();

    CadroApp& App() const { return *app; }
    CadroAccount& Account() const { return *app->Account(); }
    CadroVoice& Voice() const { return *app->Voice(); }
    CadroComm& Comm() const { return *app->Voice()->Comm(); }
    // The stored login that a logged-in shell starts with.
    static constexpr const char* UserName = "Ann";
    static constexpr const char* UserEmail = "ann@example.org";

    // The fakes outlive the host: its components use them while it is destroyed.
    FakeVoicePlugin plugin;
    platform::testing::FakeAudioEngine engine;
    platform::testing::FakeMicrophone microphone;
    account_test::FakeSecureStore secureStore;
    platform::testing::FakeCadroBle ble;
    RefusingPort refusing;
    platform::testing::SteppedHost stepped;
    platform::ui::testing::FakeInput input;
    platform::ui::ScopedToolkit toolkit{{.window = nullptr, .input = &input}};
    CadroUI* ui = nullptr;

private:
    platform::ServiceSet With();
    platform::ScopedServices services{With()};
    CadroApp* app = nullptr;
};

}  // namespace cadro::testing
