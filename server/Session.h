#pragma once

// The server's record of one client connection and of one group. Owned by the io thread: every
// field is read and written only there, so nothing here is locked.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/FrameReader.h"
#include "server/Wire.h"

namespace cadro::server {

using Clock = std::chrono::steady_clock;

struct Session;

// A UDP peer: its IP as 16 bytes (IPv4 in the IPv4-mapped form, so a dual-stack socket and a plain
// IPv4 one give the same key) and its port.
struct UdpKey {
  std::array<unsigned char, 16> ip{};
  uint16_t port = 0;
  bool operator==(const UdpKey&) const = default;
  bool SameHost(const UdpKey& other) const { return ip == other.ip; }
};

struct UdpKeyHash {
  size_t operator()(const UdpKey& k) const {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, k.ip.data(), 8);
    std::memcpy(&b, k.ip.data() + 8, 8);
    return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ull ^ b ^ (static_cast<uint64_t>(k.port) << 48));
  }
};

// The 16-byte form of an IPv4 or IPv6 socket address; false for other families.
inline bool KeyOf(const sockaddr_storage& a, UdpKey& key) {
  key = UdpKey{};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    key.ip[10] = key.ip[11] = 0xff;
    std::memcpy(key.ip.data() + 12, &v4.sin_addr, 4);
    key.port = ntohs(v4.sin_port);
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(key.ip.data(), &v6.sin6_addr, 16);
    key.port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

struct Group {
  std::string id;
  bool channel = false;           // plays audio; voice from members is not relayed
  std::vector<Session*> members;  // join order
};

struct Session : std::enable_shared_from_this<Session> {
  Session(asio::ip::tcp::socket s, asio::any_io_executor ex)
      : socket(std::move(s)), watchdog(ex, Clock::time_point::max()), wake(ex, Clock::time_point::max()) {}

  asio::ip::tcp::socket socket;
  std::string peerAddress;  // the real address (IPv4-mapped IPv6 unwrapped); the per-address cap counts by it
  UdpKey peerKey;           // the same address as a key (port 0): the host UDP voice may go to freely
  std::string peer;         // "a.b.c.d:port" or "[v6]:port" for log lines
  bool closed = false;
  Clock::time_point lastErrorLog{};  // error lines are logged at most once a second
  uint64_t errorsUnlogged = 0;

  // Reading: the frame that has begun must be whole by `deadline` (max while between frames).
  FrameReader reader;
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer watchdog;
  double requestTokens = 0;  // token bucket of the message rate cap
  Clock::time_point requestRefill{};

  // Writing: frames wait here for the writer coroutine, which `wake` rouses.
  std::deque<Frame> outbox;
  size_t outboxBytes = 0;
  bool overflowed = false;  // the queue hit its limit; the session is being dropped
  asio::steady_timer wake;

  // The member record.
  int32_t tpId = 0;
  int32_t rev = 0;
  std::string userId, userName, userDomain;
  Json info = Json::object();
  Group* group = nullptr;  // null: in the lobby

  // "a.b.c.d:port tp_id N", how log lines name the session.
  std::string Who() const { return peer + " tp_id " + std::to_string(tpId); }

  // The UDP channel.
  std::string token;  // empty until "create_udp_channel"
  bool bound = false;
  sockaddr_storage udpAddr{};
  socklen_t udpAddrLen = 0;
  UdpKey udpKey;
  // An address on another host than the TCP connection's is unconfirmed: a hello's source can be
  // forged, so what is sent there is capped instead of the group's whole voice.
  bool confirmed = false;
  Clock::time_point lastHello{};
  double voiceTokens = 0;
  Clock::time_point voiceRefill{};
  double helloTokens = 0;  // hellos answered per second
  Clock::time_point helloRefill{};
  Clock::time_point lastRebind{};  // the binding moves to another address at most once per interval
  double unconfirmedTokens = 0;  // datagrams per second to an unconfirmed address
  Clock::time_point unconfirmedRefill{};
};

// A token bucket: `rate` per second with a burst of `rate`; true when one more may pass.
inline bool TakeToken(double& tokens, Clock::time_point& last, Clock::time_point now, double rate) {
  double elapsed = std::chrono::duration<double>(now - last).count();
  last = now;
  tokens = std::min(rate, tokens + elapsed * rate);
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

}  // namespace cadro::server
