/*
 * Turns raw TCP messages into group state and events, and the caller's requests into outgoing
 * messages. A received message goes from OnTcpMessage, which unwraps the JSON text inside "data",
 * through Dispatch to one handler; an action without a handler goes to other_tcp_recv_cb as it
 * came. Handlers check and change the state under state_lock, keep a copy of what they need, and
 * raise events or complete a join after releasing it. A join becomes pending before its request is
 * sent, and whoever takes it out of pending_join completes it, so no two paths complete the same
 * one.
 */
#include "CommClient/Session.h"

#include "CommClient/Console.h"
#include "CommClient/JsonFields.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace LibCommClient {

namespace {

// The "member" record of a member_joined or member_updated message.
MemberPtr MemberOf(const nlohmann::json& body) {
    // A missing "member" becomes a null value, which has no "tp_id", so FromJson throws and
    // Dispatch drops the message.
    return Member::FromJson(body.value("member", nlohmann::json()));
}

}  // namespace

// The callback given to the transport captures this, which works because transport is the last
// member: everything the handlers touch is built before it. voice_cb goes straight to the
// transport and never passes through the session.
Session::Session(std::string host, std::int32_t port, RecvCallback voice_cb, RecvCallback other_tcp_recv_cb_)
    : other_tcp_recv_cb(std::move(other_tcp_recv_cb_)),
      transport(std::move(host), port,
                [this](const Bytes& message) {
                    OnTcpMessage(message);
                    return 0;
                },
                std::move(voice_cb)) {}

Session::~Session() {
    try {
        // An exception that left the destructor would terminate the process, so a failed close is
        // only logged.
        Close();
    } catch (const std::exception& e) {
        Console::WriteLine(std::string("Closing the session failed: ") + e.what());
    }
}

std::int32_t Session::Connect(int cancel_fd) {
    return transport.Connect(cancel_fd);
}

void Session::Close() {
    try {
        transport.Close();
    } catch (...) {
        // A waiting join must still learn that it is over.
        CompleteJoin(false);
        throw;
    }
    CompleteJoin(false);
}

JoinTask Session::JoinGroup(const std::string& wanted, const nlohmann::json& info) {
    JoinCompletion fresh;
    std::optional<JoinCompletion> superseded;
    {
        // The join is registered before the request goes out, because the receive thread may
        // handle the server's answer before Send returns. pending_join and pending_group change
        // together, so a member list is never matched against the name of another join.
        std::lock_guard lock(state_lock);
        superseded = std::exchange(pending_join, fresh);
        pending_group = wanted;
    }
    if (superseded)
        superseded->Complete(false);
    nlohmann::json body = {{"group", wanted}};
    if (!info.is_null())
        body["info"] = info;
    // On failure, &fresh limits the clean-up to this join: if something else has already taken it
    // out of pending_join, CompleteJoin does nothing.
    try {
        Send("join_group", body);
    } catch (...) {
        // The server never heard of this join: it must not stay pending (nor name the scene).
        CompleteJoin(false, &fresh);
        throw;
    }
    return fresh.Task();
}

void Session::UpdateInfo(const nlohmann::json& changes) {
    Send("update_info", {{"info", changes}});
}

void Session::UpdateUser(const std::string& user_id, const std::string& user_name, const std::string& user_domain) {
    Send("update_user", {{"user_id", user_id}, {"user_name", user_name}, {"user_domain", user_domain}});
}

void Session::UpdateRiderStatus(const std::string& scene_pos, const std::string& speed) {
    std::string scene_id;
    {
        std::lock_guard lock(state_lock);
        // While a join is pending the status already names the group being joined: in "a" with a
        // join of "b" under way, scene_id is "b". Once that join fails it is "a" again, since
        // group changes only with a member list.
        scene_id = pending_join ? pending_group : group;
    }
    Send("update_status", {{"scene_id", scene_id}, {"scene_pos", scene_pos}, {"speed", speed}});
}

