/*
 * Binds the login form to the account and the stored preferences. The constructor wires the
 * handlers once; OnShow then refills the fields each time the page appears and OnHide clears what
 * must not linger. A login runs asynchronously: LogIn starts it, its callback reports an error or
 * opens the main view, and Tick keeps the controls in step with the account's busy state. The
 * callback can arrive after the screen is gone, so it reaches the screen through a weak handle.
 */
#include "ui/StartScreen.h"

#include <algorithm>
#include <vector>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/Services.h"
#include "platform/SettingsStore.h"
#include "platform/Text.h"
#include "ui/CadroUI.h"

namespace cadro {

using namespace platform::ui;

StartScreen::StartScreen(Element root, CadroUI& ui)
    : UiPage(root, ui),
      server(Find<DropDown>("server")),
      email(Find<TextField>("email")),
      password(Find<TextField>("password")),
      message(Find<Label>("message")),
      login(Find<Button>("login")),
      guest(Find<Button>("guest")),
      signUp(Find<Button>("signup")),
      self(std::make_shared<StartScreen*>(this)) {
    std::vector<std::string> hosts;
    for (const auto& host : CadroPrefs::ServerHosts()) {
        // A deployment with fewer hosts repeats the first: offer each once.
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    server.SetChoices(hosts);
    server.OnChange([this](const std::string& host) { ChooseServer(host); });
    email.SetPlaceholder("Email");
    email.SetEmailInput();
    password.SetPlaceholder("Password");
    password.SetMasked(true);
    login.OnTap([this] { LogIn(); });
    guest.OnTap([this] { Ui().ShowMain(); });
    signUp.OnTap([this] { Ui().OpenUrl(Account().SignUpUrl()); });
    ShowMessage("");
}

void StartScreen::ChooseServer(const std::string& host) {
    CadroPrefs::SetServerHost(host);
    AppLog::Add("Server: " + host);
    ShowSignUpText();
}

void StartScreen::ShowSignUpText() { SetText(signUp, "No account yet? Sign up at " + CadroPrefs::ServerHost()); }

void StartScreen::ShowMessage(std::string_view text) {
    SetText(message, text);
    SetVisible(message, !text.empty());
}

void StartScreen::OnShow() {
    // Going through the change handler here would store and log the same host again.
    server.SetValueWithoutNotify(CadroPrefs::ServerHost());
    ShowSignUpText();
    // An address still in the field is kept; otherwise the stored login's email comes first, then
    // that of the last attempt.
    if (email.Text().empty()) {
        std::string known = Account().Email();
        if (known.empty()) known = platform::Services::GetSettings().GetString(LastLoginEmailKey, "");
        SetText(email, known);
    }
    SetText(password, "");
}

void StartScreen::OnHide() {
    ShowMessage("");
    SetText(password, "");
}

void StartScreen::LogIn() {
    const std::string trimmed = platform::Text::Trim(email.Text());
    if (trimmed.empty() || password.Text().empty()) {
        ShowMessage("Enter your email and password.");
        return;
    }
    platform::SettingsStore& settings = platform::Services::GetSettings();
    // Saved before the answer is known, so an attempt that fails is remembered too.
    settings.SetString(LastLoginEmailKey, trimmed);
    settings.Save();
    ShowMessage("Logging in...");
    // The callback captures a weak handle because a shared copy would keep `self` alive and the
    // check would pass after the screen was destroyed.
    Account().Login(email.Text(), password.Text(),
                    [weak = std::weak_ptr<StartScreen*>(self)](const std::optional<std::string>& error) {
                        auto alive = weak.lock();
                        if (!alive) return;
                        StartScreen& screen = **alive;
                        if (error) {
                            screen.ShowMessage(*error);
                        } else {
                            screen.Ui().ShowMain();
                        }
                    });
    // At once, not at the next tick: a tap on "Continue as a guest" in this frame must find it off.
    ShowIdle(!Account().Busy());
}

void StartScreen::ShowIdle(bool idle) {
    login.SetEnabled(idle);
    server.SetEnabled(idle);
    guest.SetEnabled(idle);
}

// The login callback does not enable the controls; this poll does, on the first frame after the
// account stops being busy.
void StartScreen::Tick(float) { ShowIdle(!Account().Busy()); }

}  // namespace cadro
