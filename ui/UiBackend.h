#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CommClient/Member.h"
#include "platform/Event.h"

namespace cadro {

class BleSensors;
class CadroAccount;
class CadroApp;
class CadroVoice;
class MyMusic;
class RideAudio;
class RideSession;
class TrailCatalog;
class TrailPlayer;
class TrainerInput;

// The app's components that pages reach beyond the backend; all null where there is no app (tests).
struct AppParts {
    CadroVoice* voice = nullptr;
    CadroAccount* account = nullptr;
    TrailCatalog* trails = nullptr;
    TrailPlayer* player = nullptr;
    RideSession* session = nullptr;
    RideAudio* rideAudio = nullptr;
    TrainerInput* trainer = nullptr;
    BleSensors* sensors = nullptr;
    MyMusic* music = nullptr;
};

// What the screens read and call on the rest of the app: the account, the voice controller and
// the comm controller behind it, and the system browser. The app gives its components
// (AppBackend); UI tests give a fake. Main thread only.
class UiBackend {
public:
    // Null on success, else one sentence for the rider.
    using LoginDone = std::function<void(const std::optional<std::string>& message)>;

    virtual ~UiBackend() = default;

    // The app root and its components, for pages that reach further; null where there is none (tests).
    virtual CadroApp* App() const = 0;
    virtual const AppParts& Parts() const = 0;

    virtual bool IsLoggedIn() const = 0;
    virtual bool LoginBusy() const = 0;
    // The stored login's email.
    virtual std::string AccountEmail() const = 0;
    virtual std::string SignUpUrl() const = 0;
    virtual void Login(std::string_view email, std::string password, LoginDone done) = 0;
    virtual platform::Event<>& SessionExpired() = 0;

    // Starts the group connection (voice controller).
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    // The name last given to the comm controller.
    virtual std::string VoiceUserName() const = 0;
    // Anything the voice or group views show may have changed.
    virtual platform::Event<>& VoiceChanged() = 0;

    virtual bool CommActive() const = 0;
    virtual bool CommConnected() const = 0;
    virtual std::string CurrentGroup() const = 0;
    virtual std::int32_t SelfId() const = 0;
    virtual const LibCommClient::MemberMap& Members() const = 0;
    // The rider's own member info, as the comm controller last sent it.
    virtual const nlohmann::json& OwnInfo() const = 0;

    virtual void OpenUrl(const std::string& url) = 0;
};

}  // namespace cadro
