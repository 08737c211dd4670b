#pragma once

// A deliberately raw client for the communication server: blocking POSIX sockets, frames and
// datagrams built by hand, so the tests see the bytes the server really sends. Every wait has a
// generous guard that only turns a hang into a failure; no test measures time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CommClient/WireConstants.h"
#include "SocketAddress.h"
#include "platform/testing/Wait.h"
#include "server/CommServer.h"
#include "server/RunningCommServer.h"

namespace cadro::server::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto Guard = 10s;  // only ever reached when the server is broken

inline std::string Header(int32_t n) {
  auto u = static_cast<uint32_t>(n);
  return {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff), static_cast<char>((u >> 16) & 0xff),
          static_cast<char>(u >> 24)};
}

inline std::string Frame(std::string_view body) {
  return Header(static_cast<int32_t>(body.size())) + std::string(body);
}

// The client's message record: keys in this order, token null.
inline std::string Pdu(std::string_view action, std::string_view data) {
  nlohmann::ordered_json j;
  j["action"] = action;
  j["data"] = data;
  j["token"] = nullptr;
  return j.dump();
}

inline bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

struct Message {
  std::string raw;   // the body as received
  json pdu;          // the whole record
  std::string action;
  json body;         // "data" parsed when it holds an object, else null
};

class TcpClient {
 public:
  // To `server` (an IPv4 or IPv6 literal) from `source` (same family; empty: any).
  explicit TcpClient(uint16_t port, int receiveBuffer = 0, const std::string& server = "127.0.0.1",
                     const std::string& source = "") {
    sockaddr_storage a{}, from{};
    socklen_t len = SocketAddress(server, port, a);
    fd = socket(a.ss_family, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
      socklen_t flen = SocketAddress(source, 0, from);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), flen) != 0) return;
    }
    connected = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~TcpClient() {
    if (fd >= 0) close(fd);
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  void Disconnect() {
    close(fd);
    fd = -1;
  }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Send(std::string_view action, std::string_view data) { SendRaw(Frame(Pdu(action, data))); }
  void SendJson(std::string_view action, const json& body) { Send(action, body.dump()); }

  // Exactly n bytes, or nullopt when the stream ends or the guard expires.
  std::optional<std::string> ReadExact(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + Guard;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !Readable(fd, left)) return std::nullopt;
      ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  }

  std::optional<Message> Next() {
    auto head = ReadExact(4);
    if (!head) return std::nullopt;
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>((*head)[i]);
    auto raw = ReadExact(n);
    if (!raw) return std::nullopt;
    Message m;
    m.raw = *raw;
    m.pdu = json::parse(m.raw);
    m.action = m.pdu.value("action", "");
    if (m.pdu["data"].is_string()) {
      const auto& d = m.pdu["data"].get_ref<const std::string&>();
      if (!d.empty() && d[0] == '{') m.body = json::parse(d);
    }
    return m;
  }

  // The next message, which must have this action.
  Message Expect(std::string_view action) {
    auto m = Next();
    if (!m) {
      ADD_FAILURE() << "no message, expected " << action;
      return {};
    }
    EXPECT_EQ(m->action, action) << m->raw;
    return *m;
  }

  // True once the server has closed the stream (frames still in flight are read and dropped).
  bool WaitClosed() {
    auto until = std::chrono::steady_clock::now() + Guard;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      if (!Readable(fd, 100ms)) continue;
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return true;
    }
    return false;
  }

  int fd = -1;
  bool connected = false;
};

