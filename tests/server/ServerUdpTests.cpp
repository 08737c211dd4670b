// The UDP side of the communication server: hello and acknowledgement, binding by token, the
// voice relay within a group, and bindings that lapse. Ordering makes the negative checks exact:
// the server handles datagrams in arrival order and loopback keeps it, so a datagram that would
// have been relayed by mistake would arrive before the one the test waits for.

#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

class ServerUdp : public ServerFixture {
 protected:
  void SetUp() override { Start(); }
};

std::string Voice(char fill) { return std::string(1280, fill); }

TEST_F(ServerUdp, OnlyTheRightTokenIsAcknowledged) {
  Rider a = Connect();
  ASSERT_FALSE(a.token.empty());
  a.udp->Hello("");  // the bare tag
  a.udp->Hello(a.token + "x");
  a.udp->Hello(a.token.substr(1));
  a.udp->Hello(a.token);
  EXPECT_EQ(a.udp->Recv(), UdpClient::Ack());
  EXPECT_EQ(server->Stats().bound_clients, 1u);

  // A token given to another connection binds that connection, not this one.
  Rider b = Connect();
  a.udp->Hello(b.token);
  EXPECT_EQ(a.udp->Recv(), UdpClient::Ack());
  EXPECT_EQ(server->Stats().bound_clients, 1u);
}

TEST_F(ServerUdp, VoiceReachesTheOtherMembersOfTheGroupOnly) {
  Rider a = Connect(), b = Connect(), c = Connect(), d = Connect(), unbound = Connect();
  Join(a, "g1");
  Join(b, "g1");
  Join(unbound, "g1");
  Join(c, "g2");
  Join(d, "g2");
  for (Rider* r : {&a, &b, &c, &d}) Bind(*r);

  unbound.udp->Send(Voice('u'));  // from an address no hello has bound: goes nowhere
  a.udp->Send(Voice('a'));
  d.udp->Send(Voice('d'));
  EXPECT_EQ(b.udp->RecvVoice(), Voice('a'));
  EXPECT_EQ(c.udp->RecvVoice(), Voice('d'));
  b.udp->Send(Voice('b'));
  EXPECT_EQ(a.udp->RecvVoice(), Voice('b'));  // its own 'a' never came back first
  c.udp->Send(Voice('c'));
  EXPECT_EQ(d.udp->RecvVoice(), Voice('c'));

  // Any length passes through unchanged, except nothing: an empty datagram would end a channel.
  a.udp->Send("");
  a.udp->Send("x");
  EXPECT_EQ(b.udp->RecvVoice(), "x");
}

TEST_F(ServerUdp, VoiceFollowsTheSenderToItsNewGroup) {
  Rider a = Connect(), b = Connect(), c = Connect();
  Join(a, "g1");
  Join(b, "g1");
  Join(c, "g2");
  for (Rider* r : {&a, &b, &c}) Bind(*r);
  a.tcp->Expect("member_joined");
  Join(a, "g2");
  a.udp->Send(Voice('1'));
  EXPECT_EQ(c.udp->RecvVoice(), Voice('1'));
  b.tcp->Expect("member_left");
  Join(b, "-1");  // the lobby relays nothing
  b.udp->Send(Voice('2'));
  c.udp->Send(Voice('3'));
  EXPECT_EQ(a.udp->RecvVoice(), Voice('3'));
}

TEST_F(ServerUdp, BindingLapsesWithoutHellosAndOnDisconnect) {
  Rider a = Connect(), b = Connect(), quiet = Connect();
  for (Rider* r : {&a, &b, &quiet}) {
    Join(*r, "g");
    Bind(*r);
  }
  // a and b keep saying hello; quiet stops and loses its address.
  ASSERT_TRUE(WaitFor([&](const CommStats& s) {
    a.udp->Hello(a.token);
    b.udp->Hello(b.token);
    return s.bound_clients == 2;
  }));
  a.udp->Send(Voice('a'));
  EXPECT_EQ(b.udp->RecvVoice(), Voice('a'));
  quiet.udp->Hello(quiet.token);  // its first datagram is the answer, not a's voice
  EXPECT_EQ(quiet.udp->Recv(), UdpClient::Ack());

  b.tcp->Disconnect();
  ASSERT_TRUE(WaitFor([](const CommStats& s) { return s.connections == 2 && s.bound_clients <= 2; }));
  b.udp->Drain();
  b.udp->Hello(b.token);  // the token died with its connection
  a.udp->Hello(a.token);
  EXPECT_EQ(a.udp->Recv(), UdpClient::Ack());
  EXPECT_FALSE(b.udp->Recv(200ms));
}

}  // namespace
}  // namespace cadro::server::testing
