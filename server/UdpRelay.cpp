/*
 * Receives datagrams on one socket, finds the session each sender belongs to and passes its voice
 * to the other bound members of the group. ReceiveLoop waits for data and calls Drain, which hands
 * datagrams to Process; a hello with a known token goes on to Hello and Bind, voice goes out
 * through QueueTo and Queue. Queued entries only point at their data, so Flush has to run before
 * those buffers are reused. SweepLoop drops bindings whose hellos have stopped. Open must succeed
 * before Start, and the maps and send queue have no lock, so whatever touches them must stay on
 * the io thread.
 */
#include "server/UdpRelay.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace cadro::server {

namespace {

// Awaits return the error code instead of throwing, so closing the socket or cancelling the timer
// ends the loops quietly.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view HELLO = LibCommClient::HELLO_TAG;
constexpr std::string_view HELLO_ACK = LibCommClient::HELLO_ACK;

// "a.b.c.d:port" for IPv4 and mapped addresses, "[v6]:port" otherwise.
std::string AddressText(const UdpKey& k) {
  static constexpr unsigned char Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = "?";
  if (std::memcmp(k.ip.data(), Mapped, sizeof Mapped) == 0) {
    inet_ntop(AF_INET, k.ip.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(k.port);
  }
  inet_ntop(AF_INET6, k.ip.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(k.port);
}

}  // namespace

UdpRelay::UdpRelay(asio::io_context& io_, const CommConfig& config_, Counters& counters_)
    : io(io_), config(config_), counters(counters_), socket(io_), sweepTimer(io_) {}

void UdpRelay::Log(const std::string& line) const { server::Log(config.log, line); }

bool UdpRelay::Open(const asio::ip::address& address, uint16_t wanted) {
  asio::error_code ec;
  asio::ip::udp::endpoint ep(address, wanted);
  // Each step runs only if the one before succeeded, and dual-stack mode has to be chosen before
  // the bind.
  socket.open(ep.protocol(), ec);
  // "::" hears IPv4 clients too (as mapped addresses), whatever the system's default.
  if (!ec && address.is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) {
    Log("UDP bind " + address.to_string() + ":" + std::to_string(wanted) + " failed: " + ec.message());
    return false;
  }
  // Room for bursts: at 1280 bytes a datagram, 4 MiB is about 3000 of them.
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  // A refused buffer size does not fail Open: ec is not looked at after the bind.
  socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  socket.non_blocking(true, ec);
  // Read back from the socket, because with a wanted port of 0 the system picks one.
  port = socket.local_endpoint(ec).port();
  // The headers are tied to their buffers once, here; later calls change only lengths, flags and
  // contents. The pointers lead into this object, so it must stay where it is.
  for (int i = 0; i < RecvBatch; ++i) {
    recvIov[i] = {recvBuf[i].data(), recvBuf[i].size()};
    recvMsgs[i].msg_hdr.msg_iov = &recvIov[i];
    recvMsgs[i].msg_hdr.msg_iovlen = 1;
    recvMsgs[i].msg_hdr.msg_name = &recvFrom[i];
  }
  for (int i = 0; i < SendBatch; ++i) {
    sendMsgs[i].msg_hdr.msg_iov = &sendIov[i];
    sendMsgs[i].msg_hdr.msg_iovlen = 1;
    sendMsgs[i].msg_hdr.msg_name = &sendTo[i];
  }
  return true;
}

void UdpRelay::Start() {
  // Receives what a loop threw, which would otherwise vanish without a trace. Both loops use this
  // object, so it must outlive them.
  auto report = [this](std::exception_ptr e) {
    if (e) Log("UDP loop ended: " + WhatOf(e).value_or("unknown error"));
  };
  asio::co_spawn(io, ReceiveLoop(), report);
  asio::co_spawn(io, SweepLoop(), report);
}

// Closing the socket aborts the pending wait and the cancel wakes the sweeper; both loops then see
// the closed socket and return.
void UdpRelay::Close() {
  asio::error_code ec;
  socket.close(ec);
  sweepTimer.cancel();
}

std::string UdpRelay::IssueToken(Session& s) {
  Forget(s);
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    // An error, even an interrupted call, leaves the loop; the fallback below then refills all 16
    // bytes, not just the rest.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof raw) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::string token;
  // Two digits per byte, high half first: 0xa7 becomes "a7", so a token has 32 characters.
  for (unsigned char b : raw) {
    token += Hex[b >> 4];
    token += Hex[b & 15];
  }
  s.token = token;
  // The map holds a bare pointer, so Forget must run before the session is destroyed, or a later
  // hello would reach a dead object.
  tokens[token] = &s;
  return token;
}

void UdpRelay::Forget(Session& s) {
  Unbind(s);
  if (!s.token.empty()) {
    tokens.erase(s.token);
    s.token.clear();
  }
}

void UdpRelay::Hello(Session& s, const UdpKey& key, const sockaddr_storage& from, socklen_t fromLen,
                     Clock::time_point now) {
  // Charged before the other checks, so a hello that is refused further down still uses up budget.
  if (!TakeToken(s.helloTokens, s.helloRefill, now, config.hellos_per_second)) {
    Counters::Add(counters.udpDropped, 1);
    return;
  }
  // A repeat from the bound address is not a move: it skips the interval check and just renews the
  // binding.
  const bool moving = s.bound && !(s.udpKey == key);
  if (moving && now - s.lastRebind < config.rebind_interval) {
    // Hellos from two addresses at once: one of them is not the client's. Keep the first.
    Counters::Add(counters.udpDropped, 1);
    return;
  }
  if (auto other = bindings.find(key); other != bindings.end() && other->second != &s &&
                                       other->second->confirmed && !key.SameHost(s.peerKey)) {
    // Another client's own address, claimed by a token from elsewhere: a forged source that would
    // take that client's voice into this token's group.
    Counters::Add(counters.udpDropped, 1);
    return;
  }
  // Bind comes first because it decides s.confirmed, which the reply depends on. An unconfirmed
  // address pays for the reply from the same budget as its voice.
  Bind(s, key, from, fromLen, now);
  if (s.confirmed || TakeToken(s.unconfirmedTokens, s.unconfirmedRefill, now, config.unconfirmed_per_second))
    Queue(from, fromLen, HELLO_ACK.data(), HELLO_ACK.size());
}

void UdpRelay::Bind(Session& s, const UdpKey& key, const sockaddr_storage& from, socklen_t fromLen,
                    Clock::time_point now) {
  if (!s.bound || !(s.udpKey == key)) {
    // Read before Unbind clears the flag; it only chooses the wording of the log line.
    const bool moved = s.bound;
    Unbind(s);
    auto it = bindings.find(key);
    if (it != bindings.end()) Unbind(*it->second);  // the address now belongs to this token
    bindings[key] = &s;
    s.bound = true;
    s.udpKey = key;
    s.udpAddr = from;
    s.udpAddrLen = fromLen;
    s.confirmed = key.SameHost(s.peerKey);
    if (!s.confirmed) {
      s.unconfirmedTokens = config.unconfirmed_per_second;  // a full burst, then the rate
      s.unconfirmedRefill = now;
    }
    s.lastRebind = now;
    counters.bound.store(bindings.size(), std::memory_order_relaxed);
    // At most once per rebind interval per token, so this line cannot be flooded.
    Log(s.Who() + (moved ? " moved UDP to " : " bound UDP ") + AddressText(key) +
        (s.confirmed ? "" : " (another host than its connection: voice to it is capped)"));
  }
  // Renewed by accepted hellos only; voice does not keep a binding alive.
  s.lastHello = now;
}

// Keeps the map and the bound flag in step: a session is in bindings exactly while bound is true.
// The address and confirmed keep their old values, so check bound before using them.
void UdpRelay::Unbind(Session& s) {
  if (!s.bound) return;
  bindings.erase(s.udpKey);
  s.bound = false;
  counters.bound.store(bindings.size(), std::memory_order_relaxed);
}

asio::awaitable<void> UdpRelay::ReceiveLoop() {
  while (socket.is_open()) {
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) {
      Log("UDP wait: " + ec.message());
      continue;
    }
    Drain();
  }
}

asio::awaitable<void> UdpRelay::SweepLoop() {
  // A quarter of the expiry, within limits: 2 s gives a sweep every 500 ms, 20 ms gives 10 ms
  // rather than 5, and 30 s gives 1 s.
  auto period = std::clamp(config.binding_expiry / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  while (socket.is_open()) {
    sweepTimer.expires_after(period);
    co_await sweepTimer.async_wait(use_tuple);
    if (!socket.is_open()) co_return;
    auto now = Clock::now();
    // Collected first, because Unbind erases from the map and would invalidate the iterator of the
    // loop over it.
    std::vector<Session*> stale;
    for (auto& [key, s] : bindings)
      if (now - s->lastHello > config.binding_expiry) stale.push_back(s);
    for (Session* s : stale) {
      Log(s->Who() + " UDP binding expired");
      Unbind(*s);
    }
  }
}

void UdpRelay::Drain() {
  int fd = socket.native_handle();
  // At most 16 * 64 = 1024 datagrams per wake. Anything left makes the next wait complete at once.
  for (int round = 0; round < RoundsPerWake; ++round) {
    for (int i = 0; i < RecvBatch; ++i) {
      // recvmmsg overwrites these fields with its results, so they are set again before every
      // call.
      recvMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      recvMsgs[i].msg_hdr.msg_flags = 0;
      recvMsgs[i].msg_len = 0;
    }
    int n = recvmmsg(fd, recvMsgs.data(), RecvBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;  // EAGAIN: drained; other errors are per-datagram noise (ICMP) on UDP
    Counters::Add(counters.udpReceived, static_cast<uint64_t>(n));
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const auto& h = recvMsgs[i].msg_hdr;
      size_t len = recvMsgs[i].msg_len;
      if ((h.msg_flags & MSG_TRUNC) || len > PACKET_LIMIT) continue;
      Process(recvBuf[i].data(), len, recvFrom[i], h.msg_namelen, now);
    }
    // The next round writes over recvBuf, which the queued datagrams still point into.
    Flush();
    if (n < RecvBatch) break;
  }
}

void UdpRelay::Process(const char* data, size_t len, const sockaddr_storage& from, socklen_t fromLen,
                       Clock::time_point now) {
  // A zero-length datagram would end the receiver's channel, so none is ever passed on.
  if (len == 0) return;
  UdpKey key;
  if (!KeyOf(from, key)) return;
  if (len > HELLO.size() && std::memcmp(data, HELLO.data(), HELLO.size()) == 0) {
    // Everything after the tag must match a token exactly; a trailing newline would make it
    // unknown.
    auto it = tokens.find(std::string(data + HELLO.size(), len - HELLO.size()));
    if (it != tokens.end()) {
      Hello(*it->second, key, from, fromLen, now);
      return;
    }
    // A hello with an unknown token binds nothing; if it came from a bound address it is voice.
  }
  auto it = bindings.find(key);
  if (it == bindings.end()) return;
  Session& s = *it->second;
  if (!s.group || s.group->channel) return;
  // Charged once per datagram from the sender, however many members it goes to.
  if (!TakeToken(s.voiceTokens, s.voiceRefill, now, config.voice_per_second)) {
    Counters::Add(counters.udpDropped, 1);
    return;
  }
  for (Session* m : s.group->members)
    if (m != &s && m->bound) QueueTo(*m, data, len, now);
}

void UdpRelay::QueueTo(Session& m, const char* data, size_t len, Clock::time_point now) {
  if (!m.confirmed && !TakeToken(m.unconfirmedTokens, m.unconfirmedRefill, now, config.unconfirmed_per_second)) {
    Counters::Add(counters.udpDropped, 1);
    return;
  }
  Queue(m.udpAddr, m.udpAddrLen, data, len);
}

void UdpRelay::Queue(const sockaddr_storage& to, socklen_t toLen, const char* data, size_t len) {
  // 64 datagrams to 20 members each make 1280 entries: two flushes of 512 on the way, and 256 left
  // for the caller's Flush.
  if (sendCount == SendBatch) Flush();
  sendTo[sendCount] = to;
  sendMsgs[sendCount].msg_hdr.msg_namelen = toLen;
  sendIov[sendCount] = {const_cast<char*>(data), len};
  ++sendCount;
}

void UdpRelay::Flush() {
  int fd = socket.native_handle();
  int done = 0;
  uint64_t dropped = 0;
  while (done < sendCount) {
    // A failure after the first datagram shows only as a short count; the next call then reports
    // the error. With 10 queued and the third refused, the calls give 2, an error, then 7: 9 sent,
    // 1 dropped.
    int n = sendmmsg(fd, sendMsgs.data() + done, static_cast<unsigned>(sendCount - done), MSG_DONTWAIT);
    if (n > 0) {
      done += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      dropped += static_cast<uint64_t>(sendCount - done);
      break;
    } else {
      ++done;  // this one datagram is refused (unreachable address, ...); the rest still go
      ++dropped;
    }
  }
  Counters::Add(counters.udpSent, static_cast<uint64_t>(sendCount) - dropped);
  if (dropped) Counters::Add(counters.udpDropped, dropped);
  sendCount = 0;
}

// Unlike voice in Process, this leaves no member out as the sender. It flushes before returning,
// so the caller may reuse data straight away.
void UdpRelay::SendToGroup(const Group& group, const char* data, size_t len) {
  auto now = Clock::now();
  for (Session* m : group.members)
    if (m->bound) QueueTo(*m, data, len, now);
  Flush();
}

}  // namespace cadro::server
