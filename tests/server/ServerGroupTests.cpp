// Groups on the communication server: member lists, notices, revisions and info, rider status,
// and requests that are refused without changing anything.

#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

// Plays several riders against one server and checks what each of them hears when another joins,
// leaves, changes its data, reports status or broadcasts. A rider sends JSON over its own TCP
// connection and the tests read the notices in the order they arrive. Notices that a step causes
// are therefore taken off the connection before the next step, or a later Expect would meet them
// instead. Silence is tested in the same way: a later message is provoked, and it must be the next
// one to arrive.
class ServerGroups : public ServerFixture {
 protected:
  void SetUp() override { Start(); }

  // Only sends the request. The member_updated it causes also comes back to the rider itself, and
  // the caller has to read it before expecting anything else there.
  static void SetUser(Rider& r, std::string_view name) {
    r.tcp->SendJson("update_user", json{{"user_id", std::string(name) + "@x"}, {"user_name", name}, {"user_domain", "x"}});
  }
  // Gives a JSON null when the id is not in the list, so a test can check for absence with
  // is_null.
  static json MemberById(const json& members, int32_t id) {
    for (const auto& m : members)
      if (m["tp_id"] == id) return m;
    return nullptr;
  }
};

TEST_F(ServerGroups, JoinLeaveAndDisconnectAreAnnounced) {
  Rider a = Connect(), b = Connect(), c = Connect();
  SetUser(a, "ann");
  a.tcp->Expect("member_updated");  // in the lobby only the rider itself hears of it
  SetUser(b, "bob");
  b.tcp->Expect("member_updated");

  a.tcp->SendJson("join_group", json{{"group", "trail-7"}, {"info", {{"mic", "off"}}}});
  auto list = a.tcp->Expect("group_members");
  // The join was sent by hand to look at the whole list, so the id is taken from the reply here
  // for the comparisons below.
  a.id = list.body["you"];
  EXPECT_EQ(list.body["group"], "trail-7");
  ASSERT_EQ(list.body["members"].size(), 1u);
  EXPECT_EQ(list.body["members"][0]["user_name"], "ann");
  EXPECT_EQ(list.body["members"][0]["info"], json({{"mic", "off"}}));

  b.tcp->SendJson("join_group", json{{"group", "trail-7"}});
  list = b.tcp->Expect("group_members");
  b.id = list.body["you"];
  EXPECT_NE(a.id, b.id);
  // The list already includes the rider that is joining: a and b.
  EXPECT_EQ(list.body["members"].size(), 2u);
  EXPECT_EQ(MemberById(list.body["members"], a.id)["user_name"], "ann");
  auto joined = a.tcp->Expect("member_joined");
  EXPECT_EQ(joined.body["group"], "trail-7");
  EXPECT_EQ(joined.body["member"]["tp_id"], b.id);
  EXPECT_EQ(joined.body["member"]["user_name"], "bob");
  EXPECT_EQ(joined.body["member"]["user_domain"], "x");

  // To the lobby: the others hear "left", the rider gets a list of itself.
  b.tcp->SendJson("join_group", json{{"group", "-1"}});
  list = b.tcp->Expect("group_members");
  EXPECT_EQ(list.body["group"], "-1");
  ASSERT_EQ(list.body["members"].size(), 1u);
  EXPECT_EQ(list.body["members"][0]["tp_id"], b.id);
  auto left = a.tcp->Expect("member_left");
  EXPECT_EQ(left.body, json({{"group", "trail-7"}, {"tp_id", b.id}, {"reason", "left"}}));

  Join(c, "trail-7");
  EXPECT_EQ(a.tcp->Expect("member_joined").body["member"]["tp_id"], c.id);
  // Dropping the connection is announced like a leave, but with the reason "disconnected" where a
  // move to another group gives "left".
  c.tcp->Disconnect();
  left = a.tcp->Expect("member_left");
  EXPECT_EQ(left.body["tp_id"], c.id);
  EXPECT_EQ(left.body["reason"], "disconnected");
}