class UdpClient {
 public:
  // To `server` (an IPv4 or IPv6 literal) from `source` (same family; empty: any).
  explicit UdpClient(uint16_t serverPort, const std::string& server = "127.0.0.1", const std::string& source = "") {
    sockaddr_storage a{}, from{};
    socklen_t len = SocketAddress(server, serverPort, a);
    fd = socket(a.ss_family, SOCK_DGRAM, 0);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (!source.empty()) {
      socklen_t flen = SocketAddress(source, 0, from);
      bind(fd, reinterpret_cast<sockaddr*>(&from), flen);
    }
    connect(fd, reinterpret_cast<sockaddr*>(&a), len);
  }
  ~UdpClient() { close(fd); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void Send(std::string_view bytes) { send(fd, bytes.data(), bytes.size(), 0); }
  void Hello(std::string_view token) { Send(std::string(LibCommClient::HELLO_TAG) + std::string(token)); }

  std::optional<std::string> Recv(std::chrono::milliseconds wait = Guard) {
    if (!Readable(fd, wait)) return std::nullopt;
    std::string buf(2048, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // The next datagram that is not an acknowledgement.
  std::optional<std::string> RecvVoice() {
    for (;;) {
      auto d = Recv();
      if (!d || *d != Ack()) return d;
    }
  }
  // Drops whatever has arrived so far.
  void Drain() {
    while (Recv(0ms)) {
    }
  }

  static std::string Ack() { return std::string(LibCommClient::HELLO_TAG) + "ACK"; }

  int fd = -1;
};

// One connection that asks for the UDP channel and must get the reply, which names the UDP port
// `udp` (0: any).
inline void ExpectChannelReply(uint16_t port, uint16_t udp = 0) {
  TcpClient c(port);
  c.Send("create_udp_channel", "");
  auto reply = c.Expect("create_udp_channel");
  if (udp) {
    EXPECT_EQ(reply.pdu.value("data", ""), std::to_string(udp)) << reply.raw;
  }
}

// A connected rider: TCP with its channel reply read, and the UDP socket for its token.
struct Rider {
  std::unique_ptr<TcpClient> tcp;
  std::unique_ptr<UdpClient> udp;
  std::string token;
  int32_t id = -1;
};

// Starts a server on free loopback ports and runs it on its own thread for one test.
class ServerFixture : public ::testing::Test {
 protected:
  static CommConfig TestConfig() {
    CommConfig c;
    c.bind_address = "127.0.0.1";
    c.tcp_port = 0;
    c.udp_port = 0;
    c.body_timeout = 300ms;
    c.binding_expiry = 300ms;
    c.max_connections_per_address = 1000;
    c.messages_per_second = 100000;
    c.voice_per_second = 100000;
    if (!std::getenv("CADRO_SERVER_TEST_LOG")) c.log = nullptr;
    return c;
  }

  void Start(CommConfig config = TestConfig()) {
    ASSERT_NO_THROW(running = std::make_unique<RunningCommServer>(std::move(config)));
    server = &running->Get();
  }

  void TearDown() override {
    server = nullptr;
    running.reset();
  }

  uint16_t Port() const { return server->TcpPort(); }

  // Connects to `host` from `source` (empty: any), asks for the UDP channel and reads the reply.
  Rider Connect(const std::string& host = "127.0.0.1", const std::string& source = "") {
    Rider r;
    r.tcp = std::make_unique<TcpClient>(Port(), 0, host, source);
    EXPECT_TRUE(r.tcp->connected);
    r.tcp->Send("create_udp_channel", "");
    auto reply = r.tcp->Expect("create_udp_channel");
    if (reply.pdu["token"].is_string()) r.token = reply.pdu["token"].get<std::string>();
    r.udp = std::make_unique<UdpClient>(server->UdpPort(), host, source);
    return r;
  }

  // Hellos until acknowledged, as a real client does: a loaded machine may lose a datagram.
  static void Bind(Rider& r) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      r.udp->Hello(r.token);
      if (auto d = r.udp->Recv(500ms)) {
        EXPECT_EQ(*d, UdpClient::Ack());
        r.udp->Drain();  // acks of earlier attempts
        return;
      }
    }
    ADD_FAILURE() << "no acknowledgement";
  }

  static int32_t Join(Rider& r, std::string_view group, const json& info = nullptr) {
    json body = {{"group", group}};
    if (!info.is_null()) body["info"] = info;
    r.tcp->SendJson("join_group", body);
    auto m = r.tcp->Expect("group_members");
    r.id = m.body.value("you", -1);
    return r.id;
  }

  // Waits until the server's statistics satisfy `ok`; false when the guard expires.
  template <class F>
  bool WaitFor(F ok) {
    return ::platform::testing::WaitUntil([&] { return ok(server->Stats()); }, Guard, 5ms);
  }

  std::unique_ptr<RunningCommServer> running;
  CommServer* server = nullptr;
};

}  // namespace cadro::server::testing
