#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/UiPage.h"

namespace cadro {

// The screen without a login: the server, email and password, log in or go on as a guest, a link
// to the server's sign-up page, and one message line for progress and errors.
class StartScreen final : public UiPage {
public:
    // The email of the last login attempt.
    static constexpr std::string_view LastLoginEmailKey = "last_login_email";

    StartScreen(platform::ui::Element root, CadroUI& ui);

    // Shows the text in the message line; an empty text hides the line.
    void ShowMessage(std::string_view text);

    void OnShow() override;
    void OnHide() override;
    void Tick(float deltaTime) override;

private:
    void ChooseServer(const std::string& host);
    void ShowSignUpText();
    void LogIn();
    void ShowIdle(bool idle);

    platform::ui::DropDown server;
    platform::ui::TextField email;
    platform::ui::TextField password;
    platform::ui::Label message;
    platform::ui::Button login;
    platform::ui::Button guest;
    platform::ui::Button signUp;
    // Goes with the screen: a login that finishes later must not reach it.
    std::shared_ptr<StartScreen*> self;
};

}  // namespace cadro
