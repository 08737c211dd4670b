#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Event.h"

namespace cadro {

// What My Music needs of the rider's account: the login, the server it is on, the header that
// authenticates a request, and a way to end a login the server no longer accepts. The app hands
// My Music the account itself (CadroAccountLink); tests hand it a scripted one. Main thread only.
class MusicAccount {
public:
    virtual ~MusicAccount() = default;
    virtual bool IsLoggedIn() const = 0;
    // The bare host the login was made on.
    virtual std::string Server() const = 0;
    virtual std::int64_t UserId() const = 0;
    // "Bearer " + the token; nullopt when logged out.
    virtual std::optional<std::string> AuthorizationHeader() const = 0;
    // The server refused the login: log out and raise Changed.
    virtual void Expire() = 0;
    // The login or the identity changed.
    virtual platform::Event<>& Changed() = 0;
};

}  // namespace cadro