void Session::Send(const std::string& action, const nlohmann::json& body) {
    // With the replace handler, invalid UTF-8 in a caller's text becomes U+FFFD; the default
    // handler would make dump throw.
    transport.SendTcpPdu(action, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Session::Group() const {
    std::lock_guard lock(state_lock);
    return group;
}

bool Session::GroupIs(std::string_view name) const {
    std::lock_guard lock(state_lock);
    return group == name;
}

MemberMap Session::Members() const {
    std::lock_guard lock(state_lock);
    return members;
}

void Session::PassOn(const Bytes& raw) {
    if (other_tcp_recv_cb)
        other_tcp_recv_cb(raw);
}

void Session::OnTcpMessage(const Bytes& raw) {
    // Without exceptions a failed parse gives a discarded value, which is not an object, so bad
    // JSON and valid non-objects such as [1] share one path.
    const auto message = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) {
        if (!other_tcp_recv_cb)
            Console::WriteLine("Dropped a TCP message that is not a JSON object");
        PassOn(raw);
        return;
    }
    nlohmann::json body;
    bool has_body = false;
    if (const auto data = message.find("data"); data != message.end() && data->is_string()) {
        const auto& text = data->get_ref<const std::string&>();
        // "data" is itself JSON text:
        // {"action":"member_left","data":"{\"group\":\"g\",\"tp_id\":7}"} gives a body with group
        // "g" and tp_id 7. Text that does not begin with a brace leaves has_body false and is no
        // error, but text that begins with one and fails to parse sends the whole message to
        // PassOn.
        if (!text.empty() && text.front() == '{') {
            body = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
            if (!body.is_object()) {
                PassOn(raw);
                return;
            }
            has_body = true;
        }
    }
    const auto action = message.find("action");
    if (action == message.end() || !action->is_string()) {
        PassOn(raw);
        return;
    }
    Dispatch(action->get_ref<const std::string&>(), body, has_body, raw);
}

void Session::Dispatch(const std::string& action, const nlohmann::json& body, bool has_body, const Bytes& raw) {
    void (Session::*handler)(const nlohmann::json&) = nullptr;
    if (action == "member_updated")
        handler = &Session::OnMemberUpdated;
    else if (action == "group_members")
        handler = &Session::OnGroupMembers;
    else if (action == "member_joined")
        handler = &Session::OnMemberJoined;
    else if (action == "member_left")
        handler = &Session::OnMemberLeft;
    else if (action == "rider_status_update")
        handler = &Session::OnRiderStatusUpdate;
    else if (action == "error")
        handler = &Session::OnError;
    // This test comes before the one on has_body, so an unknown action is passed on even without a
    // body, while a known one without a body ends here.
    if (!handler) {
        PassOn(raw);
        return;
    }
    if (!has_body)
        return;  // "group_members" and "error" ignore it, the others fail the in-group test
    try {
        (this->*handler)(body);
    } catch (const std::exception& e) {
        // A malformed message from the server must not end the connection, nor half-apply.
        Console::WriteLine("Dropped a " + action + " message: " + e.what());
    }
}

bool Session::InGroup(const nlohmann::json& body) const {
    // The caller must hold state_lock, as group is read here. Until a new member list arrives,
    // group is still the old one: during a switch from "a" to "b", changes for "a" are applied and
    // those for "b" are ignored. The list for "b" then replaces the whole map.
    const auto it = body.find("group");
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == group;
}

void Session::OnGroupMembers(const nlohmann::json& body) {
    const auto new_group = body.find("group");
    if (new_group == body.end() || !new_group->is_string())
        throw std::invalid_argument("no \"group\" text");
    const std::int32_t you = JsonFields::Int32(body, "you");
    const auto list = body.find("members");
    if (list == body.end() || !list->is_array())
        throw std::invalid_argument("no \"members\" array");
    std::vector<MemberPtr> received;
    received.reserve(list->size());
    for (const auto& element : *list)
        received.push_back(Member::FromJson(element));  // all or nothing: one bad member drops the list

    MemberMap snapshot;
    std::optional<JoinCompletion> confirmed;
    {
        std::lock_guard lock(state_lock);
        group = new_group->get<std::string>();
        self_id = you;
        members.clear();
        // When the list repeats a tp_id, the later record replaces the earlier one, whatever their
        // Rev.
        for (auto& member : received)
            members.insert_or_assign(member->TpId, std::move(member));
        snapshot = members;
        // A list for another group still replaces the state but leaves the join pending: with "b"
        // wanted, a list for "a" makes "a" current and the task goes on waiting for "b".
        if (pending_join && pending_group == group)
            confirmed = std::exchange(pending_join, std::nullopt);
    }
    // Raised before the join completes, so MembersReset subscribers are called with the new list
    // before a waiter's continuation is handed on.
    MembersReset.Raise(snapshot);
    if (confirmed)
        confirmed->Complete(true);
}

void Session::OnMemberJoined(const nlohmann::json& body) {
    MemberPtr joined;
    {
        std::lock_guard lock(state_lock);
        if (!InGroup(body))
            return;
        // If this throws, the map is unchanged and unwinding releases the lock before Dispatch
        // logs the error. The new record replaces one with the same tp_id without comparing Rev,
        // unlike OnMemberUpdated.
        joined = MemberOf(body);
        members.insert_or_assign(joined->TpId, joined);
    }
    MemberJoined.Raise(joined);
}

void Session::OnMemberLeft(const nlohmann::json& body) {
    MemberPtr removed;
    {
        std::lock_guard lock(state_lock);
        if (!InGroup(body))
            return;
        const auto it = members.find(JsonFields::Int32(body, "tp_id"));
        if (it == members.end())
            return;
        // Keeps the record alive for the event after its entry is erased. A second "member_left"
        // for the same tp_id finds no entry and raises nothing.
        removed = std::move(it->second);
        members.erase(it);
    }
    MemberLeft.Raise(removed, JsonFields::OptionalText(body, "reason"));
}

void Session::OnMemberUpdated(const nlohmann::json& body) {
    MemberPtr updated;
    {
        std::lock_guard lock(state_lock);
        if (!InGroup(body))
            return;
        updated = MemberOf(body);
        // An unknown tp_id is added and still reported as an update. For a known one Rev decides:
        // with 5 stored, 4 and 5 are dropped and 6 replaces the record.
        const auto [it, inserted] = members.try_emplace(updated->TpId, updated);
        if (!inserted) {
            if (it->second->Rev >= updated->Rev)
                return;  // not newer: dropped silently
            it->second = updated;
        }
    }
    MemberUpdated.Raise(updated);
}

void Session::OnRiderStatusUpdate(const nlohmann::json& body) {
    {
        std::lock_guard lock(state_lock);
        if (!InGroup(body))
            return;
    }
    // Without subscribers the report is not even parsed, so a malformed one goes unnoticed then.
    if (RiderStatusReceived.HasSubscribers())
        RiderStatusReceived.Raise(RiderStatus::FromJson(body));
}

void Session::OnError(const nlohmann::json& body) {
    const std::string req = JsonFields::Text(body, "req");
    const std::string reason = JsonFields::Text(body, "reason");
    if (req == "join_group")
        CompleteJoin(false);
    ErrorReceived.Raise(req, reason);
}

void Session::CompleteJoin(bool ok, const JoinCompletion* only) {
    std::optional<JoinCompletion> taken;
    {
        std::lock_guard lock(state_lock);
        // Checking and taking under one lock means that of two threads ending the same join, one
        // gets it and the other finds nothing. pending_group keeps its old text, so it has meaning
        // only while pending_join is set.
        if (!only || (pending_join && pending_join->SameAs(*only)))
            taken = std::exchange(pending_join, std::nullopt);
    }
    if (taken)
        taken->Complete(ok);
}

}  // namespace LibCommClient
