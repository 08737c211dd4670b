/*
 * Drives a real UdpConnnection against a UdpPeer on loopback, with time under the test's control.
 * The channel reads a FakeClock through the stopwatch it is given, so tests step through seconds
 * of hello pacing without sleeping. Setting the clock waits for the receive thread to catch up,
 * and only then is the peer checked for a hello. Datagrams from the peer that are not
 * acknowledgements go through the handler into an inbox for the test thread.
 */
#include "CommClient/UdpConnnection.h"

#include "commclient/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <atomic>

using LibCommClient::UdpConnnection;
using namespace commtest;

namespace {

// The channel's stopwatch, moved by the test. The receive thread sleeps until the next hello is
// due by it, so a move wakes the thread. Settle waits until the thread has read it twice more:
// the second read comes after whatever the first one made due has been sent.
class FakeClock {
public:
    UdpConnnection::Stopwatch Stopwatch() {
        return [this] {
            // Counted before the time is loaded, and Set stores the time before Settle looks at
            // the count. A read that Settle sees as new has therefore used the new time; the other
            // way round, a read of the old time could pass for it.
            ++reads;
            return now.load();
        };
    }
    void Wakes(UdpConnnection* value) { channel = value; }
    void Set(std::int64_t ms) {
        now = ms;
        Settle();
    }
    void Settle() {
        for (int look = 0; look < 2; ++look) {
            // Taken before the wake, so that a read the wake causes at once still counts as new.
            const int seen = reads.load();
            if (channel)
                channel->ClockMoved();
            ASSERT_TRUE(WaitUntil([&] { return reads.load() > seen; }));
        }
    }

private:
    std::atomic<std::int64_t> now{0};
    std::atomic<int> reads{0};
    UdpConnnection* channel = nullptr;
};

bool IsHello(const Bytes& datagram) {
    return ToText(datagram).starts_with(UdpConnnection::HELLO);
}

}  // namespace

// The channel is declared last and so destroyed first, before the clock, inbox and peer. The peer
// is held by pointer so that a test can take the server away and bring it back on a chosen port.
class CommUdp : public ::testing::Test {
protected:
    // The peer is consulted only when port is 0, so a test without a peer must pass one. The clock
    // learns of the channel before Start, because Settle can wake only a channel it knows.
    void Open(std::optional<std::string> token = "tok", std::int32_t port = 0) {
        channel = std::make_unique<UdpConnnection>(
            "127.0.0.1", port != 0 ? port : peer->Port(), std::move(token),
            [this](const Bytes& datagram) {
                voice.Push(datagram);
                return 0;
            },
            clock.Stopwatch());
        clock.Wakes(channel.get());
        ASSERT_EQ(channel->Start(), 0);
    }

    // Voice from the peer, skipping nothing: the test sends a marker after what it checks.
    std::optional<Bytes> NextNonHello() {
        // Hellos share the socket with voice, so they are read and discarded here. The loop ends
        // with nullopt once Receive gives up.
        while (auto datagram = peer->Receive())
            if (!IsHello(*datagram))
                return datagram;
        return std::nullopt;
    }

    ConsoleCapture console;
    FakeClock clock;
    std::unique_ptr<UdpPeer> peer = std::make_unique<UdpPeer>();
    Inbox<Bytes> voice;
    std::unique_ptr<UdpConnnection> channel;
};

TEST_F(CommUdp, HelloIsTheTagAndTheToken) {
    Open("s3cret");
    EXPECT_EQ(console.Count("UDP Connect to server at 127.0.0.1:" + std::to_string(peer->Port())), 1);
    EXPECT_EQ(ToText(peer->Receive().value()), std::string(LibCommClient::HELLO_TAG) + "s3cret");
}

TEST_F(CommUdp, NoTokenStillSaysHello) {
    Open(std::nullopt);
    EXPECT_EQ(peer->Receive().value(), ToBytes(LibCommClient::HELLO_TAG));
}

TEST_F(CommUdp, HellosEveryHalfSecondUntilAckedThenEveryFifteen) {
    Open();
    ASSERT_TRUE(peer->Receive());  // at 0 ms, at once
    struct Step {
        std::int64_t at_ms;
        bool hello;
    };
    const Step before_ack[] = {{499, false}, {500, true}, {999, false}, {1000, true}};
    for (const auto& step : before_ack) {
        clock.Set(step.at_ms);
        // Checked without waiting: Set has returned, so a hello that was due is already in the
        // peer's queue.
        ASSERT_EQ(peer->HasPending(), step.hello) << step.at_ms;
        if (step.hello) {
            ASSERT_TRUE(IsHello(peer->Receive().value()));
        }
    }
    peer->Reply(AckBytes());
    ASSERT_TRUE(WaitUntil([&] { return channel->HelloAcked(); }));
    // The acknowledgement arrives with the clock at 1000, the time of the last hello. The one that
    // would have been due at 1500 is dropped, and the next come at 1000 + 15000 and 15000 later.
    const Step after_ack[] = {{1500, false}, {15999, false}, {16000, true}, {30999, false}, {31000, true}};
    for (const auto& step : after_ack) {
        clock.Set(step.at_ms);
        ASSERT_EQ(peer->HasPending(), step.hello) << step.at_ms;
        if (step.hello) {
            ASSERT_TRUE(IsHello(peer->Receive().value()));
        }
    }
    EXPECT_EQ(console.Count("UDP channel acked by server."), 1);
}