TEST_F(ServerGroups, JoiningAnotherGroupLeavesThePreviousOne) {
  Rider a = Connect(), b = Connect();
  Join(a, "g1");
  Join(b, "g1");
  // Takes b's arrival off a's connection, so that the reply to the next join is what a reads next.
  a.tcp->Expect("member_joined");
  Join(a, "g2");
  auto left = b.tcp->Expect("member_left");
  EXPECT_EQ(left.body["tp_id"], a.id);
  EXPECT_EQ(left.body["reason"], "left");
  // g1 now holds only b, g2 only a.
  Rider c = Connect();
  // A third rider joins g1 to see its list, so the two members are b and c itself.
  c.tcp->SendJson("join_group", json{{"group", "g1"}});
  auto list = c.tcp->Expect("group_members");
  EXPECT_EQ(list.body["members"].size(), 2u);
  EXPECT_TRUE(MemberById(list.body["members"], b.id).is_object());
  EXPECT_TRUE(MemberById(list.body["members"], a.id).is_null());
}

TEST_F(ServerGroups, InfoChangesRemoveNullKeysAndRaiseTheRevision) {
  Rider a = Connect(), b = Connect();
  Join(a, "g", json{{"mic", "off"}, {"bike", "red"}});
  b.tcp->SendJson("join_group", json{{"group", "g"}});
  auto list = b.tcp->Expect("group_members");
  a.tcp->Expect("member_joined");
  // The revision before any change, as b sees it on joining; the comparisons below build on it.
  int rev = MemberById(list.body["members"], a.id)["rev"];

  // The new info is merged into the old: mic is replaced, bike is removed by its null, and cadence
  // is added, leaving mic "on" and cadence 90.
  a.tcp->SendJson("update_info", json{{"info", {{"mic", "on"}, {"bike", nullptr}, {"cadence", 90}}}});
  for (Rider* r : {&a, &b}) {
    auto u = r->tcp->Expect("member_updated");
    EXPECT_EQ(u.body["group"], "g");
    EXPECT_EQ(u.body["member"]["tp_id"], a.id);
    EXPECT_EQ(u.body["member"]["info"], json({{"mic", "on"}, {"cadence", 90}}));
    EXPECT_GT(u.body["member"]["rev"], rev);
  }
  // The info change raised the revision by at least one, so the user change has to go beyond that:
  // from 3, say, the first must give more than 3 and the second more than 4.
  rev += 1;

  SetUser(a, "ann");
  auto u = b.tcp->Expect("member_updated");
  EXPECT_EQ(u.body["member"]["user_name"], "ann");
  EXPECT_EQ(u.body["member"]["user_id"], "ann@x");
  EXPECT_GT(u.body["member"]["rev"], rev);
  // Changing the user leaves the info as it was.
  EXPECT_EQ(u.body["member"]["info"], json({{"mic", "on"}, {"cadence", 90}}));
}

TEST_F(ServerGroups, RiderStatusGoesToTheOthersOfTheGroup) {
  Rider a = Connect(), b = Connect(), outsider = Connect();
  SetUser(a, "ann");
  a.tcp->Expect("member_updated");
  Join(a, "g");
  Join(b, "g");
  a.tcp->Expect("member_joined");
  Join(outsider, "h");

  a.tcp->SendJson("update_status", json{{"scene_id", "g"}, {"scene_pos", "12.5"}, {"speed", "31"}});
  auto s = b.tcp->Expect("rider_status_update");
  // The sender gave just the scene and the speed; the group, the id and the user fields are added
  // by the server from what it knows of a.
  EXPECT_EQ(s.body, json({{"group", "g"},
                          {"tp_id", a.id},
                          {"user_id", "ann@x"},
                          {"user_name", "ann"},
                          {"user_domain", "x"},
                          {"scene_id", "g"},
                          {"scene_pos", "12.5"},
                          {"speed", "31"}}));
  // Neither the sender nor another group hears it: their next message is something later.
  a.tcp->SendJson("update_info", json{{"info", {{"mic", "on"}}}});
  EXPECT_EQ(a.tcp->Expect("member_updated").body["member"]["tp_id"], a.id);
  outsider.tcp->SendJson("update_info", json{{"info", {{"mic", "on"}}}});
  EXPECT_EQ(outsider.tcp->Expect("member_updated").body["member"]["tp_id"], outsider.id);
}

