/*
 * Drives the start screen and the main screen through simulated taps and checks what a rider would
 * then see. The usual path is to set up the web double or the settings, tap, let frames pass with
 * `Step`, and then read widgets, the current screen and the recorded requests. Checks made without
 * a `Step` in between pin down effects that must come within the call itself. Both fixtures build
 * a new `Shell` for each test, logged out for the start screen and logged in for the main screen.
 * One test connects to a running comm server instead of staying offline.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QLineEdit>
#include <QTest>

#include "UiTestSupport.h"
#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "comm/CadroComm.h"
#include "server/RunningCommServer.h"
#include "ui/MainScreen.h"
#include "ui/StartScreen.h"
#include "voice/CadroVoice.h"
#include "voice/LoopbackServer.h"

namespace {

using namespace platform::ui;
using cadro::AppLog;
using cadro::CadroAccount;
using cadro::CadroPrefs;
using cadro::MainScreen;
using cadro::StartScreen;
using cadro::testing::Shell;
using cadro::testing::Tap;

// Asks for the host on every call, so the stubbed address and the counted one follow the server
// chosen at that moment.
std::string LoginUrl() { return CadroAccount::ApiUrl(CadroPrefs::ServerHost(), "login.php"); }
constexpr const char* AnnLogin = R"({"token":"tok-ann","user":{"id":7,"name":"Ann","email":"ann@example.org"}})";

// The start screen with its elements at hand.
class UiStartScreen : public ::testing::Test {
protected:
    StartScreen& screen() { return shell.ui->Start(); }
    auto& web() { return shell.stepped.Web(); }
    // Must stay above the elements: members are initialised in declaration order, and each `Find`
    // below goes through `screen()`, which reads `shell`.
    Shell shell;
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
    EXPECT_TRUE(email.Widget()->inputMethodHints() & Qt::ImhEmailCharactersOnly);
    EXPECT_EQ(password.Widget()->placeholderText(), "Password");
    EXPECT_EQ(password.Widget()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(message.IsHidden());
    EXPECT_EQ(server.Value(), CadroPrefs::ServerHost());
    EXPECT_EQ(signUp.Text(), "No account yet? Sign up at " + CadroPrefs::ServerHost());
    Tap(signUp);
    // Comparing the whole list proves that one tap opened exactly one address.
    EXPECT_EQ(shell.stepped.Urls().opened, std::vector<std::string>{shell.Account().SignUpUrl()});
}

TEST_F(UiStartScreen, AnEmailOfBlanksOrNoPasswordSendsNothing) {
    const struct {
        const char* email;
        const char* password;
    } cases[] = {{" \t ", "secret"}, {"", "secret"}, {"rider@example.com", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        QTest::keyClicks(email.Widget(), "x");  // typed, then replaced
        email.SetText(c.email);
        password.SetText(c.password);
        Tap(login);
        EXPECT_EQ(message.Text(), "Enter your email and password.");
        EXPECT_FALSE(message.IsHidden());
    }
    // A request sent by mistake gets a frame to go out in before the count of zero is read.
    shell.Step();
    EXPECT_EQ(web().CountOf(LoginUrl()), 0u);
    EXPECT_FALSE(shell.Account().Busy());
}

TEST_F(UiStartScreen, ALoginKeepsTheControlsOffWhileBusyAndShowsTheAnswer) {
    web().Answer(LoginUrl(), {.status = 401, .body = R"({"error":"invalid_credentials"})"});
    // Holding the answer keeps the login in flight, so the busy state can be checked before the
    // result arrives.
    web().Hold(LoginUrl());
    // The blanks around the address matter: the stored setting must come out trimmed, while the
    // field must still hold them at the end of the test.
    email.SetText("  ann@example.org ");
    password.SetText("pw");
    Tap(login);
    shell.Step();
    const auto* sent = web().LastTo(LoginUrl());
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(sent->body.find("ann@example.org"), std::string::npos);
    EXPECT_EQ(shell.stepped.Settings().GetString(StartScreen::LastLoginEmailKey), "ann@example.org");
    EXPECT_EQ(message.Text(), "Logging in...");
    EXPECT_FALSE(login.Enabled());
    EXPECT_FALSE(guest.Enabled());
    EXPECT_FALSE(server.Enabled());

    web().Release(LoginUrl());
    shell.Step();
    shell.Step();
    EXPECT_EQ(message.Text(), "Wrong email or password.");
    EXPECT_EQ(shell.ui->Current(), &screen());
    EXPECT_TRUE(login.Enabled() && guest.Enabled() && server.Enabled());

    // The 401 is dropped before the 200 is set, so the second login cannot meet the first one's
    // answer.
    web().ClearAnswers();
    web().Respond(LoginUrl(), 200, AnnLogin);
    // Nothing is typed again, so this login also relies on the failed one leaving both fields
    // filled; an empty password would send nothing.
    Tap(login);
    shell.Step();
    shell.Step();
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
    EXPECT_TRUE(shell.Account().IsLoggedIn());
    // Hidden: no message, no password; the email stays for next time.
    EXPECT_TRUE(message.IsHidden());
    EXPECT_EQ(password.Text(), "");
    EXPECT_EQ(email.Text(), "  ann@example.org ");
}

// A tap on the guest button in the frame of the login tap finds it off: the screen stays, so a
// late error is shown where the rider sees it.
TEST_F(UiStartScreen, TheControlsGoOffInTheFrameOfTheLoginTap) {
    web().Hold(LoginUrl());
    web().Respond(LoginUrl(), 401, R"({"error":"invalid_credentials"})");
    email.SetText("ann@example.org");
    password.SetText("pw");
    Tap(login);
    Tap(guest);
    EXPECT_EQ(shell.ui->Current(), &screen());
    web().Release(LoginUrl());
    shell.Step();
    shell.Step();
    EXPECT_EQ(shell.ui->Current(), &screen());
    EXPECT_EQ(message.Text(), "Wrong email or password.");
}

TEST_F(UiStartScreen, TheEmailIsKeptAcrossVisitsAndFilledOnlyWhenEmpty) {
    // Written while the start screen is already up, so the address can only appear on a later
    // visit. That is why the guest tap leaves the screen first.
    shell.stepped.Settings().SetString(StartScreen::LastLoginEmailKey, "last@example.com");
    Tap(guest);
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
    shell.ui->ShowStart();
    EXPECT_EQ(email.Text(), "last@example.com");
    email.SetText("typed@example.com");
    password.SetText("pw");
    shell.ui->ShowMain();
    shell.ui->ShowStart();
    EXPECT_EQ(email.Text(), "typed@example.com");
    EXPECT_EQ(password.Text(), "");
}

// Needs its own logged-in shell, as the fixture starts logged out. The stored address differs from
// the account's, so the expected text can only come from the account.
TEST(UiStartScreenLoggedIn, TheAccountsEmailWinsOverTheLastAttempt) {
    Shell shell(true);
    shell.stepped.Settings().SetString(StartScreen::LastLoginEmailKey, "last@example.com");
    shell.ui->ShowStart();
    EXPECT_EQ(shell.ui->Start().Find<TextField>("email").Text(), Shell::UserEmail);
}

TEST_F(UiStartScreen, ChangingTheServerChangesTheSignUpTextAtOnce) {
    const auto& hosts = CadroPrefs::ServerHosts();
    // With two equal hosts, selecting the second would change nothing, and no log line could be
    // expected.
    if (hosts[1] == hosts[0]) GTEST_SKIP() << "this build lists one server";
    // Emptied first, so that the last line read below stems from the change of server.
    AppLog::pending().Clear();
    server.SetValue(hosts[1]);
    EXPECT_EQ(CadroPrefs::ServerHost(), hosts[1]);
    EXPECT_EQ(signUp.Text(), "No account yet? Sign up at " + hosts[1]);
    std::vector<std::string> lines;
    AppLog::pending().DequeueAll(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("Server: " + hosts[1]));
    // Showing the screen sets the stored host without raising a change.
    CadroPrefs::SetServerHost(hosts[2]);
    shell.ui->ShowMain();
    shell.ui->ShowStart();
    EXPECT_EQ(server.Value(), hosts[2]);
    lines.clear();
    // The earlier drain took the line of the real change. A "Server: " line found now would mean
    // that merely showing the screen had raised a change.
    AppLog::pending().DequeueAll(lines);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Server: "), std::string::npos) << line;
}

// Counts the times a tab's root is hidden: each OnHide/OnShow pair of a switch hides it once.
class HideCounter final : public QObject {
public:
    // Qt removes the filter when the counter is destroyed, so the counter may go before the widget
    // it watches.
    explicit HideCounter(QWidget* widget) { widget->installEventFilter(this); }
    int hides = 0;

protected:
    // Adds 1 for a hide event and 0 for others. Returning false passes the event on; true would
    // keep it from the widget and alter what is being tested.
    bool eventFilter(QObject*, QEvent* event) override {
        hides += event->type() == QEvent::Hide;
        return false;
    }
};

class UiMainScreen : public ::testing::Test {
protected:
    UiMainScreen() : shell(true) {}
    MainScreen& screen() { return shell.ui->Main(); }
    Button tab(const char* name) { return screen().Find<Button>(name); }
    Shell shell;
};

TEST_F(UiMainScreen, TabsSwitchAndTheSelectedTabTappedAgainDoesNothing) {
    EXPECT_EQ(screen().Selected(), 0);
    // Listed in tab index order. The loops index this array up to `TabCount`, so an added tab
    // needs its name here too.
    const char* names[] = {"tab-home", "tab-devices", "tab-plus", "tab-audio", "tab-me"};
    for (int i = 0; i < MainScreen::TabCount; ++i) {
        SCOPED_TRACE(names[i]);
        Tap(tab(names[i]));
        EXPECT_EQ(screen().Selected(), i);
        // Checks every tab after each tap, not just the new one: with i = 3, only "tab-audio" may
        // carry the selected class and only page 3 may be visible.
        for (int j = 0; j < MainScreen::TabCount; ++j) {
            EXPECT_EQ(tab(names[j]).HasClass("tab--selected"), i == j);
            EXPECT_EQ(screen().Tab(j).Root().IsHidden(), i != j);
            EXPECT_TRUE(screen().Tab(j).Root().HasClass("tab-page"));
        }
    }
    // The loop ended on tab 4, so "tab-me" is already selected. Attaching the counter only now
    // leaves out the hides caused by the loop.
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
    // Called directly because the return value does not show through a simulated press; false
    // means the page did not use it.
    EXPECT_FALSE(screen().OnBack());
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(screen().Selected(), 0);
    EXPECT_EQ(shell.ui->Current(), &screen());
}

struct StripState {
    std::string text;
    bool online;
    bool connecting;
    // Lets one `EXPECT_EQ` compare the text and both flags, so a dot left with both classes fails
    // even when the text is right.
    bool operator==(const StripState&) const = default;
};

StripState Strip(MainScreen& screen) {
    Element dot = screen.Find<Element>("status-dot");
    return {screen.Find<Label>("status-text").Text(), dot.HasClass("status-dot--online"),
            dot.HasClass("status-dot--connecting")};
}

// Against a real comm server: online once connected, connecting while it retries, offline after
// the start screen disconnected; the rider's name as the voice controller has it.
TEST(UiMainScreenStrip, ShowsTheConnectionWithOneDotClassAtMost) {
    // Declared before the shell because its port goes into the options, and so destroyed after it:
    // the server outlives the client's connection.
    cadro::server::testing::RunningCommServer server(cadro::testing::LoopbackServer());
    Shell shell(Shell::Options{.loggedIn = true, .commPort = server.Port()});
    MainScreen& screen = shell.ui->Main();
    ASSERT_TRUE(shell.StepUntil([&] { return shell.Comm().IsConnected(); }));
    // One more frame lets the strip take up the new connection state before it is read.
    shell.Step();
    EXPECT_EQ(Strip(screen), (StripState{"Online", true, false}));
    EXPECT_EQ(screen.Find<Label>("user-name").Text(), Shell::UserName);
    EXPECT_EQ(shell.Voice().UserName(), Shell::UserName);

    shell.ui->ShowStart();
    // Read without a step, so the disconnect has to happen within `ShowStart`.
    EXPECT_FALSE(shell.Comm().IsActive());
    shell.ui->ShowMain();
    shell.Step();
    EXPECT_TRUE(shell.Comm().IsActive());
}

TEST_F(UiMainScreen, ConnectingWhileTheCommControllerRetriesAndOfflineWhenIdle) {
    MainScreen& main = screen();
    shell.Step();
    // Active does not mean connected: here the controller is active while the strip still reads
    // "Connecting...".
    ASSERT_TRUE(shell.Comm().IsActive());
    EXPECT_EQ(Strip(main), (StripState{"Connecting...", false, true}));
    // Goes through the voice controller while the main screen stays up, so "Offline" is seen
    // without a change of screen.
    shell.Voice().Disconnect();
    shell.Step();
    EXPECT_EQ(Strip(main), (StripState{"Offline", false, false}));
}

// No frame passes between these calls, so both the connect and the disconnect must take effect
// within the screen change.
TEST_F(UiMainScreen, ShowingItConnectsAndTheStartScreenDisconnects) {
    EXPECT_TRUE(shell.Comm().IsActive());
    shell.ui->ShowStart();  // disconnects
    EXPECT_FALSE(shell.Comm().IsActive());
    shell.ui->ShowMain();
    EXPECT_TRUE(shell.Comm().IsActive());
}

}  // namespace