TEST_F(CommUdp, AHelloSentLateKeepsThePaceOfItsDeadline) {
    Open();
    ASSERT_TRUE(peer->Receive());  // at 0 ms
    struct Step {
        std::int64_t at_ms;
        bool hello;
    };
    // The thread gets to the hello due at 500 only at 530: the next is still due at 1000. A stall
    // longer than a whole interval starts the pace afresh.
    const Step steps[] = {{530, true}, {999, false}, {1000, true}, {2700, true}, {3199, false}, {3200, true}};
    // Counted from the late hello at 530, the next would be due at 1030 and the step at 1000 would
    // fail. After the stall the count does start from the late one: 2700 + 500 is 3200.
    for (const auto& step : steps) {
        clock.Set(step.at_ms);
        ASSERT_EQ(peer->HasPending(), step.hello) << step.at_ms;
        if (step.hello) {
            ASSERT_TRUE(IsHello(peer->Receive().value()));
        }
        // By 2700 the hellos due at 1500, 2000 and 2500 have all been missed. Sending each of them
        // would leave further datagrams here.
        ASSERT_FALSE(peer->HasPending()) << "one hello at a time, also after a stall";
    }
}

TEST_F(CommUdp, OnlyTheExactAcknowledgementCounts) {
    Bytes longer = AckBytes();
    longer.push_back('!');
    Bytes shorter = AckBytes();
    shorter.pop_back();
    Bytes altered = AckBytes();
    // Same length with one bit changed, so comparing sizes or a later part alone would not be
    // enough.
    altered[0] ^= 0x20;
    Open();
    ASSERT_TRUE(peer->Receive());
    for (const Bytes& not_ack : {longer, shorter, altered}) {
        peer->Reply(not_ack);
        // Popped first, so the thread has dealt with the datagram before the flag is read. What is
        // not an acknowledgement is delivered as voice.
        EXPECT_EQ(voice.Pop(), not_ack);
        EXPECT_FALSE(channel->HelloAcked());
    }
    peer->Reply(AckBytes());
    peer->Reply(AckBytes());  // the answer to a keep-alive
    peer->Reply("marker");
    EXPECT_EQ(ToText(voice.Pop().value()), "marker");  // acks never reach the callback
    EXPECT_TRUE(channel->HelloAcked());
    EXPECT_EQ(console.Count("UDP channel acked by server."), 1);
}

TEST_F(CommUdp, OversizedDatagramsAreCutBothWays) {
    Open();
    // The peer answers whoever sent to it last, so it must receive the hello before Reply has an
    // address. The tests below do the same.
    peer->Receive();
    peer->Reply(Bytes(2000, 7));
    EXPECT_EQ(voice.Pop(), Bytes(UdpConnnection::PACKET_LIMIT, 7));

    // The result is the payload alone, with no header added as on TCP.
    EXPECT_EQ(channel->SendData(Bytes(UdpConnnection::PACKET_LIMIT + 1, 9)), UdpConnnection::PACKET_LIMIT);
    EXPECT_EQ(NextNonHello(), Bytes(UdpConnnection::PACKET_LIMIT, 9));
    EXPECT_EQ(channel->SendData({}), 0);
    channel->SendData(ToBytes("after"));
    EXPECT_EQ(ToText(NextNonHello().value()), "after");  // the empty array sent nothing
}

TEST_F(CommUdp, ZeroLengthDatagramEndsTheChannel) {
    Open();
    peer->Receive();
    // UDP allows an empty datagram, which a receive reports as 0 bytes, just as TCP reports a
    // close. The channel treats it as the end.
    peer->Reply(Bytes{});
    ASSERT_TRUE(WaitUntil([&] { return !channel->IsReceiving(); }));
    EXPECT_EQ(console.Count("Socket closed by peer"), 1);
}

TEST_F(CommUdp, UnreachablePortDoesNotEndTheChannel) {
    const std::int32_t port = ClosedUdpPort();
    peer.reset();
    Open("tok", port);
    // Each hello draws an ICMP port-unreachable, which the socket reports as refused.
    for (std::int64_t at : {0, 500, 1000, 1500})
        clock.Set(at);
    EXPECT_TRUE(channel->IsReceiving());
    // Only the connect line: the refusals are neither fatal nor printed.
    EXPECT_EQ(console.Lines().size(), 1u) << ::testing::PrintToString(console.Lines());

    peer = std::make_unique<UdpPeer>(port);  // the server's port comes up
    clock.Set(2000);
    ASSERT_EQ(ToText(peer->Receive().value()), std::string(LibCommClient::HELLO_TAG) + "tok");
    peer->Reply(AckBytes());
    EXPECT_TRUE(WaitUntil([&] { return channel->HelloAcked(); }));
}

TEST_F(CommUdp, AHandlerThatThrowsCostsOnlyItsDatagram) {
    // Built by hand because Open has a fixed handler. The order stays the same: the clock is told
    // of the channel before Start.
    channel = std::make_unique<UdpConnnection>(
        "127.0.0.1", peer->Port(), "tok",
        [this](const Bytes& datagram) {
            if (ToText(datagram) == "bad")
                throw std::runtime_error("no");
            voice.Push(datagram);
            return 0;
        },
        clock.Stopwatch());
    clock.Wakes(channel.get());
    ASSERT_EQ(channel->Start(), 0);
    peer->Receive();
    peer->Reply("bad");
    peer->Reply("good");
    EXPECT_EQ(ToText(voice.Pop().value()), "good");
    EXPECT_EQ(console.Count("Dropped a UDP datagram, its handler failed: no"), 1);
}

TEST_F(CommUdp, StopEndsTheThreadAndLaterSendsAreDropped) {
    Open();
    peer->Receive();
    channel->Stop();
    EXPECT_FALSE(channel->IsReceiving());
    // A late send reports 0 bytes and does not throw, unlike the TCP connection after its Stop.
    EXPECT_EQ(channel->SendData(ToBytes("late")), 0);
    EXPECT_EQ(console.Lines().size(), 1u) << ::testing::PrintToString(console.Lines());
}
