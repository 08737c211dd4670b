#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Component.h"
#include "platform/Event.h"
#include "platform/Routine.h"

namespace cadro {

class CadroVoice;

// The rider's account on a server: logs in with email and password, keeps the bearer token
// sealed in the secure store so the login survives restarts, checks it at each start, logs out,
// and expires the login when the server rejects the token. Without a login the rider is a guest
// with a name of their own. Whatever the state, the current identity goes to the voice
// controller. One per app, on the root object, right after the voice controller; main thread only.
class CadroAccount final : public platform::Component {
public:
    // The secure-store key of the token.
    static constexpr std::string_view TokenKey = "auth_token";
    // The domain of a guest's identity on the communication server.
    static constexpr std::string_view GuestDomain = "cadro";

    // Settings keys of the stored login.
    static constexpr std::string_view UserIdKey = "auth_user_id";
    static constexpr std::string_view UserNameKey = "auth_user_name";
    static constexpr std::string_view EmailKey = "auth_user_email";
    static constexpr std::string_view ServerKey = "auth_server";

    // The authentication API's records; the members are the JSON keys, in their wire order.
    struct Device {
        std::string name;
        std::string platform;
        std::string app_version;
    };
    struct LoginRequest {
        std::string email;
        std::string password;
        Device device;
    };
    struct User {
        int id = 0;
        std::optional<std::string> name;
        std::optional<std::string> email;
    };
    struct Reply {
        std::string token;
        std::optional<User> user;
        std::string error;
        long long retry_after = 0;
    };

    // What the voice controller is handed: a user id (decimal) or the install id, a display
    // name, and the server's host or the guest domain.
    struct Identity {
        std::string id;
        std::string name;
        std::string domain;
        bool operator==(const Identity&) const = default;
    };

    // Null on success, else one sentence for the rider.
    using Done = std::function<void(const std::optional<std::string>& message)>;

    // Called once by the root right after creation. `voice` may be null (then the identity is
    // only kept here).
    void Init(CadroVoice* voice);

    bool IsLoggedIn() const { return token.has_value(); }
    // The stored login, read from the settings at each call.
    int UserId() const;
    std::string UserName() const;
    std::string Email() const;
    std::string Server() const;
    // A login request is under way.
    bool Busy() const { return busy; }
    // "Bearer " + token; nullopt when not logged in. Sent as the header Authorization.
    std::optional<std::string> AuthorizationHeader() const;
    std::string GuestName() const;
    // The selected server's sign-up page.
    std::string SignUpUrl() const;
    // The identity last handed to the voice controller.
    const Identity& CurrentIdentity() const { return identity; }

    // Logs in on the selected server; `done` is called once, unless a login is already under
    // way (then nothing happens at all).
    void Login(std::string_view email, std::string password, Done done);
    // Clears the login at once; the server is told in the background, its answer ignored.
    void Logout();
    // The server rejected the login: back to a guest, then SessionExpired.
    void Expire();
    // Trimmed; an empty name stands for the device's name.
    void SetGuestName(std::string_view name);

    // The login or the identity changed.
    platform::Event<> Changed;
    // The server rejected the stored login (raised after Changed).
    platform::Event<> SessionExpired;

    // The rider's message for a failed login; `connectionFailed` when no answer came at all,
    // `bothEntered` when the rider typed an email and a password.
    static std::string FailureMessage(bool connectionFailed, const std::optional<Reply>& reply,
                                      std::string_view server, bool bothEntered);
    // Reads a reply body; nullopt for an empty or malformed one.
    static std::optional<Reply> ParseReply(std::string_view body);
    static std::string ToJson(const LoginRequest& request);
    // "https://" + host + "/api/auth/" + name.
    static std::string ApiUrl(std::string_view host, std::string_view name);

protected:
    void Start() override;

private:
    platform::Routine CheckLogin(std::string tested);
    platform::Routine LoginRoutine(std::string server, std::string email, std::string password,
                                   Done done);
    platform::Routine LogoutRoutine(std::string server, std::string loggedOut);

    void StoreUser(const User& user);
    void ClearLocalLogin();
    void ApplyIdentity();
    Device ThisDevice() const;

    CadroVoice* voice = nullptr;
    std::optional<std::string> token;  // the current login's bearer token, in memory only
    bool busy = false;
    Identity identity;
};

}  // namespace cadro
