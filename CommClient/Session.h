#pragma once

#include "CommClient/Bytes.h"
#include "CommClient/Event.h"
#include "CommClient/JoinCompletion.h"
#include "CommClient/JoinTask.h"
#include "CommClient/Member.h"
#include "CommClient/RiderStatus.h"
#include "CommClient/Transport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace LibCommClient {

// The group layer over one Transport: joins a group, keeps its members by tp_id and revision,
// and turns the server's group messages into events.
//
// Threads: the handlers and every event run on the TCP receive thread, always after state_lock
// has been released, so subscribers may call back into the session. JoinGroup, the Update calls
// and Close come from the owner's (main) thread. state_lock is never held across a send or an
// event.
class Session {
public:
    static constexpr std::string_view Lobby = LibCommClient::Lobby;

    Session(std::string host, std::int32_t port, RecvCallback voice_cb, RecvCallback other_tcp_recv_cb = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // 0 connected, -1 failed. A readable cancel_fd ends a connect that waits for the server.
    std::int32_t Connect(int cancel_fd = -1);
    // Closes the transport, then completes a pending join with false (also when closing throws).
    void Close();

    // Sends "join_group" ("info" left out when info is null). Completes true when the server's
    // member list for the group arrives; false on its "error", a newer JoinGroup, or Close.
    // A send error throws, and the join is then no longer pending.
    JoinTask JoinGroup(const std::string& group, const nlohmann::json& info = nullptr);
    void UpdateInfo(const nlohmann::json& changes);  // a null value asks to remove the key
    void UpdateUser(const std::string& user_id, const std::string& user_name, const std::string& user_domain);
    void UpdateRiderStatus(const std::string& scene_pos, const std::string& speed);
    // One message whose "data" is the compact JSON text of body.
    void Send(const std::string& action, const nlohmann::json& body);

    std::string Group() const;  // the group that the server last confirmed
    bool GroupIs(std::string_view name) const;  // compared in place: no copy, for per-frame checks
    std::int32_t SelfId() const { return self_id.load(); }
    MemberMap Members() const;  // a snapshot
    Transport& GetTransport() { return transport; }

    // The transport's TCP callback (receive thread). Public so the protocol can be driven without
    // a socket.
    void OnTcpMessage(const Bytes& message);

    Event<const MemberMap&> MembersReset;
    Event<const MemberPtr&> MemberJoined;
    Event<const MemberPtr&, const std::optional<std::string>&> MemberLeft;  // member, reason
    Event<const MemberPtr&> MemberUpdated;
    Event<const RiderStatus&> RiderStatusReceived;
    Event<const std::string&, const std::string&> ErrorReceived;  // failed request's action, reason

private:
    void Dispatch(const std::string& action, const nlohmann::json& body, bool has_body, const Bytes& raw);
    void PassOn(const Bytes& raw);
    bool InGroup(const nlohmann::json& body) const;  // under state_lock
    void OnGroupMembers(const nlohmann::json& body);
    void OnMemberJoined(const nlohmann::json& body);
    void OnMemberLeft(const nlohmann::json& body);
    void OnMemberUpdated(const nlohmann::json& body);
    void OnRiderStatusUpdate(const nlohmann::json& body);
    void OnError(const nlohmann::json& body);
    // Takes the pending join (only when it is *only, if given) and completes it with ok.
    void CompleteJoin(bool ok, const JoinCompletion* only = nullptr);

    // Guards members, pending_join, pending_group and group. Taken by the receive thread's
    // handlers and by the main thread's calls, only for a few reads and writes.
    mutable std::mutex state_lock;
    MemberMap members;
    std::optional<JoinCompletion> pending_join;
    std::string pending_group;
    std::string group{Lobby};
    // Written under state_lock by the receive thread; read by any thread without it.
    std::atomic<std::int32_t> self_id{-1};
    const RecvCallback other_tcp_recv_cb;  // receive thread only
    // Last, so it is destroyed first: its threads call into everything above.
    Transport transport;
};

}  // namespace LibCommClient
