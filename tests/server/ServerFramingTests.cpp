// The TCP side of the communication server: framing, the channel reply, error replies to
// messages that are framed well but make no sense, and the connection limits.

#include <set>

#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

// SetUp starts the server before each test body, so these tests only open clients on Port(). Tests
// that change the configuration use ServerLimits, which leaves Start to them.
class ServerFraming : public ServerFixture {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(ServerFraming, LengthOutsideOneToOneMebibyteClosesTheConnection) {
  // One below the range, a negative length, one above it (1048576 + 1), and the lowest 32-bit
  // value, whose sign cannot be flipped without overflow. Each gets its own connection because the
  // server ends it.
  for (int32_t n : {0, -1, 1048577, INT32_MIN}) {
    SCOPED_TRACE(n);
    TcpClient c(Port());
    c.SendRaw(Header(n) + "{}");
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_F(ServerFraming, ChannelRequestIsAnsweredWithThePortAndAFreshToken) {
  TcpClient c(Port());
  std::string request = Frame(Pdu("create_udp_channel", ""));
  // The frame is a 4-byte length and 54 bytes of JSON. 54 is 0x36, sent low byte first, and the
  // explicit 4 below keeps the NULs that would otherwise end the literal.
  ASSERT_EQ(request.size(), 58u);
  ASSERT_EQ(request.substr(0, 4), std::string("\x36\0\0\0", 4));
  // Two requests in one segment: two replies, in order, each with its own token.
  c.SendRaw(request + request);
  std::set<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto m = c.Expect("create_udp_channel");
    // Comparing raw text rather than parsed JSON also fixes the key order and shows that the port
    // travels as a string. The prefix stops where the token starts, as that differs per reply.
    std::string prefix = R"({"action":"create_udp_channel","data":")" + std::to_string(server->UdpPort()) + R"(","token":")";
    EXPECT_EQ(m.raw.substr(0, prefix.size()), prefix);
    ASSERT_TRUE(m.pdu["token"].is_string());
    std::string token = m.pdu["token"];
    EXPECT_GE(token.size(), 16u);
    tokens.insert(token);
  }
  TcpClient other(Port());
  other.Send("create_udp_channel", "");
  tokens.insert(other.Expect("create_udp_channel").pdu["token"].get<std::string>());
  // A set drops duplicates, so three entries mean that both tokens of the first connection and the
  // one of the second all differ.
  EXPECT_EQ(tokens.size(), 3u);
}

TEST_F(ServerFraming, FrameSplitIntoSingleBytesIsReadWhole) {
  TcpClient c(Port());
  for (char ch : Frame(Pdu("create_udp_channel", ""))) c.SendRaw(std::string_view(&ch, 1));
  c.Expect("create_udp_channel");
}

TEST_F(ServerFraming, LargestFrameIsReadAndRefusedWithoutClosing) {
  TcpClient c(Port());
  // With empty data the channel request took 54 bytes, 18 of them the action, so the fixed text is
  // 36. Adding the 9 of "broadcast" gives 45, and the payload fills the rest of the mebibyte.
  std::string body = Pdu("broadcast", std::string(1048576 - 45, 'x'));
  ASSERT_EQ(body.size(), 1048576u);
  c.SendRaw(Frame(body));
  auto e = c.Expect("error");
  // The length is still legal for framing, so the refusal is an error reply and the next frame on
  // the same connection must be answered.
  EXPECT_EQ(e.body["reason"], "message too large");
  c.Send("create_udp_channel", "");
  c.Expect("create_udp_channel");
}

TEST_F(ServerFraming, StalledFrameIsClosedWhileAnIdleConnectionStays) {
  TcpClient idle(Port());
  TcpClient stalled(Port());
  // The header promises 100 bytes and only 9 follow, so the server is left waiting in the middle
  // of a frame.
  stalled.SendRaw(Header(100) + "{\"action\"");
  EXPECT_TRUE(stalled.WaitClosed());
  // The idle one has been quiet for longer, yet is still served.
  idle.Send("create_udp_channel", "");
  idle.Expect("create_udp_channel");
}

TEST_F(ServerFraming, BadMessagesGetAnErrorAndTheConnectionGoesOn) {
  // The req field is the action the error must echo. It is empty where the message is refused
  // before an action is known.
  struct Case {
    const char* name;
    std::string body;
    const char* req;
  };
  // The brackets balance, so the text is valid JSON and only its depth is at fault. The empty req
  // expected for it shows that the refusal comes before the action is looked at.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case cases[] = {
      {"not JSON", "{{{", ""},
      {"not an object", "[1,2]", ""},
      // The JSON library would end the text at the NUL and read a whole request before it.
      {"text after a NUL", std::string(R"({"action":"create_udp_channel"})") + '\0' + "{", ""},
      {"too deep", "{\"action\":\"join_group\",\"data\":" + deep + "}", ""},
      {"no action", R"({"data":"{}","token":null})", ""},
      {"unknown action", Pdu("dance", "{}"), "dance"},
      {"data not JSON", Pdu("join_group", "hello"), "join_group"},
      {"data an array", Pdu("update_info", "[1]"), "update_info"},
      {"data missing", R"({"action":"update_user"})", "update_user"},
      {"broadcast not text", R"({"action":"broadcast","data":{},"token":null})", "broadcast"},
  };
  // All cases share this connection, so one that closed it would make the next fail.
  TcpClient c(Port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.SendRaw(Frame(k.body));
    auto e = c.Expect("error");
    EXPECT_EQ(e.body["req"], k.req);
    EXPECT_FALSE(e.body.value("reason", "").empty());
  }
  c.Send("create_udp_channel", "");
  c.Expect("create_udp_channel");
}

