/*
 * Tests how Session turns server messages into group, member and join state, and which events it
 * raises on the way. Messages get in by two routes: Deliver calls OnTcpMessage on the test thread,
 * so its effects can be checked on the next line, while server.SendFrame goes through the socket
 * and the receive thread and needs something to wait on. Sent reads back, in order, what the
 * session wrote to the socket. Events are recorded as short texts, so comparing the whole list
 * also catches an event too many.
 */
#include "CommClient/Session.h"

#include "commclient/LoopbackPeers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

using LibCommClient::JoinTask;
using LibCommClient::MemberMap;
using LibCommClient::MemberPtr;
using LibCommClient::RiderStatus;
using LibCommClient::Session;
using nlohmann::json;
using namespace commtest;

namespace {

json MemberJson(int tp_id, int rev, const std::string& name = "rider") {
    return {{"tp_id", tp_id},         {"rev", rev},  {"user_id", "u" + std::to_string(tp_id)},
            {"user_name", name},      {"user_domain", "d"}, {"info", {{"mic", "on"}}}};
}

std::string Message(const std::string& action, const json& body) {
    // The body is JSON inside a JSON string, so it is dumped twice: a chat body {"text":"hi"}
    // travels as "data":"{\"text\":\"hi\"}".
    return json{{"action", action}, {"data", body.dump()}, {"token", nullptr}}.dump();
}

std::string Describe(const MemberPtr& m) {
    // Id and revision together show which copy of a member an event carried: "1@3" is member 1 at
    // revision 3.
    return std::to_string(m->TpId) + "@" + std::to_string(m->Rev);
}

}  // namespace

// Connects a real Session to a TcpPeer for each test and records the session's events. The peer
// sends nothing by itself, so subscribing after the connection is up misses no event.
class CommSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(session.Connect(), 0);
        ASSERT_TRUE(server.Accept());
        session.MembersReset.Subscribe([this](const MemberMap& snapshot) {
            std::string text = "reset:";
            for (const auto& [id, m] : snapshot)
                text += Describe(m) + ",";
            Record(text);
        });
        session.MemberJoined.Subscribe([this](const MemberPtr& m) { Record("joined:" + Describe(m)); });
        session.MemberLeft.Subscribe([this](const MemberPtr& m, const std::optional<std::string>& reason) {
            // Keeps a missing reason apart from an empty one.
            Record("left:" + Describe(m) + ":" + reason.value_or("(null)"));
        });
        session.MemberUpdated.Subscribe([this](const MemberPtr& m) { Record("updated:" + Describe(m)); });
        session.ErrorReceived.Subscribe(
            [this](const std::string& req, const std::string& reason) { Record("error:" + req + ":" + reason); });
    }

    void Record(const std::string& event) {
        // Events come from the test thread with Deliver and from the receive thread with
        // SendFrame, so the list is locked.
        std::lock_guard guard(events_lock);
        events.push_back(event);
    }
    std::vector<std::string> TakeEvents() {
        std::lock_guard guard(events_lock);
        // Empties the record as well, so the next check sees only what happened since this one.
        return std::exchange(events, {});
    }

    // Hands a message to the session as the transport would, on the test thread.
    void Deliver(const std::string& action, const json& body) { session.OnTcpMessage(ToBytes(Message(action, body))); }
    void DeliverRaw(const std::string& raw) { session.OnTcpMessage(ToBytes(raw)); }

    // Puts the session into a known starting state and throws away the reset event this causes.
    // The session's own id becomes 1.
    void EnterGroup(const std::string& group, std::vector<json> members) {
        Deliver("group_members", {{"group", group}, {"you", 1}, {"members", members}});
        TakeEvents();
    }

    std::pair<std::string, json> Sent() {
        // Waits up to kPatience. Without a frame the empty pair makes the caller's comparison
        // fail; otherwise the frame is consumed, which is why some tests call Sent only to get
        // past a message.
        const auto frame = server.ReadFrame();
        if (!frame)
            return {};
        const json message = json::parse(*frame);
        EXPECT_TRUE(message["token"].is_null());
        // The body is parsed separately because it travels as a string.
        return {message["action"].get<std::string>(), json::parse(message["data"].get<std::string>())};
    }

    std::map<int, int> Revisions() {
        std::map<int, int> revs;
        for (const auto& [id, m] : session.Members())
            revs[id] = m->Rev;
        return revs;
    }

    ConsoleCapture console;
    TcpPeer server;
    Inbox<Bytes> other;
    // Declared after the peer and the inbox because its initialiser reads the peer's port and its
    // last callback fills the inbox. That callback receives the messages that the session does not
    // handle itself.
    Session session{"127.0.0.1", server.Port(), [](const Bytes&) { return 0; },
                    [this](const Bytes& raw) {
                        other.Push(raw);
                        return 0;
                    }};
    std::mutex events_lock;
    std::vector<std::string> events;
};

