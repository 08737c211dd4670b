/*
 * Drives a real TcpConnnection against a TcpPeer on loopback. Bytes the peer sends are cut into
 * bodies by the connection and passed to the fixture's handler, which puts them in an inbox that
 * the test thread pops. The other direction goes through SendData and is read back by the peer.
 * Endings are judged by IsReceiving and by the captured console lines. Most tests call Connect
 * first; those on failed starts and on the header codec build what they need themselves.
 */
#include "CommClient/TcpConnnection.h"

#include "commclient/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <thread>

using LibCommClient::TcpConnnection;
using namespace commtest;

namespace {

// The connection is declared last and so destroyed first, while the inbox and the flag its handler
// uses still exist.
class CommTcp : public ::testing::Test {
protected:
    void Connect(int body_timeout_ms = TcpConnnection::BODY_TIMEOUT_MS) {
        conn = std::make_unique<TcpConnnection>(
            "127.0.0.1", peer.Port(),
            [this](const Bytes& body) {
                // Reading and clearing the flag in one step makes the handler refuse exactly one
                // message.
                if (throw_next.exchange(false))
                    throw std::runtime_error("handler refused it");
                received.Push(body);
                return 0;
            },
            body_timeout_ms);
        // Start can succeed before Accept runs, because the kernel completes the handshake for a
        // listening socket. Both calls can therefore be made in turn on one thread.
        ASSERT_EQ(conn->Start(), 0);
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(conn->IsReceiving());
    }

    ConsoleCapture console;
    TcpPeer peer;
    Inbox<Bytes> received;
    std::atomic<bool> throw_next{false};
    std::unique_ptr<TcpConnnection> conn;
};

// Puts the case's name into the test name in place of its index. GoogleTest accepts only letters,
// digits and underscores there, and the names must be unique within the suite.
template <typename P>
std::string ParamName(const ::testing::TestParamInfo<P>& param) {
    return param.param.name;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes joined(a.size() + b.size());
    std::copy(a.begin(), a.end(), joined.begin());
    std::copy(b.begin(), b.end(), joined.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return joined;
}

}  // namespace

TEST_F(CommTcp, StartSaysWhereItConnects) {
    Connect();
    EXPECT_EQ(console.Count("TCP Connect to server at 127.0.0.1:" + std::to_string(peer.Port())), 1);
}

struct Segmenting {
    const char* name;
    std::vector<std::string> bodies;  // what the peer frames, back to back
    std::size_t segment;              // bytes per send; 0 sends the whole stream at once
};

class TcpSegmenting : public CommTcp, public ::testing::WithParamInterface<Segmenting> {};

TEST_P(TcpSegmenting, DeliversEachBodyOnceWholeAndInOrder) {
    Connect();
    Bytes stream;
    for (const auto& body : GetParam().bodies)
        stream = Concat(stream, TcpPeer::Frame(body));
    // For a segment of 0 the step is the whole stream, so the loop below sends once. With "hello"
    // and a segment of 2, the 9-byte frame goes out as 2+2+2+2+1, which splits the header and the
    // body.
    const std::size_t segment = GetParam().segment == 0 ? stream.size() : GetParam().segment;
    for (std::size_t at = 0; at < stream.size(); at += segment) {
        // Each piece reaches a reader that has taken the one before: it sees the pieces apart.
        if (GetParam().segment != 0) {
            ASSERT_TRUE(peer.WaitClientReadAll());
        }
        peer.SendRaw(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + segment)));
    }
    for (const auto& body : GetParam().bodies) {
        const auto got = received.Pop();
        ASSERT_TRUE(got);
        EXPECT_EQ(ToText(*got), body);
    }
    // The marker follows everything else in the stream, so a repeated or invented body would be
    // popped here in its place.
    peer.SendFrame("end");
    ASSERT_EQ(ToText(received.Pop().value()), "end");
    EXPECT_EQ(received.Size(), 0u);
    EXPECT_TRUE(conn->IsReceiving());
}

// In the last case the 7-byte body makes an 11-byte frame, so the third 5-byte piece holds its
// final byte and the whole header of "bb".
INSTANTIATE_TEST_SUITE_P(
    CommTcp, TcpSegmenting,
    ::testing::Values(Segmenting{"one_frame_one_segment", {R"({"action":"a","data":"","token":null})"}, 0},
                      Segmenting{"one_frame_three_byte_segments", {std::string(200, 'x')}, 3},
                      Segmenting{"header_split_then_body", {"hello"}, 2},
                      Segmenting{"two_frames_one_segment", {"first", "second"}, 0},
                      Segmenting{"frames_cut_across_boundaries", {"aaaaaaa", "bb", "ccccccccccc"}, 5}),
    ParamName<Segmenting>);

