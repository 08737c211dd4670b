#pragma once

#include "ui/UiBackend.h"

namespace cadro {

class CadroAccount;
class CadroComm;
class CadroVoice;

// The UI's view of the running app: its account and voice controller, and its other components.
class AppBackend final : public UiBackend {
public:
    // `parts` must hold the voice controller and the account.
    AppBackend(CadroApp* app, const AppParts& parts);

    CadroApp* App() const override { return app; }
    const AppParts& Parts() const override { return parts; }
    bool IsLoggedIn() const override;
    bool LoginBusy() const override;
    std::string AccountEmail() const override;
    std::string SignUpUrl() const override;
    void Login(std::string_view email, std::string password, LoginDone done) override;
    platform::Event<>& SessionExpired() override;

    void Connect() override;
    void Disconnect() override;
    std::string VoiceUserName() const override;
    platform::Event<>& VoiceChanged() override;

    bool CommActive() const override;
    bool CommConnected() const override;
    std::string CurrentGroup() const override;
    std::int32_t SelfId() const override;
    const LibCommClient::MemberMap& Members() const override;
    const nlohmann::json& OwnInfo() const override;

    // Opens the URL in the desktop's browser.
    void OpenUrl(const std::string& url) override;

private:
    CadroApp* app;
    AppParts parts;
    CadroVoice& voice;
    CadroAccount& account;
    CadroComm& comm;
};

}  // namespace cadro
