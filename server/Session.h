#pragma once

// The server's record of one client connection and of one group. Owned by the io thread: every
// field is read and written only there, so nothing here is locked.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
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

struct Group {
  std::string id;
  bool channel = false;           // plays audio; voice from members is not relayed
  std::vector<Session*> members;  // join order
};

struct Session : std::enable_shared_from_this<Session> {
  Session(asio::ip::tcp::socket s, asio::any_io_executor ex)
      : socket(std::move(s)), watchdog(ex, Clock::time_point::max()), wake(ex, Clock::time_point::max()) {}

  asio::ip::tcp::socket socket;
  uint32_t peerAddress = 0;  // IPv4, host order; the per-address cap counts by it
  std::string peer;          // "a.b.c.d:port" for log lines
  bool closed = false;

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
  sockaddr_in udpAddr{};
  uint64_t udpKey = 0;
  Clock::time_point lastHello{};
  double voiceTokens = 0;
  Clock::time_point voiceRefill{};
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