TEST_F(CommSession, StartsInTheLobby) {
    EXPECT_EQ(session.Group(), "-1");
    EXPECT_EQ(session.SelfId(), -1);
    EXPECT_TRUE(session.Members().empty());
}

TEST_F(CommSession, MemberListReplacesEverythingAndGroupFollowsIt) {
    EnterGroup("old", {MemberJson(9, 1)});
    Deliver("group_members",
            {{"group", "g1"}, {"you", 7}, {"members", {MemberJson(1, 1), MemberJson(2, 1), MemberJson(1, 3)}}});
    EXPECT_EQ(session.Group(), "g1");
    EXPECT_EQ(session.SelfId(), 7);
    // Member 9 of the old group is gone, and the two entries for member 1 collapse into the one at
    // revision 3.
    EXPECT_EQ(Revisions(), (std::map<int, int>{{1, 3}, {2, 1}}));  // a later duplicate wins
    // One reset stands for the whole change: no "left" for member 9 and no "joined" for the new
    // ones.
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"reset:1@3,2@1,"});
}

TEST_F(CommSession, JoinCompletesWhenItsMemberListArrives) {
    JoinTask task = session.JoinGroup("g1", {{"mic", "on"}});
    EXPECT_EQ(Sent(), (std::pair<std::string, json>{"join_group", {{"group", "g1"}, {"info", {{"mic", "on"}}}}}));
    EXPECT_FALSE(task.IsDone());
    EXPECT_EQ(session.Group(), "-1");  // not before the server says so

    server.SendFrame(Message("group_members", {{"group", "g1"}, {"you", 3}, {"members", {MemberJson(3, 1)}}}));
    // Completed on the receive thread, so this has to wait. Group and SelfId are read straight
    // after it, so they must be set before the join completes.
    EXPECT_EQ(task.WaitFor(kPatience), true);
    EXPECT_EQ(session.Group(), "g1");
    EXPECT_EQ(session.SelfId(), 3);

    session.JoinGroup("-1");  // the lobby is an ordinary group; no info, no "info" key
    EXPECT_EQ(Sent(), (std::pair<std::string, json>{"join_group", {{"group", "-1"}}}));
}

TEST_F(CommSession, ANewerJoinSupersedesThePendingOne) {
    JoinTask first = session.JoinGroup("a");
    JoinTask second = session.JoinGroup("b");
    // The second JoinGroup call itself fails the first task; no answer from the server is needed.
    EXPECT_EQ(first.Result(), false);  // at once
    EXPECT_FALSE(second.IsDone());
    // The server may still answer the first request. A list completes the pending join only if its
    // group is the one asked for.
    Deliver("group_members", {{"group", "a"}, {"you", 1}, {"members", json::array()}});
    EXPECT_FALSE(second.IsDone());  // the list of a is taken, the join of b still waits
    EXPECT_EQ(session.Group(), "a");
    Deliver("group_members", {{"group", "b"}, {"you", 1}, {"members", json::array()}});
    EXPECT_EQ(second.Result(), true);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"reset:", "reset:"}));
}

