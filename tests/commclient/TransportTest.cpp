/*
 * Drives a Transport from both ends, with a TCP peer as the communication server and UDP peers as
 * its voice side. A create_udp_channel reply on TCP names a port and a token, the transport says
 * hello there, and an acknowledgement makes the voice channel ready. Other TCP bodies go up to the
 * message callback and voice datagrams to the second callback. The fixture connects before each
 * test, and the tests check what gets through, what is dropped and what closing leaves behind.
 */
#include "CommClient/Transport.h"

#include "commclient/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

using LibCommClient::Transport;
using namespace commtest;

namespace {

// data goes in as raw JSON, so the caller adds the quotes. That lets a test send null or a bare
// number in its place.
std::string ChannelReply(const std::string& data, const std::string& token) {
    return R"({"action":"create_udp_channel","data":)" + data + R"(,"token":")" + token + R"("})";
}

}  // namespace

class CommTransport : public ::testing::Test {
protected:
    // Connecting is done here and not in a constructor because the ASSERT macros need a function
    // that returns void.
    void SetUp() override {
        ASSERT_EQ(transport.Connect(), 0);
        ASSERT_TRUE(tcp.Accept());
    }

    // The channel reply for udp, acknowledged.
    void OpenChannel(UdpPeer& udp, const std::string& token) {
        tcp.SendFrame(ChannelReply('"' + std::to_string(udp.Port()) + '"', token));
        // The hello has to be received before the acknowledgement is sent, as it tells the peer
        // which address to answer.
        ASSERT_EQ(ToText(udp.Receive().value()), std::string(LibCommClient::HELLO_TAG) + token);
        udp.Reply(AckBytes());
        ASSERT_TRUE(WaitUntil([&] { return transport.IsUdpReady(); }));
    }

    ConsoleCapture console;
    TcpPeer tcp;
    Inbox<Bytes> messages;
    Inbox<Bytes> voice;
    // Last member on purpose: it needs the port of tcp when it is built, and it is destroyed
    // before the inboxes its callbacks write to.
    Transport transport{"127.0.0.1", tcp.Port(),
                        [this](const Bytes& body) {
                            messages.Push(body);
                            return 0;
                        },
                        [this](const Bytes& datagram) {
                            voice.Push(datagram);
                            return 0;
                        }};
};

TEST_F(CommTransport, ChannelExchangeOpensTheVoiceChannel) {
    EXPECT_EQ(console.Count("Connect to communication server at 127.0.0.1:" + std::to_string(tcp.Port())), 1);
    EXPECT_TRUE(transport.IsConnected());
    EXPECT_FALSE(transport.IsUdpReady());
    transport.SendUdpData(ToBytes("too early"));  // no channel yet: nothing, no error

    transport.CreateUdpChannel();
    const std::string request = R"({"action":"create_udp_channel","data":"","token":null})";
    // 4 header bytes and 54 of JSON, compared as one block.
    EXPECT_EQ(tcp.ReadExact(58), TcpPeer::Frame(request));

    UdpPeer udp;
    tcp.SendFrame(ChannelReply('"' + std::to_string(udp.Port()) + '"', "tk"));
    const std::string after = R"({"action":"member_joined","data":"{}","token":null})";
    // Sent right behind the reply: if the reply were passed up, it would be popped before this
    // one.
    tcp.SendFrame(after);
    EXPECT_EQ(ToText(messages.Pop().value()), after);  // the reply itself never goes up
    EXPECT_EQ(ToText(udp.Receive().value()), std::string(LibCommClient::HELLO_TAG) + "tk");
    // Sending the hello is not enough; the channel counts as ready only after the acknowledgement.
    EXPECT_FALSE(transport.IsUdpReady());

    udp.Reply(AckBytes());
    ASSERT_TRUE(WaitUntil([&] { return transport.IsUdpReady(); }));
    transport.SendUdpData(ToBytes("pcm out"));
    EXPECT_EQ(ToText(udp.Receive().value()), "pcm out");
    udp.Reply("pcm in");
    EXPECT_EQ(ToText(voice.Pop().value()), "pcm in");
    EXPECT_EQ(messages.Size(), 0u);
}

// Bodies must arrive byte for byte. The one with extra spaces would change if it were parsed and
// written out again.
TEST_F(CommTransport, EveryOtherBodyGoesUpUnchanged) {
    const std::string bodies[] = {
        R"({"action":"something_new","data":"x","token":null})",
        R"({ "action" : "group_members", "data" : "{}" })",
        R"({"data":"no action"})",
        "not json at all",
        R"({"action":"create_udp_channel")",  // cut short: not the channel reply
        R"([1,2,3])",
    };
    for (const auto& body : bodies)
        tcp.SendFrame(body);
    for (const auto& body : bodies)
        EXPECT_EQ(ToText(messages.Pop().value()), body);
    EXPECT_TRUE(transport.IsConnected());
}