TEST_F(ServerGroups, BroadcastTextReachesTheOthersUnchanged) {
  Rider a = Connect(), b = Connect();
  Join(a, "g");
  Join(b, "g");
  a.tcp->Expect("member_joined");
  a.tcp->Send("broadcast", "hello, riders");
  auto m = b.tcp->Expect("broadcast");
  // The text is not JSON, which a broadcast allows, and the whole message must arrive byte for
  // byte as a sent it.
  EXPECT_EQ(m.raw, Pdu("broadcast", "hello, riders"));
}

TEST_F(ServerGroups, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    const char* action;
    std::string data;
  };
  // Well formed and of the right shape, so its size is the sole ground for refusing it.
  const std::string bigInfo = json{{"info", {{"note", std::string(5000, 'n')}}}}.dump();
  // The joins with bad info name the valid group h: if the server moved the rider before it
  // checked the info, a would be gone from g and b would hear of it.
  const Case cases[] = {
      {"empty group id", "join_group", R"({"group":""})"},
      {"group id too long", "join_group", json{{"group", std::string(200, 'g')}}.dump()},
      {"group id not text", "join_group", R"({"group":5})"},
      {"join info not object", "join_group", R"({"group":"h","info":[1]})"},
      {"join info too large", "join_group", json{{"group", "h"}, {"info", {{"n", std::string(5000, 'n')}}}}.dump()},
      {"info too large", "update_info", bigInfo},
      {"info not object", "update_info", R"({"info":"mic"})"},
      {"info missing", "update_info", "{}"},
      {"user name not text", "update_user", R"({"user_id":"u","user_name":7})"},
      {"status not text", "update_status", R"({"scene_id":"g","scene_pos":[1],"speed":"1"})"},
      {"data not an object", "update_info", "\"mic\""},
  };
  Rider a = Connect(), b = Connect();
  Join(a, "g", json{{"mic", "off"}});
  b.tcp->SendJson("join_group", json{{"group", "g"}});
  int rev = MemberById(b.tcp->Expect("group_members").body["members"], a.id)["rev"];
  a.tcp->Expect("member_joined");

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    a.tcp->Send(k.action, k.data);
    auto e = a.tcp->Expect("error");
    EXPECT_EQ(e.body["req"], k.action);
    EXPECT_FALSE(e.body.value("reason", "").empty());
    // Whatever b hears next must be this status report, not a notice the refused request caused.
    a.tcp->SendJson("update_status", json{{"scene_id", "g"}, {"scene_pos", k.name}, {"speed", "0"}});
    auto s = b.tcp->Expect("rider_status_update");
    EXPECT_EQ(s.body["scene_pos"], k.name);
  }
  a.tcp->SendJson("update_info", json{{"info", {{"mic", "on"}}}});
  auto u = b.tcp->Expect("member_updated");
  // Exactly one more than at the start: neither the refused requests nor the status reports in
  // between may have raised the revision.
  EXPECT_EQ(u.body["member"]["rev"], rev + 1);
  // No "note" or "n" from the oversized infos was kept.
  EXPECT_EQ(u.body["member"]["info"], json({{"mic", "on"}}));
  EXPECT_EQ(u.body["group"], "g");
}

}  // namespace
}  // namespace cadro::server::testing
