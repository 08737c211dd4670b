#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommClient/Bytes.h"
#include "CommClient/Member.h"
#include "CommClient/RiderStatus.h"
#include "platform/Component.h"
#include "platform/Event.h"

namespace LibCommClient {
class Session;
}

namespace cadro {

// The app's connection to the communication server. It connects on a worker thread, retries with
// a growing delay, remembers the identity, info and wanted group and replays them on every new
// connection, keeps a main-thread copy of the group's members and raises everything the session
// reports as events on the main thread. Only received voice bypasses the main thread.
//
// Threads: every member is main-thread state except `shared` (below), which connect workers and
// the session's receive threads reach only to post work or hand over voice.
class CadroComm final : public platform::Component {
public:
    static constexpr float RetryMinSec = 1;
    static constexpr float RetryMaxSec = 15;
    static constexpr int MaxFailures = 5;
    static constexpr std::int32_t DefaultPort = 2021;
    // How long the component's end waits for connect attempts once it has cancelled them.
    static constexpr std::chrono::milliseconds AttemptCloseBound{2000};

    using Member = LibCommClient::Member;
    using MemberMap = LibCommClient::MemberMap;
    using VoiceCallback = std::function<void(const LibCommClient::Bytes&)>;

    CadroComm();
    ~CadroComm() override;

    bool IsActive() const { return active; }
    bool IsConnected() const;
    bool IsUdpReady() const;
    const std::string& Group() const { return group; }
    std::string CurrentGroup() const;
    // Whether the current group is `name`, without copying it (per-frame checks).
    bool CurrentGroupIs(std::string_view name) const;
    std::int32_t SelfId() const;
    const MemberMap& Members() const { return members; }
    const nlohmann::json& Info() const { return info; }

    void Connect(std::string host, std::int32_t port = DefaultPort);
    void Disconnect();
    void SetUser(std::string id, std::string name, std::string domain);
    void JoinGroup(std::string groupId);
    void LeaveGroup() { JoinGroup(std::string(LibCommClient::Lobby)); }
    // A null value removes the key; the changes go to the server as given, nulls included.
    void UpdateInfo(const nlohmann::json& changes);
    void UpdateRiderStatus(const std::string& scenePos, const std::string& speed);
    // Sends one voice frame when the UDP channel is ready; false (frame dropped) otherwise, also
    // when the send fails (logged once per kind of error).
    bool SendVoice(std::span<const std::uint8_t> frame);
    void Broadcast(const std::string& text);

    // Called on the UDP receive thread with each voice datagram; the callee must be thread-safe.
    void SetVoiceReceived(VoiceCallback callback);

    platform::Event<> Connected;
    platform::Event<> Disconnected;
    platform::Event<> MembersChanged;
    platform::Event<const Member&> MemberJoined;
    platform::Event<const Member&, const std::string&> MemberLeft;  // member, reason
    platform::Event<const Member&> MemberUpdated;
    platform::Event<const LibCommClient::RiderStatus&> RiderStatusReceived;
    platform::Event<const std::string&, const std::string&> ErrorReceived;  // request action, reason
    platform::Event<const std::string&> MessageReceived;
    // The controller's own lines; the voice controller feeds them to the app log.
    platform::Event<const std::string&> Log;

protected:
    void Update() override;
    void OnDestroy() override;

private:
    struct Shared;
    using SessionPtr = std::shared_ptr<LibCommClient::Session>;

    void StartConnect();
    static void RunAttempt(const std::shared_ptr<Shared>& shared, CadroComm* self, const std::string& host,
                           std::int32_t port, int attempt, int cancelFd);
    void ConnectDone(SessionPtr connected, int attempt, bool ok, std::optional<std::string> error);
    void ScheduleRetry(const std::string& reason);
    void DropSession();
    static void Close(const SessionPtr& doomed);
    void JoinCurrentGroup();
    bool IsCurrent(int attempt) const { return session && attempt == sessionAttempt; }

    void OnMembersReset(int attempt, const MemberMap& snapshot);
    void OnMemberJoined(int attempt, const LibCommClient::MemberPtr& member);
    void OnMemberLeft(int attempt, const LibCommClient::MemberPtr& member, const std::optional<std::string>& reason);
    void OnMemberUpdated(int attempt, const LibCommClient::MemberPtr& member);
    void OnRiderStatus(int attempt, const LibCommClient::RiderStatus& status);
    void OnError(int attempt, const std::string& request, const std::string& reason);

    std::string host;
    std::int32_t port = DefaultPort;
    bool active = false;
    SessionPtr session;
    int sessionAttempt = 0;  // the attempt that made `session`: events of other sessions are stale
    bool connecting = false;
    int connectAttempt = 0;
    double retryAt = 0;
    float retryDelay = RetryMinSec;
    int failures = 0;
    std::string userId = "N/A";
    std::string userName = "N/A";
    std::string userDomain = "N/A";
    std::string group{LibCommClient::Lobby};
    nlohmann::json info = nlohmann::json::object();
    MemberMap members;
    std::vector<std::string> sendErrors;  // the voice send errors logged for this connection
    // The main-thread queue and the voice slot; outlives this component while a worker or a
    // receive thread still holds it.
    std::shared_ptr<Shared> shared;
};

}  // namespace cadro
