/*
 * Keeps a login in three places that change together: the bearer token in memory, its sealed copy
 * in SecureStore, and the user and server fields in the settings. Coroutines send the requests,
 * and those for login and the start-up check parse the answer into a Reply, then store, keep or
 * clear the login. After a change, ApplyIdentity rebuilds the identity from that state and hands
 * it to the voice controller before Changed is raised, so listeners see the new one. Init has to
 * run before Start, which checks the token that Init loaded.
 */
#include "account/CadroAccount.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "app/SecureStore.h"
#include "platform/Services.h"
#include "platform/SettingsStore.h"
#include "platform/Text.h"
#include "platform/android/System.h"
#include "platform/web/WebRequest.h"
#include "voice/CadroVoice.h"

#ifndef CADRO_VERSION
// Used when the build does not define a version; it goes to the server as the device's
// app_version.
#define CADRO_VERSION "0"
#endif

namespace cadro {

namespace {

platform::SettingsStore& Store() { return platform::Services::GetSettings(); }

// A reply is a few hundred bytes; anything near this is not one of ours.
constexpr std::uint64_t MaxReplyBytes = 64 * 1024;

// The hosts come from the settings: only https, and never a body larger than a reply.
std::shared_ptr<platform::WebRequest> Bounded(std::shared_ptr<platform::WebRequest> request) {
    request->RequireHttps().SetMaxBytes(MaxReplyBytes);
    return request;
}

// A key that is missing, null or of another type gives nullopt, so get is never asked for a string
// that is not there.
std::optional<std::string> OptionalText(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

long long Integer(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        // Server text: a value past the range must not reach the conversion.
        const double value = it->get<double>();
        // 2^63 is one past LLONG_MAX, hence >= here, while -2^63 is exactly LLONG_MIN and
        // converts, hence the plain < below. So 1e30 gives LLONG_MAX and 90.7 gives 90.
        if (value >= 0x1p63) return LLONG_MAX;
        if (value < -0x1p63) return LLONG_MIN;
        return static_cast<long long>(value);
    }
    return 0;
}

// "<code> <error>", the error being the reply's code or else the request's own text.
std::string Outcome(const platform::WebRequest& request, const std::optional<CadroAccount::Reply>& reply) {
    // A reply without an error code, or a body that is not JSON, falls back to the request's text.
    // A refused password reads "401 invalid_credentials" if the server answers with that code and
    // status.
    std::string error = reply && !reply->error.empty() ? reply->error : request.Error();
    return std::to_string(request.ResponseCode()) + " " + error;
}

}  // namespace

std::string CadroAccount::ApiUrl(std::string_view host, std::string_view name) {
    std::string url = "https://";
    url += host;
    url += "/api/auth/";
    url += name;
    return url;
}

std::optional<CadroAccount::Reply> CadroAccount::ParseReply(std::string_view body) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which is not
    // an object and so ends as nullopt on the next line.
    const auto json = nlohmann::json::parse(platform::Text::SkipByteOrderMark(body), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    Reply reply;
    reply.token = OptionalText(json, "token").value_or("");
    reply.error = OptionalText(json, "error").value_or("");
    reply.retry_after = Integer(json, "retry_after");
    if (auto user = json.find("user"); user != json.end() && user->is_object()) {
        User parsed;
        // Clamped while still a long long, so 4294967297 becomes INT32_MAX instead of wrapping to
        // 1. A missing id becomes 0 and a negative integer -1; the routines that use a reply
        // refuse both by requiring an id above 0.
        parsed.id = static_cast<int>(std::clamp<long long>(Integer(*user, "id"), -1, INT32_MAX));
        parsed.name = OptionalText(*user, "name");
        parsed.email = OptionalText(*user, "email");
        reply.user = std::move(parsed);
    }
    return reply;
}

std::string CadroAccount::ToJson(const LoginRequest& request) {
    // ordered_json writes members in the order they are assigned; the plain json type would sort
    // them by key.
    nlohmann::ordered_json device;
    device["name"] = request.device.name;
    device["platform"] = request.device.platform;
    device["app_version"] = request.device.app_version;
    nlohmann::ordered_json json;
    json["email"] = request.email;
    json["password"] = request.password;
    json["device"] = std::move(device);
    // Replace, not throw, on text that is not UTF-8: the server then says what is wrong.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CadroAccount::FailureMessage(bool connectionFailed, const std::optional<Reply>& reply,
                                         std::string_view server, bool bothEntered) {
    if (connectionFailed) {
        return "Can't reach " + std::string(server) + ". Check the connection and try again.";
    }
    const std::string error = reply ? reply->error : std::string();
    if (error == "invalid_credentials") return "Wrong email or password.";
    if (error == "too_many_attempts") {
        // Reading reply without a check is valid here: error can only be non-empty when there is a
        // reply.
        const long long seconds = std::max(0LL, reply->retry_after);
        // Rounds up to whole minutes, at least one: 61 seconds is 1 + 1 = 2, 120 is 2 + 0 = 2, and
        // 0 is raised to 1. Dividing before adding cannot overflow, even for the LLONG_MAX that
        // Integer may return.
        const long long minutes = std::max(1LL, seconds / 60 + (seconds % 60 != 0));
        return "Too many attempts. Try again in " + std::to_string(minutes) +
               (minutes == 1 ? " minute." : " minutes.");
    }
    if (error == "bad_request") {
        // With both typed, the server refused what was typed (a password past its length limit).
        return bothEntered ? "Wrong email or password." : "Enter your email and password.";
    }
    return "Server problem. Try again later.";
}

// Restores the login without asking its server; Start does that later. ClearIfFreshInstall
// precedes Open so that whatever it clears cannot be loaded as a login.
void CadroAccount::Init(CadroVoice* controller) {
    voice = controller;
    static constexpr std::array<std::string_view, 1> Keys = {TokenKey};
    SecureStore::ClearIfFreshInstall(Keys);
    auto stored = SecureStore::Open(TokenKey);
    token = std::move(stored.value);
    if (stored.state == SecureStore::Stored::State::Unreadable) {
        AppLog::Add("Login: the stored token can't be unsealed (" + stored.why + "); logged out");
        // Drops the user fields along with the sealed token, so the next start does not meet the
        // same unreadable value. The branch below deletes neither.
        ClearLocalLogin();
    } else if (stored.state == SecureStore::Stored::State::KeyUnreachable) {
        // Kept: the key may answer at the next start, and with it the login.
        AppLog::Add("Login: the stored token can't be unsealed in this run (" + stored.why +
                    "); a guest until it can");
    }
    if (token) {
        // Logins are stored only with an id above 0, so 0 means the token has no user to go with
        // it. ClearLocalLogin resets the token, which is why it is tested again below.
        if (UserId() <= 0) ClearLocalLogin();
        // Before any other component listens to the host: the app talks to the login's server.
        if (token) CadroPrefs::SetServerHost(Server());
    }
    ApplyIdentity();
}

void CadroAccount::Start() {
    if (token) StartRoutine(CheckLogin(*token));
}

int CadroAccount::UserId() const { return Store().GetInt(UserIdKey, 0); }
std::string CadroAccount::UserName() const { return Store().GetString(UserNameKey); }
std::string CadroAccount::Email() const { return Store().GetString(EmailKey); }
std::string CadroAccount::Server() const {
    return Store().GetString(ServerKey, CadroPrefs::ServerHosts()[0]);
}

std::optional<std::string> CadroAccount::AuthorizationHeader() const {
    if (!token) return std::nullopt;
    return "Bearer " + *token;
}

std::string CadroAccount::GuestName() const { return CadroPrefs::UserName(); }

std::string CadroAccount::SignUpUrl() const {
    return "https://" + CadroPrefs::ServerHost() + "/trails/user_register.html";
}

// Only a 200 with a usable user refreshes the stored name and email, and only a 401 ends the
// login. A lost connection, a 500 or an unreadable body is just logged, so starting offline keeps
// the rider logged in. The token is taken by value because it must outlive the wait and be
// compared with the member afterwards.
platform::Routine CadroAccount::CheckLogin(std::string tested) {
    auto request = Bounded(platform::WebRequest::Get(ApiUrl(Server(), "me.php")));
    request->SetHeader("Authorization", "Bearer " + tested);
    request->Send();
    co_await platform::UntilDone(*request);
    // A logout or another login while waiting: this answer is about a login that is gone.
    if (token != tested) co_return;
    const auto reply = ParseReply(request->Text());
    if (request->ResponseCode() == 200 && reply && reply->user && reply->user->id > 0) {
        StoreUser(*reply->user);
        ApplyIdentity();
        Changed.Raise();
    } else if (request->ResponseCode() == 401) {
        Expire();
    } else {
        AppLog::Add("Login check: " + Outcome(*request, reply));
    }
}

void CadroAccount::Login(std::string_view email, std::string password, Done done) {
    if (busy) return;
    // The selected host is copied now, so changing the selection during the request does not alter
    // which server the login is recorded for.
    StartRoutine(LoginRoutine(CadroPrefs::ServerHost(), platform::Text::Trim(email), std::move(password),
                              std::move(done)));
}

CadroAccount::Device CadroAccount::ThisDevice() const {
    return Device{platform::Services::GetSystem().DeviceName(), "editor", CADRO_VERSION};
}

platform::Routine CadroAccount::LoginRoutine(std::string server, std::string email, std::string password,
                                             Done done) {
    busy = true;
    // Busy must fall back even when the routine is stopped while it waits, but not later: `done`
    // may already have started the next login.
    struct BusyReset {
        bool& flag;
        bool armed = true;
        ~BusyReset() {
            if (armed) flag = false;
        }
    } reset{busy};

    const LoginRequest login{std::move(email), std::move(password), ThisDevice()};
    auto request =
        Bounded(platform::WebRequest::Post(ApiUrl(server, "login.php"), ToJson(login), "application/json"));
    request->Send();
    co_await platform::UntilDone(*request);
    busy = false;
    reset.armed = false;

    const auto reply = ParseReply(request->Text());
    // A 200 without a token or a valid user is treated as a failure; with no error code in it, the
    // rider gets the general server message.
    if (request->ResponseCode() == 200 && reply && !reply->token.empty() && reply->user &&
        reply->user->id > 0) {
        token = reply->token;
        if (!SecureStore::Set(TokenKey, *token)) {
            // An older login's token would otherwise be paired with this user at the next start.
            SecureStore::Delete(TokenKey);
            AppLog::Add("Login: the token couldn't be stored securely; logged in for this run only");
        }
        StoreUser(*reply->user);
        // StoreUser does not write the server. It must be stored before ApplyIdentity, which reads
        // it back as the identity's domain.
        Store().SetString(ServerKey, server);
        Store().Save();
        AppLog::Add("Logged in on " + server + " as " + reply->user->name.value_or("") + " (#" +
                    std::to_string(reply->user->id) + ")");
        ApplyIdentity();
        Changed.Raise();
        if (done) done(std::nullopt);
        co_return;
    }
    // Any response code proves that the server was reached, so a transfer that broke off after the
    // status is not reported as a connection problem.
    const bool unreachable =
        request->GetResult() == platform::WebResult::ConnectionError && request->ResponseCode() == 0;
    // Login trimmed the email, so one of only spaces counts as not entered; the password is taken
    // exactly as typed.
    const bool bothEntered = !login.email.empty() && !login.password.empty();
    const std::string message = FailureMessage(unreachable, reply, server, bothEntered);
    AppLog::Add("Login failed: " + Outcome(*request, reply));
    if (done) done(message);
}

platform::Routine CadroAccount::LogoutRoutine(std::string server, std::string loggedOut) {
    auto request = Bounded(platform::WebRequest::Create(platform::WebMethod::Post, ApiUrl(server, "logout.php")));
    request->SetHeader("Authorization", "Bearer " + loggedOut);
    request->Send();
    co_await platform::UntilDone(*request);
}

void CadroAccount::Logout() {
    if (!token) return;
    // Started before the clearing below, with its own copies of the server and token, because
    // ClearLocalLogin erases both.
    StartRoutine(LogoutRoutine(Server(), *token));
    ClearLocalLogin();
    AppLog::Add("Logged out");
    ApplyIdentity();
    Changed.Raise();
}

void CadroAccount::Expire() {
    // A second call finds no token and stops here, so SessionExpired is raised once for each lost
    // login.
    if (!token) return;
    AppLog::Add("Login expired");
    ClearLocalLogin();
    ApplyIdentity();
    Changed.Raise();
    SessionExpired.Raise();
}

void CadroAccount::SetGuestName(std::string_view name) {
    std::string trimmed = platform::Text::Trim(name);
    if (trimmed.empty()) trimmed = platform::Services::GetSystem().DeviceName();
    CadroPrefs::SetUserName(trimmed);
    // While logged in this still yields the account's name; the new guest name takes effect after
    // a logout.
    ApplyIdentity();
    Changed.Raise();
}

// An absent name or email is stored as empty text, so nothing of an earlier user remains.
void CadroAccount::StoreUser(const User& user) {
    Store().SetInt(UserIdKey, user.id);
    Store().SetString(UserNameKey, user.name.value_or(""));
    Store().SetString(EmailKey, user.email.value_or(""));
    Store().Save();
}

void CadroAccount::ClearLocalLogin() {
    token.reset();
    SecureStore::Delete(TokenKey);
    for (std::string_view key : {UserIdKey, UserNameKey, EmailKey, ServerKey}) Store().DeleteKey(key);
    Store().Save();
}

// The token alone decides: user 42 gets the id "42", the account's name and the login's server, a
// guest the install id, guest name and guest domain. The logged-in values come from the settings,
// so callers must store or clear those first.
void CadroAccount::ApplyIdentity() {
    if (token) {
        identity = Identity{std::to_string(UserId()), UserName(), Server()};
    } else {
        identity = Identity{CadroPrefs::InstallId(), GuestName(), std::string(GuestDomain)};
    }
    if (voice) voice->SetIdentity(identity.id, identity.name, identity.domain);
}

}  // namespace cadro