TEST_F(CommSession, JoinErrorFailsTheJoinAndStillReports) {
    EnterGroup("a", {});
    JoinTask task = session.JoinGroup("b");
    // Only an error whose "req" is join_group fails the join; one about another request is
    // reported and leaves it waiting.
    Deliver("error", {{"req", "update_info"}, {"reason", "too big"}});
    EXPECT_FALSE(task.IsDone());
    Deliver("error", {{"req", "join_group"}, {"reason", "full"}});
    EXPECT_EQ(task.Result(), false);
    EXPECT_EQ(session.Group(), "a");
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"error:update_info:too big", "error:join_group:full"}));
}

TEST_F(CommSession, CloseFailsThePendingJoin) {
    JoinTask task = session.JoinGroup("a");
    session.Close();
    // A waiter on this join gets false and is not left blocked after the close.
    EXPECT_EQ(task.Result(), false);
    EXPECT_FALSE(session.GetTransport().IsConnected());
}

TEST_F(CommSession, AJoinThatCannotBeSentIsNotLeftPending) {
    session.GetTransport().Close();
    // The request throws because the transport is closed, and it must take its pending group back
    // on the way out.
    EXPECT_THROW(session.JoinGroup("a"), std::system_error);
    // Accept below stores a new client socket, so the old one is closed first.
    server.CloseClient();
    ASSERT_EQ(session.GetTransport().Connect(), 0);
    ASSERT_TRUE(server.Accept());
    // The status message serves as a probe: its scene_id shows which group the session believes it
    // is in or joining.
    session.UpdateRiderStatus("p", "s");  // names the pending group if "a" were still pending
    EXPECT_EQ(Sent(), (std::pair<std::string, json>{"update_status",
                                                    {{"scene_id", "-1"}, {"scene_pos", "p"}, {"speed", "s"}}}));
}

TEST_F(CommSession, MemberUpdatesKeepOnlyNewerRevisions) {
    struct Case {
        const char* name;
        json update;
        std::map<int, int> revisions;
        std::vector<std::string> events;
    };
    // Every case starts again from member 1 at revision 5. Revisions 5 and 4 are dropped without
    // an event and 6 replaces it. An unknown member is added but reported as updated, not as
    // joined. Revision 9 is newer, yet it is ignored because it names another group.
    const Case cases[] = {
        {"same rev", {{"group", "g"}, {"member", MemberJson(1, 5)}}, {{1, 5}}, {}},
        {"older rev", {{"group", "g"}, {"member", MemberJson(1, 4)}}, {{1, 5}}, {}},
        {"newer rev", {{"group", "g"}, {"member", MemberJson(1, 6)}}, {{1, 6}}, {"updated:1@6"}},
        {"unknown member", {{"group", "g"}, {"member", MemberJson(9, 1)}}, {{1, 5}, {9, 1}}, {"updated:9@1"}},
        {"other group", {{"group", "h"}, {"member", MemberJson(1, 9)}}, {{1, 5}}, {}},
    };
    for (const auto& c : cases) {
        EnterGroup("g", {MemberJson(1, 5)});
        Deliver("member_updated", c.update);
        EXPECT_EQ(Revisions(), c.revisions) << c.name;
        EXPECT_EQ(TakeEvents(), c.events) << c.name;
    }
    EnterGroup("g", {MemberJson(1, 5, "old name")});
    Deliver("member_updated", {{"group", "g"}, {"member", MemberJson(1, 6, "new name")}});
    // A newer revision replaces the other fields too, not just the number.
    EXPECT_EQ(session.Members().at(1)->UserName, "new name");
}

