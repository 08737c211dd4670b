// The communication server against hostile or unusual clients: a dual-stack listener, log lines
// built from client texts, hello floods and hellos from a forged source.

#include <algorithm>

#include "ServerHttpsSupport.h"
#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

std::string Voice(char fill) { return std::string(1280, fill); }

class ServerCommBounds : public ServerFixture {
 protected:
  CommConfig Config() {
    CommConfig c = TestConfig();
    c.log = log.Sink();
    return c;
  }
  // Everything the server received so far has been handled once a TCP answer comes back: the io
  // thread handles a batch of datagrams whole before it reads the next TCP message.
  void Settle(Rider& r, uint64_t received) {
    ASSERT_TRUE(WaitFor([&](const CommStats& s) { return s.udp_received >= received; }));
    r.tcp->SendJson("update_info", {{"info", {{"sync", ++syncs}}}});
    for (;;) {  // joins of others may come first
      auto m = r.tcp->Next();
      ASSERT_TRUE(m);
      if (m->action == "member_updated" && m->body["member"]["tp_id"] == r.id) return;
    }
  }
  // Datagrams that arrived so far equal to one of `what`.
  static int CountDatagrams(UdpClient& u, std::initializer_list<std::string> what) {
    int n = 0;
    while (auto d = u.Recv(0ms))
      if (std::find(what.begin(), what.end(), *d) != what.end()) ++n;
    return n;
  }

  LogLines log;
  int syncs = 0;
};

TEST_F(ServerCommBounds, ADualStackListenerRelaysVoiceBetweenIPv4AndIPv6Clients) {
  CommConfig c = Config();
  c.bind_address = "::";
  Start(c);
  Rider v4 = Connect("127.0.0.1"), v6 = Connect("::1");
  Join(v4, "g");
  Join(v6, "g");
  Bind(v4);  // the IPv4 hello, seen by the server as ::ffff:127.0.0.1, is acknowledged
  Bind(v6);
  v4.udp->Send(Voice('4'));
  EXPECT_EQ(v6.udp->RecvVoice(), Voice('4'));
  v6.udp->Send(Voice('6'));
  EXPECT_EQ(v4.udp->RecvVoice(), Voice('6'));
  EXPECT_TRUE(log.WaitFor("127.0.0.1:"));  // named as the IPv4 client it is
  EXPECT_EQ(log.All().find("::ffff:"), std::string::npos);
}

TEST_F(ServerCommBounds, ADualStackListenerCountsConnectionsByRealAddress) {
  CommConfig c = Config();
  c.bind_address = "::";
  c.max_connections_per_address = 2;
  Start(c);
  TcpClient a(Port()), b(Port());
  for (TcpClient* t : {&a, &b}) {
    t->Send("create_udp_channel", "");
    t->Expect("create_udp_channel");
  }
  TcpClient third(Port());
  EXPECT_TRUE(third.WaitClosed());
  // Neither the IPv6 client nor another IPv4 address shares 127.0.0.1's count.
  TcpClient v6(Port(), 0, "::1"), other(Port(), 0, "127.0.0.1", "127.0.0.2");
  for (TcpClient* t : {&v6, &other}) {
    ASSERT_TRUE(t->connected);
    t->Send("create_udp_channel", "");
    t->Expect("create_udp_channel");
  }
}

TEST_F(ServerCommBounds, ClientTextsInLogLinesAreEscapedAndCapped) {
  Start(Config());
  Rider a = Connect();
  const std::string forged("g\nFORGED comm: line\r\0tail", 25);
  Join(a, forged);
  a.tcp->Send(std::string(60 * 1024, 'A') + "\nFORGED", "");
  a.tcp->Expect("error");
  a.tcp->SendJson("join_group", {{"group", "-1"}});  // leaves the group: one more line with its id
  a.tcp->Expect("group_members");
  ASSERT_TRUE(log.WaitFor("left group g\\x0aFORGED"));
  const std::string all = log.All();
  size_t lines = 0;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(all.data() + start, end - start);
    SCOPED_TRACE(std::string(line.substr(0, 200)));
    EXPECT_NE(line.substr(0, 6), "FORGED") << "a forged line";
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\0'), std::string::npos);
    EXPECT_LT(line.size(), 1024u);
    ++lines;
  }
  EXPECT_GT(lines, 3u);
  EXPECT_NE(all.find("\\x0d\\x00tail"), std::string::npos);
}

TEST_F(ServerCommBounds, HelloFloodsAreRateLimitedAndABindingMovesRarely) {
  Start(Config());
  Rider a = Connect();
  Join(a, "g");
  UdpClient second(server->UdpPort());  // the same client from a second port
  constexpr int Hellos = 2000;
  for (int i = 0; i < Hellos; ++i) (i % 2 ? *a.udp : second).Hello(a.token);
  Rider honest = Connect();
  Bind(honest);  // answered in the middle of the flood
  Settle(a, Hellos);
  int acks = CountDatagrams(*a.udp, {UdpClient::Ack()}) + CountDatagrams(second, {UdpClient::Ack()});
  EXPECT_GE(acks, 1);
  EXPECT_LE(acks, 50) << "of " << Hellos << " hellos";
  const std::string all = log.All();
  size_t bindings = 0;
  for (size_t at = 0; (at = all.find(" UDP ", at)) != std::string::npos; ++at) ++bindings;
  EXPECT_LE(bindings, 6u) << all.substr(0, 2000);
}

TEST_F(ServerCommBounds, AForgedHelloGetsACappedShareOfTheGroupsVoice) {
  CommConfig c = Config();
  c.unconfirmed_per_second = 20;
  Start(c);
  Rider owner = Connect(), b = Connect(), d = Connect(), listener = Connect();
  for (Rider* r : {&owner, &b, &d, &listener}) Join(*r, "g");
  for (Rider* r : {&b, &d, &listener}) Bind(*r);
  // The owner's token said from another host: where a forged source would point the voice.
  UdpClient victim(server->UdpPort(), "127.0.0.1", "127.0.0.2");
  victim.Hello(owner.token);
  ASSERT_EQ(victim.Recv(), UdpClient::Ack());
  ASSERT_TRUE(log.WaitFor("another host than its connection"));
  const uint64_t before = server->Stats().udp_received;
  constexpr int Each = 200;
  for (int i = 0; i < Each; ++i) {
    b.udp->Send(Voice('b'));
    d.udp->Send(Voice('d'));
  }
  Settle(b, before + 2 * Each);
  const int reflected = CountDatagrams(victim, {Voice('b'), Voice('d')});
  const int heard = CountDatagrams(*listener.udp, {Voice('b'), Voice('d')});
  EXPECT_EQ(heard, 2 * Each);  // a member on its own host hears everything
  EXPECT_GE(reflected, 1);
  EXPECT_LE(reflected, 100) << "of " << 2 * Each;

  // A token from another host cannot take a member's own address, which would move that member's
  // voice into the thief's group.
  Rider thief = Connect("127.0.0.1", "127.0.0.2"), accomplice = Connect();
  Join(thief, "elsewhere");
  Join(accomplice, "elsewhere");
  Bind(accomplice);
  b.udp->Drain();  // d's voice from above
  listener.udp->Hello(thief.token);
  listener.udp->Send(Voice('l'));
  EXPECT_EQ(b.udp->RecvVoice(), Voice('l'));
}

}  // namespace
}  // namespace cadro::server::testing