// There is no SetUp here: each test lowers one limit in its configuration and then calls Start
// itself.
class ServerLimits : public ServerFixture {};

TEST_F(ServerLimits, ConnectionsPerAddressAreCapped) {
  auto config = TestConfig();
  config.max_connections_per_address = 2;
  Start(config);
  // Declarators are initialised left to right, so a and b take the two places and c is the one too
  // many.
  TcpClient a(Port()), b(Port()), c(Port());
  EXPECT_TRUE(c.WaitClosed());
  a.Send("create_udp_channel", "");
  a.Expect("create_udp_channel");
  b.Disconnect();
  // Only a is left once the server has noticed that b is gone. Connecting d before that could
  // still meet a full address.
  ASSERT_TRUE(WaitFor([](const CommStats& s) { return s.connections == 1; }));
  TcpClient d(Port());  // a freed place can be taken again
  d.Send("create_udp_channel", "");
  d.Expect("create_udp_channel");
}

TEST_F(ServerLimits, MessagesBeyondTheRateAreRefused) {
  auto config = TestConfig();
  config.messages_per_second = 5;
  Start(config);
  TcpClient c(Port());
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += Frame(Pdu("create_udp_channel", ""));
  c.SendRaw(burst);
  int answered = 0, refused = 0;
  while (answered + refused < 50) {
    auto m = c.Next();
    // A missing reply must end the test here, since the loop counts on reaching 50.
    ASSERT_TRUE(m);
    if (m->action == "create_udp_channel") ++answered;
    else if (m->action == "error" && m->body["reason"] == "too many requests") ++refused;
    else FAIL() << m->raw;
  }
  // Only lower bounds are checked, because time passing during the burst may let more than five
  // through.
  EXPECT_GE(answered, 5);
  EXPECT_GE(refused, 1);
}

TEST_F(ServerLimits, FullGroupRefusesAJoinAndKeepsTheRiderWhereItWas) {
  auto config = TestConfig();
  config.max_group_members = 2;
  Start(config);
  Rider a = Connect(), b = Connect(), c = Connect();
  Join(a, "g");
  Join(b, "g");
  Join(c, "h");
  c.tcp->SendJson("join_group", json{{"group", "g"}});
  auto e = c.tcp->Expect("error");
  EXPECT_EQ(e.body, json({{"req", "join_group"}, {"reason", "group full"}}));
  Rider d = Connect();
  d.tcp->SendJson("join_group", json{{"group", "h"}});
  auto list = d.tcp->Expect("group_members");
  // Had the failed join taken c out of h, d would be listed alone.
  ASSERT_EQ(list.body["members"].size(), 2u);  // c is still in h
  EXPECT_EQ(list.body["members"][0]["tp_id"], c.id);
}

TEST_F(ServerLimits, ReaderThatNeverReadsIsDropped) {
  auto config = TestConfig();
  config.send_queue_limit = 64 << 10;
  Start(config);
  Rider slow = Connect(), fast = Connect();
  Join(slow, "g");
  Join(fast, "g");
  // Reading this notice shows that both are in the group before the flood. Nothing is read from
  // slow afterwards.
  slow.tcp->Expect("member_joined");
  // The slow rider stops reading; the other floods it with status reports until it is dropped.
  json status = {{"scene_id", "g"}, {"scene_pos", std::string(200, 'p')}, {"speed", "1"}};
  std::string chunk;
  // Each report exceeds 200 bytes, so one chunk is over 100 KB, more than the 64 KB queue limit.
  // Several rounds may still be needed, as socket buffers fill too.
  for (int i = 0; i < 500; ++i) chunk += Frame(Pdu("update_status", status.dump()));
  bool dropped = false;
  for (int round = 0; round < 2000 && !dropped; ++round) {
    fast.tcp->SendRaw(chunk);
    // The zero wait takes only what has already arrived, so fast keeps reading and does not become
    // a slow reader itself.
    while (Readable(fast.tcp->fd, 0ms)) {
      auto m = fast.tcp->Next();
      ASSERT_TRUE(m);
      if (m->action == "member_left") {
        EXPECT_EQ(m->body["tp_id"], slow.id);
        EXPECT_EQ(m->body["reason"], "disconnected");
        dropped = true;
      }
    }
  }
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace cadro::server::testing