TEST_F(CommSession, MembersComeAndGoInTheirGroupOnly) {
    EnterGroup("g", {MemberJson(1, 1)});
    Deliver("member_joined", {{"group", "h"}, {"member", MemberJson(2, 1)}});
    Deliver("member_joined", {{"group", "g"}, {"member", MemberJson(2, 1)}});
    Deliver("member_joined", {{"group", "g"}, {"member", MemberJson(1, 4)}});  // replaces, whatever its rev
    Deliver("member_left", {{"group", "g"}, {"tp_id", 5}, {"reason", "left"}});  // not there: nothing
    Deliver("member_left", {{"group", "h"}, {"tp_id", 2}, {"reason", "left"}});
    Deliver("member_left", {{"group", "g"}, {"tp_id", 2}, {"reason", "disconnected"}});
    Deliver("member_left", {{"group", "g"}, {"tp_id", 1}});
    EXPECT_TRUE(session.Members().empty());
    // Messages for group h and for the absent member 5 leave no trace. Member 1 is announced again
    // when its entry is replaced, and its leaving event carries that stored copy, hence 1@4. The
    // last message had no reason, which shows as (null).
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"joined:2@1", "joined:1@4", "left:2@1:disconnected",
                                                      "left:1@4:(null)"}));
}

TEST_F(CommSession, InfoIsAlwaysAnObject) {
    // A missing or wrongly typed info becomes an empty object and the member is kept, whereas a
    // missing "rev" or a bad "tp_id" gets the whole message dropped.
    json without = MemberJson(1, 1);
    without.erase("info");
    json text_info = MemberJson(2, 1);
    text_info["info"] = "mic on";
    json array_info = MemberJson(3, 1);
    array_info["info"] = json::array({1});
    EnterGroup("g", {without, text_info, array_info, MemberJson(4, 1)});
    const MemberMap members = session.Members();
    for (int id : {1, 2, 3})
        EXPECT_EQ(members.at(id)->Info, json::object()) << id;
    EXPECT_EQ(members.at(4)->Info, (json{{"mic", "on"}}));
    EXPECT_EQ(members.at(4)->UserId, "u4");
    EXPECT_EQ(members.at(4)->UserDomain, "d");
}

TEST_F(CommSession, RiderStatusOfTheGroupIsReported) {
    std::vector<RiderStatus> reports;
    session.RiderStatusReceived.Subscribe([&](const RiderStatus& s) { reports.push_back(s); });
    EnterGroup("trail-7", {});
    const json status = {{"group", "trail-7"},   {"tp_id", 4},           {"user_id", "u4"},
                         {"user_name", "Ann"},   {"user_domain", "d"},   {"scene_id", "trail-7"},
                         {"scene_pos", "0.25"},  {"speed", "1.5"}};
    Deliver("rider_status_update", status);
    json elsewhere = status;
    // Only the group differs, while scene_id still says trail-7, so the filter must go by "group".
    elsewhere["group"] = "trail-8";
    Deliver("rider_status_update", elsewhere);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (RiderStatus{4, "u4", "Ann", "d", "trail-7", "0.25", "1.5"}));
    // Rider 4 is not in the member list. The status is reported all the same and does not add a
    // member.
    EXPECT_TRUE(session.Members().empty());
}