// The limit itself is still allowed; one byte more, 1048577, is refused in the length_over_limit
// case below.
TEST_F(CommTcp, ReceivesTheLargestBody) {
    Connect();
    const std::string body(TcpConnnection::PACKET_LIMIT, 'L');
    peer.SendFrame(body);
    const auto got = received.Pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), body.size());
    EXPECT_EQ(ToText(*got), body);
    EXPECT_TRUE(conn->IsReceiving());
}

struct BadStream {
    const char* name;
    Bytes bytes;  // sent, then the peer closes when close_after is set
    bool close_after;
    const char* line;
};

class TcpEnding : public CommTcp, public ::testing::WithParamInterface<BadStream> {};

TEST_P(TcpEnding, EndsTheConnectionWithItsLine) {
    Connect();
    peer.SendRaw(GetParam().bytes);
    if (GetParam().close_after)
        peer.CloseClient();
    // The line is counted as soon as the flag falls, so this relies on the connection printing
    // before it clears the flag.
    ASSERT_TRUE(WaitUntil([&] { return !conn->IsReceiving(); }));
    EXPECT_EQ(console.Count(GetParam().line), 1) << ::testing::PrintToString(console.Lines());
    conn->Stop();
}

// The three bad lengths must end the connection while the peer still holds its side open. The
// length is signed, so four 0xff bytes read as -1. A close between frames and one after two of the
// four header bytes give the same line; only a close inside a body has its own.
INSTANTIATE_TEST_SUITE_P(
    CommTcp, TcpEnding,
    ::testing::Values(
        BadStream{"length_over_limit", FrameHeader(1048577), false, "incorrect length, 1048577 bytes parsed from header block"},
        BadStream{"length_zero", FrameHeader(0), false, "incorrect length, 0 bytes parsed from header block"},
        BadStream{"length_negative", FrameHeader(-1), false, "incorrect length, -1 bytes parsed from header block"},
        BadStream{"closed_between_frames", TcpPeer::Frame("ok"), true, "Socket closed by peer"},
        BadStream{"closed_inside_header", Bytes{5, 0}, true, "Socket closed by peer"},
        BadStream{"closed_inside_body", Concat(FrameHeader(10), ToBytes("abc")), true,
                  "Socket closed by peer in the middle of a message"}),
    ParamName<BadStream>);

TEST_F(CommTcp, HeaderThenSilenceTimesOut) {
    // The default timeout is longer than kPatience, so WaitUntil would give up first. The header
    // promises 10 bytes and 2 arrive; 110 is ETIMEDOUT on Linux. The partial body must not reach
    // the handler.
    Connect(/*body_timeout_ms=*/50);
    peer.SendRaw(Concat(FrameHeader(10), ToBytes("ab")));
    ASSERT_TRUE(WaitUntil([&] { return !conn->IsReceiving(); }));
    EXPECT_EQ(console.Count("Connection timed out Error code: 110."), 1) << ::testing::PrintToString(console.Lines());
    EXPECT_EQ(received.Size(), 0u);
}

TEST_F(CommTcp, AHandlerThatThrowsCostsOnlyItsMessage) {
    Connect();
    throw_next = true;
    peer.SendFrame("dropped");
    peer.SendFrame("kept");
    // Messages are handled in order, so once "kept" is here the failure of "dropped" has already
    // been printed and needs no wait.
    ASSERT_EQ(ToText(received.Pop().value()), "kept");
    EXPECT_EQ(console.Count("Dropped a TCP message, its handler failed: handler refused it"), 1);
    EXPECT_TRUE(conn->IsReceiving());
}

TEST_F(CommTcp, SendingNothingWritesNothing) {
    Connect();
    EXPECT_EQ(conn->SendData({}), 0);
    // The result counts the header: 4 + 1 bytes. The peer reading "x" as its first frame shows
    // that the empty send left no bare header behind.
    EXPECT_EQ(conn->SendData(ToBytes("x")), 5);
    EXPECT_EQ(peer.ReadFrame(), "x");
}

TEST_F(CommTcp, SendingOverTheLimitFramesOnlyTheLimit) {
    Connect();
    Bytes data(TcpConnnection::PACKET_LIMIT + 1, 'a');
    // The differing last byte would show up in the body or in front of the next frame if it were
    // sent. The limit is 1048576, or 0x00100000, hence the header 00 00 10 00.
    data.back() = 'z';
    EXPECT_EQ(conn->SendData(data), 4 + TcpConnnection::PACKET_LIMIT);
    EXPECT_EQ(peer.ReadExact(4), (Bytes{0x00, 0x00, 0x10, 0x00}));
    const auto body = peer.ReadExact(TcpConnnection::PACKET_LIMIT);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, Bytes(TcpConnnection::PACKET_LIMIT, 'a'));
    conn->SendData(ToBytes("next"));
    EXPECT_EQ(peer.ReadFrame(), "next");  // the cut-off byte never left
}