// The port must be a JSON string of digits only, within 1 to 65535. A leading space, a sign or a
// trailing letter rules it out, 99999999999 does not fit in 32 bits, and an unquoted 5 is no
// string.
TEST_F(CommTransport, ChannelReplyWithoutADecimalPortIsDropped) {
    for (const std::string data : {R"("abc")", R"("")", R"("12a")", R"(" 12")", R"("0")", R"("70000")", R"("-5")",
                                   R"("99999999999")", "null", "5"}) {
        tcp.SendFrame(ChannelReply(data, "t"));
        // When this one arrives, the bad reply before it has been handled, so the console can be
        // checked without waiting.
        tcp.SendFrame(R"({"action":"next"})");
        EXPECT_EQ(ToText(messages.Pop().value()), R"({"action":"next"})") << data;
        EXPECT_EQ(console.CountContaining("Dropped a create_udp_channel reply"), 1) << data;
        EXPECT_EQ(console.CountContaining("UDP Connect"), 0) << data;
        // Each round expects a count of one, so lines from the previous round must go.
        console.Clear();
    }
    EXPECT_TRUE(transport.IsConnected());
    EXPECT_FALSE(transport.IsUdpReady());
}

TEST_F(CommTransport, SecondChannelReplyStopsThePreviousChannel) {
    UdpPeer first;
    OpenChannel(first, "one");
    // Linux reports an ICMP port-unreachable only on a connected UDP socket, so ReceiveError
    // depends on this.
    first.ConnectToSender();

    UdpPeer second;
    tcp.SendFrame(ChannelReply('"' + std::to_string(second.Port()) + '"', "two"));
    EXPECT_EQ(ToText(second.Receive().value()), std::string(LibCommClient::HELLO_TAG) + "two");
    EXPECT_FALSE(transport.IsUdpReady());  // the new channel has not been acknowledged

    // The old channel's socket is closed: a datagram to it draws a port-unreachable.
    first.Reply("anyone?");
    EXPECT_EQ(first.ReceiveError(), ECONNREFUSED);

    second.Reply(AckBytes());
    EXPECT_TRUE(WaitUntil([&] { return transport.IsUdpReady(); }));
}

TEST_F(CommTransport, BroadcastSendsTheTextAsItIs) {
    // Text that looks like JSON is still sent as a string, with its quotes escaped, and not as a
    // nested object.
    transport.BroadcastTcpMessage(R"({"x":1} "quoted")");
    EXPECT_EQ(tcp.ReadFrame(), R"({"action":"broadcast","data":"{\"x\":1} \"quoted\"","token":null})");
}

TEST_F(CommTransport, CloseWithoutChannelStopsTcp) {
    transport.Close();
    EXPECT_FALSE(transport.IsConnected());
    EXPECT_FALSE(transport.IsUdpReady());
    EXPECT_EQ(tcp.ReadExact(1), std::nullopt);
    // Closing twice must do no harm.
    transport.Close();
    EXPECT_THROW(transport.SendTcpPdu("x", ""), std::system_error);
}

TEST_F(CommTransport, CloseStopsBothHalves) {
    UdpPeer udp;
    OpenChannel(udp, "k");
    udp.ConnectToSender();
    transport.Close();
    EXPECT_FALSE(transport.IsConnected());
    EXPECT_FALSE(transport.IsUdpReady());
    // Voice is dropped quietly after Close, whereas a TCP send throws.
    transport.SendUdpData(ToBytes("after close"));
    udp.Reply("anyone?");
    EXPECT_EQ(udp.ReceiveError(), ECONNREFUSED);
}

TEST_F(CommTransport, PeerClosingLosesTheConnection) {
    tcp.CloseClient();
    EXPECT_TRUE(WaitUntil([&] { return !transport.IsConnected(); }));
}

// Stays outside the fixture, whose SetUp connects. The null callbacks and port 1 are never used
// because Connect is not called.
TEST(CommTransportIdle, SendingBeforeConnectThrows) {
    Transport idle("127.0.0.1", 1, nullptr, nullptr);
    EXPECT_FALSE(idle.IsConnected());
    EXPECT_THROW(idle.CreateUdpChannel(), std::system_error);
    idle.SendUdpData(ToBytes("x"));
    idle.Close();
}