TEST_F(CommSession, WhatThisLayerDoesNotHandleGoesOnUnchanged) {
    // An unknown action, a body that does not parse, a missing action, an action that is not text,
    // text that is not JSON, and JSON that is not an object. Each one must reach the next handler
    // byte for byte.
    const std::string raws[] = {
        Message("chat", {{"text", "hi"}}),
        R"({"action":"group_members","data":"{not json","token":null})",
        R"({"data":"{}"})",
        R"({"action":5,"data":"{}"})",
        "plain text",
        R"(["group_members"])",
    };
    for (const auto& raw : raws) {
        DeliverRaw(raw);
        EXPECT_EQ(ToText(other.Pop().value()), raw);
    }
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(CommSession, RecognisedMessagesWithoutABodyAreIgnored) {
    EnterGroup("g", {MemberJson(1, 1)});
    // These go into the message unquoted, so the last one is a bare object where a string is
    // expected. With a known action, such data is neither passed on nor reported, unlike the "{not
    // json" body above, which is passed on.
    for (const std::string data : {R"("plain")", R"("")", "null", "5", R"({"group":"g"})"}) {
        for (const char* action : {"group_members", "member_left", "member_updated", "error"})
            DeliverRaw(std::string(R"({"action":")") + action + R"(","data":)" + data + "}");
    }
    EXPECT_EQ(Revisions(), (std::map<int, int>{{1, 1}}));
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(other.Size(), 0u);
}

TEST_F(CommSession, MalformedMessagesAreDroppedWholeAndTheSessionGoesOn) {
    EnterGroup("g", {MemberJson(1, 1)});
    json no_rev = MemberJson(2, 1);
    no_rev.erase("rev");
    json text_id = MemberJson(2, 1);
    text_id["tp_id"] = "2";
    json float_rev = MemberJson(1, 1);
    // Cut to an integer this would be 2, newer than revision 1, and would wrongly pass as an
    // update.
    float_rev["rev"] = 2.5;
    json huge_id = MemberJson(1, 1);
    // 2 to the power of 32, one more than 32 bits can hold; cut to 32 bits it would become id 0.
    huge_id["tp_id"] = 4294967296LL;
    struct Case {
        std::string action;
        json body;
    };
    // Each body lacks a needed field or has one of the wrong type. In the third, member 5 is valid
    // and only the second entry lacks "rev": the whole list must go, so neither group h nor member
    // 5 may show up afterwards.
    const Case cases[] = {
        {"group_members", {{"group", "h"}, {"members", json::array()}}},                   // no "you"
        {"group_members", {{"group", "h"}, {"you", "1"}, {"members", json::array()}}},     // "you" is text
        {"group_members", {{"group", "h"}, {"you", 1}, {"members", {MemberJson(5, 1), no_rev}}}},
        {"group_members", {{"group", "h"}, {"you", 1}}},                                   // no "members"
        {"group_members", {{"you", 1}, {"members", json::array()}}},                       // no "group"
        {"member_joined", {{"group", "g"}, {"member", text_id}}},
        {"member_joined", {{"group", "g"}}},
        {"member_updated", {{"group", "g"}, {"member", float_rev}}},
        {"member_updated", {{"group", "g"}, {"member", huge_id}}},
        {"member_left", {{"group", "g"}, {"tp_id", 1.5}}},
        {"member_left", {{"group", "g"}}},
        {"rider_status_update", {{"group", "g"}, {"speed", "1"}}},
    };
    // Makes a status that slipped through visible in the event list checked below.
    session.RiderStatusReceived.Subscribe([this](const RiderStatus&) { Record("status"); });
    for (const auto& c : cases) {
        Deliver(c.action, c.body);
        EXPECT_EQ(console.CountContaining("Dropped a " + c.action + " message: "), 1) << c.body.dump();
        // Several cases share an action, so without this the count of exactly one line would fail
        // from the second on.
        console.Clear();
    }
    EXPECT_EQ(session.Group(), "g");
    EXPECT_EQ(Revisions(), (std::map<int, int>{{1, 1}}));
    EXPECT_TRUE(TakeEvents().empty());
    // A valid message still works after all the dropped ones.
    Deliver("member_joined", {{"group", "g"}, {"member", MemberJson(2, 1)}});
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"joined:2@1"});
}

TEST_F(CommSession, UpdatesSendTheirBodies) {
    session.UpdateUser("u1", "Ann", "cadro");
    EXPECT_EQ(Sent(), (std::pair<std::string, json>{
                          "update_user", {{"user_id", "u1"}, {"user_name", "Ann"}, {"user_domain", "cadro"}}}));
    // The null has to go out as it is, since it tells the receiver to remove the key.
    session.UpdateInfo({{"mic", "off"}, {"gone", nullptr}});
    EXPECT_EQ(Sent(), (std::pair<std::string, json>{"update_info", {{"info", {{"mic", "off"}, {"gone", nullptr}}}}}));
    session.Send("custom", {{"k", 1}});
    EXPECT_EQ(Sent(), (std::pair<std::string, json>{"custom", {{"k", 1}}}));
}

TEST_F(CommSession, RiderStatusNamesThePendingGroupWhileJoining) {
    const auto status = [](const std::string& scene) {
        return std::pair<std::string, json>{"update_status",
                                            {{"scene_id", scene}, {"scene_pos", "0.5"}, {"speed", "2"}}};
    };
    session.UpdateRiderStatus("0.5", "2");
    EXPECT_EQ(Sent(), status("-1"));
    session.JoinGroup("b");
    // Takes the join request off the socket so that the next read is the status.
    Sent();
    session.UpdateRiderStatus("0.5", "2");
    EXPECT_EQ(Sent(), status("b"));
    // With the join refused, the status names the current group again, which is still the lobby.
    Deliver("error", {{"req", "join_group"}, {"reason", "no"}});
    session.UpdateRiderStatus("0.5", "2");
    EXPECT_EQ(Sent(), status("-1"));
}

TEST_F(CommSession, SubscribersMayCallBackIntoTheSession) {
    // Every handler below takes state_lock again; a handler raised under the lock would hang here.
    std::vector<std::string> seen;
    auto reenter = [&] {
        // Recorded inside the handler, so it shows whether the state was already updated when the
        // event was raised.
        seen.push_back(session.Group() + "/" + std::to_string(session.Members().size()));
        session.UpdateRiderStatus("p", "s");
    };
    session.MembersReset.Subscribe([&](const MemberMap&) { reenter(); });
    session.MemberJoined.Subscribe([&](const MemberPtr&) { reenter(); });
    session.MemberUpdated.Subscribe([&](const MemberPtr&) { reenter(); });
    session.MemberLeft.Subscribe([&](const MemberPtr&, const std::optional<std::string>&) { reenter(); });
    session.ErrorReceived.Subscribe([&](const std::string&, const std::string&) {
        reenter();
        // Starting a new join from within an error event must work as well.
        session.JoinGroup("again");
    });
    JoinTask task = session.JoinGroup("g");
    Sent();
    server.SendFrame(Message("group_members", {{"group", "g"}, {"you", 1}, {"members", {MemberJson(1, 1)}}}));
    server.SendFrame(Message("member_joined", {{"group", "g"}, {"member", MemberJson(2, 1)}}));
    server.SendFrame(Message("member_updated", {{"group", "g"}, {"member", MemberJson(2, 2)}}));
    server.SendFrame(Message("member_left", {{"group", "g"}, {"tp_id", 2}}));
    server.SendFrame(Message("error", {{"req", "join_group"}, {"reason", "x"}}));
    // Reading the frames doubles as the wait: `seen` is filled on the receive thread, and each
    // entry is added before its status goes out. Once the join request has been read too, all five
    // entries are in.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Sent().first, "update_status") << i;
    EXPECT_EQ(Sent(), (std::pair<std::string, json>{"join_group", {{"group", "again"}}}));
    // The list for g had already completed this join, so the later join error no longer changes
    // it.
    EXPECT_EQ(task.Result(), true);
    // The counts follow the members: 1 after the list, 2 after the join, 2 after the update, 1
    // after the leave and 1 at the error.
    EXPECT_EQ(seen, (std::vector<std::string>{"g/1", "g/2", "g/2", "g/1", "g/1"}));
}

TEST_F(CommSession, JoinContinuationsRunOnTheWaitersExecutor) {
    Inbox<std::function<void()>> main_queue;
    const auto post = [&](std::function<void()> fn) { main_queue.Push(std::move(fn)); };
    std::optional<bool> result;
    std::thread::id ran_on;
    JoinTask task = session.JoinGroup("g");
    task.Then(post, [&](bool ok) {
        result = ok;
        ran_on = std::this_thread::get_id();
    });
    server.SendFrame(Message("group_members", {{"group", "g"}, {"you", 1}, {"members", json::array()}}));
    auto continuation = main_queue.Pop();  // completed on the receive thread, queued for us
    ASSERT_TRUE(continuation);
    // The join is complete, but its callback waits in the queue until this thread runs it.
    EXPECT_FALSE(result);
    (*continuation)();
    EXPECT_EQ(result, true);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}