TEST_F(CommTcp, ConcurrentSendersNeverInterleaveFrames) {
    Connect();
    constexpr int kFrames = 100;
    constexpr std::size_t kSize = 20000;  // several segments each, so interleaving would show
    // Each body starts with its sender's running number and is filled up with the tag: number 12
    // from sender a is "12" and 19998 times 'a'.
    auto sender = [&](char tag) {
        for (int i = 0; i < kFrames; ++i) {
            std::string body(kSize, tag);
            body.replace(0, std::to_string(i).size(), std::to_string(i));
            conn->SendData(ToBytes(body));
        }
    };
    std::thread a(sender, 'a');
    std::thread b(sender, 'b');
    // Indexed by the tag character itself: the size 'c' is just enough for 'a' and 'b'.
    int next['c'] = {};
    for (int n = 0; n < 2 * kFrames; ++n) {
        const auto body = peer.ReadFrame();
        ASSERT_TRUE(body);
        ASSERT_EQ(body->size(), kSize);
        const char tag = body->back();
        ASSERT_TRUE(tag == 'a' || tag == 'b');
        // Each sender's frames must arrive in the order sent, while the two senders may alternate
        // in any way. A piece of the other's frame inside this one would break the run of tags
        // checked below.
        const std::string seq = std::to_string(next[static_cast<int>(tag)]++);
        ASSERT_EQ(body->substr(0, seq.size()), seq);
        ASSERT_EQ(body->find_first_not_of(tag, seq.size()), std::string::npos);
    }
    a.join();
    b.join();
}

TEST_F(CommTcp, StopEndsTheThreadSilently) {
    Connect();
    conn->Stop();
    EXPECT_FALSE(conn->IsReceiving());
    EXPECT_EQ(peer.ReadExact(1), std::nullopt);  // the peer sees the close
    // The one line is the connect message, so a requested stop prints nothing. Sending afterwards
    // throws here, whereas the UDP channel returns 0.
    EXPECT_EQ(console.Lines().size(), 1u) << ::testing::PrintToString(console.Lines());
    EXPECT_THROW(conn->SendData(ToBytes("late")), std::system_error);
    conn->Stop();  // a second Stop is harmless
}

TEST_F(CommTcp, StopInsideAFrameDoesNotWaitForTheBody) {
    Connect();  // the real 30 s body timeout
    peer.SendRaw(Concat(FrameHeader(100), ToBytes("partial")));
    ASSERT_TRUE(peer.WaitClientReadAll());  // the reader is now inside the body
    conn->Stop();
    EXPECT_FALSE(conn->IsReceiving());
    // Again only the connect line: a stop inside a body is not reported as a lost connection.
    EXPECT_EQ(console.Lines().size(), 1u) << ::testing::PrintToString(console.Lines());
}

TEST_F(CommTcp, StartFailsOnARefusedConnect) {
    int port;
    {
        // The peer's destructor gives the port up at the end of the block, so the connect below
        // finds no listener; 111 is ECONNREFUSED on Linux.
        TcpPeer closed;  // a port that was just free
        port = closed.Port();
    }
    TcpConnnection conn("127.0.0.1", port, [](const Bytes&) { return 0; });
    EXPECT_EQ(conn.Start(), -1);
    EXPECT_FALSE(conn.IsReceiving());
    EXPECT_EQ(console.Count("Connection refused Error code: 111."), 1) << ::testing::PrintToString(console.Lines());
    EXPECT_THROW(conn.SendData(ToBytes("x")), std::system_error);
    conn.Stop();
}

TEST_F(CommTcp, CallerErrorsThrow) {
    // The constructor takes a port above 65535 and Start rejects it. That failed Start still uses
    // the object up.
    TcpConnnection bad_port("127.0.0.1", 70000, [](const Bytes&) { return 0; });
    EXPECT_THROW(bad_port.Start(), std::invalid_argument);
    EXPECT_THROW(bad_port.Start(), std::logic_error);  // not restartable
}

TEST_F(CommTcp, FrameHeaderIsLittleEndian) {
    // The length 0x0102 has two different low bytes, so a swapped byte order would show.
    const Bytes frame = TcpConnnection::EncodeFrame(ToBytes(std::string(0x0102, 'q')));
    ASSERT_EQ(frame.size(), 4u + 0x0102);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(TcpConnnection::DecodeHeader({0x02, 0x01, 0x00, 0x00}), 0x0102);
    EXPECT_EQ(TcpConnnection::DecodeHeader({0xff, 0xff, 0xff, 0xff}), -1);
}
