/*
 * Drives the start and main screens through a Shell, which holds the UI, an input source and a
 * backend that records calls and lets a test supply the answers. Each test gets a Shell of its own
 * from its fixture, acts by tapping or by setting backend fields, then reads the widgets and the
 * records. Taps take effect at once, while back presses and changed backend fields need a
 * shell.Step() before they show. CadroPrefs and AppLog are reached through static calls rather
 * than the Shell, so a test that reads the log clears it first.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QLineEdit>
#include <QTest>

#include "UiTestSupport.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "ui/MainScreen.h"
#include "ui/StartScreen.h"

namespace {

using namespace platform::ui;
using cadro::AppLog;
using cadro::CadroPrefs;
using cadro::MainScreen;
using cadro::StartScreen;
using cadro::testing::Shell;
using cadro::testing::Tap;

// The start screen with its elements at hand.
class UiStartScreen : public ::testing::Test {
protected:
    StartScreen& screen() { return shell.ui->Start(); }
    // Must stay above the handles: members are initialised in declaration order, and the
    // initialisers below go through shell.ui.
    Shell shell;
    // Looked up once per test and used across screen switches, which works because the start
    // screen keeps its widgets while it is hidden.
    DropDown server = screen().Find<DropDown>("server");
    TextField email = screen().Find<TextField>("email");
    TextField password = screen().Find<TextField>("password");
    Label message = screen().Find<Label>("message");
    Button login = screen().Find<Button>("login");
    Button guest = screen().Find<Button>("guest");
    Button signUp = screen().Find<Button>("signup");
};

TEST_F(UiStartScreen, FieldsAreSetUpAndTheMessageLineStartsHidden) {
    EXPECT_EQ(email.Widget()->placeholderText(), "Email");
    // Tests the one flag, so further input hints may be set beside it.
    EXPECT_TRUE(email.Widget()->inputMethodHints() & Qt::ImhEmailCharactersOnly);
    EXPECT_EQ(password.Widget()->placeholderText(), "Password");
    EXPECT_EQ(password.Widget()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(message.IsHidden());
    EXPECT_EQ(server.Value(), CadroPrefs::ServerHost());
    EXPECT_EQ(signUp.Text(), "No account yet? Sign up at " + CadroPrefs::ServerHost());
    Tap(signUp);
    // Comparing the whole vector also proves that one tap opens exactly one address.
    EXPECT_EQ(shell.backend.openedUrls, std::vector<std::string>{"https://signup.example/"});
}

TEST_F(UiStartScreen, AnEmailOfBlanksOrNoPasswordSendsNothing) {
    // Each row leaves a single field unusable, so either one alone has to stop the login.
    const struct {
        const char* email;
        const char* password;
    } cases[] = {{" \t ", "secret"}, {"", "secret"}, {"rider@example.com", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        // Makes sure SetText replaces typed text. If the "x" survived in the second case, "x" with
        // "secret" would pass as filled in and a login would be sent.
        QTest::keyClicks(email.Widget(), "x");  // typed, then replaced
        email.SetText(c.email);
        password.SetText(c.password);
        Tap(login);
        EXPECT_EQ(message.Text(), "Enter your email and password.");
        EXPECT_FALSE(message.IsHidden());
    }
    // Checked after the loop, so a login sent by any of the three cases fails here.
    EXPECT_TRUE(shell.backend.logins.empty());
}

TEST_F(UiStartScreen, ALoginKeepsTheControlsOffWhileBusyAndShowsTheAnswer) {
    email.SetText("  rider@example.com ");
    password.SetText("pw");
    Tap(login);
    ASSERT_EQ(shell.backend.logins.size(), 1u);
    EXPECT_EQ(shell.backend.logins[0].email, "  rider@example.com ");  // the account trims
    EXPECT_EQ(shell.backend.logins[0].password, "pw");
    // The backend gets the email as typed, but the stored copy has its outer blanks removed.
    EXPECT_EQ(shell.stepped.Settings().GetString(StartScreen::LastLoginEmailKey), "rider@example.com");
    // The message is read before the step and the controls after it: the text is set within the
    // tap, while the disabled state is given a frame.
    EXPECT_EQ(message.Text(), "Logging in...");
    shell.Step();
    EXPECT_FALSE(login.Enabled());
    EXPECT_FALSE(guest.Enabled());
    EXPECT_FALSE(server.Enabled());

    // A text ends the login as failed with that answer; std::nullopt below ends it as a success.
    shell.backend.FinishLogin(std::string("Wrong email or password."));
    shell.Step();
    EXPECT_EQ(message.Text(), "Wrong email or password.");
    EXPECT_EQ(shell.ui->Current(), &screen());
    EXPECT_TRUE(login.Enabled() && guest.Enabled() && server.Enabled());

    // Taps again without refilling, so the failed attempt must have left both fields alone. An
    // emptied password would bring up the request to fill them in.
    Tap(login);
    shell.backend.FinishLogin(std::nullopt);
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
    // Hidden: no message, no password; the email stays for next time.
    EXPECT_TRUE(message.IsHidden());
    EXPECT_EQ(password.Text(), "");
    EXPECT_EQ(email.Text(), "  rider@example.com ");
}

TEST_F(UiStartScreen, TheEmailIsKeptAcrossVisitsAndFilledOnlyWhenEmpty) {
    // Stored after the start screen was first shown, so the field picks it up only on the next
    // visit.
    shell.stepped.Settings().SetString(StartScreen::LastLoginEmailKey, "last@example.com");
    Tap(guest);
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
    shell.ui->ShowStart();
    EXPECT_EQ(email.Text(), "last@example.com");
    email.SetText("typed@example.com");
    password.SetText("pw");
    // Leaving and returning is needed because showing the page that is already current does
    // nothing.
    shell.ui->ShowMain();
    shell.ui->ShowStart();
    EXPECT_EQ(email.Text(), "typed@example.com");
    EXPECT_EQ(password.Text(), "");
    // The account's email wins over the last attempt.
    email.SetText("");
    shell.backend.accountEmail = "account@example.com";
    shell.ui->ShowMain();
    shell.ui->ShowStart();
    EXPECT_EQ(email.Text(), "account@example.com");
}

TEST_F(UiStartScreen, ChangingTheServerChangesTheSignUpTextAtOnce) {
    const auto& hosts = CadroPrefs::ServerHosts();
    // Entries may repeat, and with the first two equal there is no other server to change to. The
    // list needs at least three entries, as hosts[2] is read below.
    if (hosts[1] == hosts[0]) GTEST_SKIP() << "this build lists one server";
    AppLog::pending().Clear();
    server.SetValue(hosts[1]);
    EXPECT_EQ(CadroPrefs::ServerHost(), hosts[1]);
    EXPECT_EQ(signUp.Text(), "No account yet? Sign up at " + hosts[1]);
    std::vector<std::string> lines;
    AppLog::pending().DequeueAll(lines);
    ASSERT_FALSE(lines.empty());
    // Compares the end only, which leaves room for a prefix on the line.
    EXPECT_TRUE(lines.back().ends_with("Server: " + hosts[1]));
    // Showing the screen sets the stored host without raising a change.
    CadroPrefs::SetServerHost(hosts[2]);
    shell.ui->ShowMain();
    shell.ui->ShowStart();
    EXPECT_EQ(server.Value(), hosts[2]);
    // The earlier DequeueAll took out the line of the real change, so anything found now was
    // logged by the two switches or the refresh of the drop-down.
    lines.clear();
    AppLog::pending().DequeueAll(lines);
    EXPECT_TRUE(lines.empty());
}

// Counts the times a tab's root is hidden: each OnHide/OnShow pair of a switch hides it once.
class HideCounter final : public QObject {
public:
    explicit HideCounter(QWidget* widget) { widget->installEventFilter(this); }
    int hides = 0;

protected:
    // Adds 1 for a hide event and 0 for others. Returning false passes the event on, so the
    // watched widget still behaves as usual.
    bool eventFilter(QObject*, QEvent* event) override {
        hides += event->type() == QEvent::Hide;
        return false;
    }
};

class UiMainScreen : public ::testing::Test {
protected:
    // Starts with a login, which makes the main screen the first one shown.
    UiMainScreen() : shell(true) {}
    MainScreen& screen() { return shell.ui->Main(); }
    Button tab(const char* name) { return screen().Find<Button>(name); }
    Shell shell;
};

TEST_F(UiMainScreen, TabsSwitchAndTheSelectedTabTappedAgainDoesNothing) {
    EXPECT_EQ(screen().Selected(), 0);
    const char* names[] = {"tab-home", "tab-devices", "tab-plus", "tab-audio", "tab-me"};
    // The names must follow the tab order and cover TabCount. Every round checks all tabs: at i =
    // 2 only "tab-plus" may be marked and only its page visible.
    for (int i = 0; i < MainScreen::TabCount; ++i) {
        SCOPED_TRACE(names[i]);
        Tap(tab(names[i]));
        EXPECT_EQ(screen().Selected(), i);
        for (int j = 0; j < MainScreen::TabCount; ++j) {
            EXPECT_EQ(tab(names[j]).HasClass("tab--selected"), i == j);
            EXPECT_EQ(screen().Tab(j).Root().IsHidden(), i != j);
            EXPECT_TRUE(screen().Tab(j).Root().HasClass("tab-page"));
        }
    }
    // The loop ended on tab 4. Counting hides is needed because a page hidden and shown again
    // would look the same afterwards.
    HideCounter counter(screen().Tab(4).Root().Widget());
    Tap(tab("tab-me"));
    EXPECT_EQ(counter.hides, 0);
    EXPECT_TRUE(tab("tab-me").HasClass("tab--selected"));
}

TEST_F(UiMainScreen, BackReturnsHomeAndOnHomeDoesNothing) {
    Tap(tab("tab-audio"));
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(screen().Selected(), 0);
    EXPECT_EQ(shell.ui->Current(), &screen());
    // Called directly to see the result: false means the screen had no use for the press.
    EXPECT_FALSE(screen().OnBack());
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(screen().Selected(), 0);
    EXPECT_EQ(shell.ui->Current(), &screen());
}

TEST_F(UiMainScreen, TheStatusStripShowsTheConnectionWithOneDotClassAtMost) {
    Element dot = screen().Find<Element>("status-dot");
    Label text = screen().Find<Label>("status-text");
    // Each row starts from the state the previous one left, so a class that is not removed fails
    // the next row. The fourth repeats the first to cover coming back from offline, and the last
    // shows that connected decides whatever active says.
    const struct {
        bool connected;
        bool active;
        const char* text;
        bool online;
        bool connecting;
    } cases[] = {
        {true, true, "Online", true, false},     {false, true, "Connecting...", false, true},
        {false, false, "Offline", false, false}, {true, true, "Online", true, false},
        {true, false, "Online", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        shell.backend.connected = c.connected;
        shell.backend.active = c.active;
        shell.Step();
        EXPECT_EQ(text.Text(), c.text);
        EXPECT_EQ(dot.HasClass("status-dot--online"), c.online);
        EXPECT_EQ(dot.HasClass("status-dot--connecting"), c.connecting);
    }
    shell.backend.userName = "Anna";
    shell.Step();
    EXPECT_EQ(screen().Find<Label>("user-name").Text(), "Anna");
}

TEST_F(UiMainScreen, ShowingItConnectsOnlyWhenTheCommControllerIsIdle) {
    // The one connect comes from the Shell opening on the main screen.
    EXPECT_EQ(shell.backend.connects, 1);
    shell.ui->ShowStart();        // disconnects
    // Set after ShowStart, because the disconnect there makes the backend idle.
    shell.backend.active = true;  // retrying on its own
    shell.ui->ShowMain();
    EXPECT_EQ(shell.backend.connects, 1);
    shell.ui->ShowStart();
    shell.ui->ShowMain();
    // The test never resets active itself; the second ShowStart does so by disconnecting, and
    // ShowMain then connects again.
    EXPECT_EQ(shell.backend.connects, 2);
}

}  // namespace
