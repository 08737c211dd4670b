/*
 * Answers the UI's questions and commands by passing them on to the account, the voice controller
 * and that controller's comm object, so the pages reach all three through one interface. It keeps
 * only pointers and references to them, so they must exist before construction and outlive this
 * object.
 */
#include "ui/AppBackend.h"

#include <QDesktopServices>
#include <QUrl>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "comm/CadroComm.h"
#include "voice/CadroVoice.h"

namespace cadro {

// `comm` is reached through `voice`, so `voice` must stay declared before it in the class: members
// are initialized in declaration order.
AppBackend::AppBackend(CadroApp* app, const AppParts& parts)
    : app(app), parts(parts), voice(*parts.voice), account(*parts.account), comm(*voice.Comm()) {}

bool AppBackend::IsLoggedIn() const { return account.IsLoggedIn(); }
bool AppBackend::LoginBusy() const { return account.Busy(); }
std::string AppBackend::AccountEmail() const { return account.Email(); }
std::string AppBackend::SignUpUrl() const { return account.SignUpUrl(); }

void AppBackend::Login(std::string_view email, std::string password, LoginDone done) {
    account.Login(email, std::move(password), std::move(done));
}

platform::Event<>& AppBackend::SessionExpired() { return account.SessionExpired; }

void AppBackend::Connect() { voice.Connect(); }
void AppBackend::Disconnect() { voice.Disconnect(); }
std::string AppBackend::VoiceUserName() const { return voice.UserName(); }
platform::Event<>& AppBackend::VoiceChanged() { return voice.Changed; }

bool AppBackend::CommActive() const { return comm.IsActive(); }
bool AppBackend::CommConnected() const { return comm.IsConnected(); }
std::string AppBackend::CurrentGroup() const { return comm.CurrentGroup(); }
std::int32_t AppBackend::SelfId() const { return comm.SelfId(); }
const LibCommClient::MemberMap& AppBackend::Members() const { return comm.Members(); }
const nlohmann::json& AppBackend::OwnInfo() const { return comm.Info(); }

void AppBackend::OpenUrl(const std::string& url) {
    // A refusal by the desktop is only logged; the caller gets no result.
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) {
        AppLog::Add("Cannot open the browser for " + url);
    }
}

}  // namespace cadro
