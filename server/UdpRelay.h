#pragma once

// The UDP side: hellos bind a client's address to its connection by token, voice from a bound
// address goes to the other bound members of its group, audio channels send their frames here.
// Datagrams are read and written in batches (recvmmsg/sendmmsg) on the io thread; a datagram the
// kernel will not take at once is dropped, never queued. Addresses are kept as the socket gives
// them (IPv4, or IPv6 with IPv4 clients mapped on a "::" socket) and sent back the same way.
//
// Voice carries no token, so whoever may send from a bound address may talk as that client; and a
// hello's source can be forged. So hellos are rate-limited per token, a binding moves at most once
// per rebind interval, an address on another host than the token's TCP connection gets a capped
// share of the group's voice and cannot be taken from a client whose own host it is.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "CommClient/WireConstants.h"
#include "server/CommServer.h"
#include "server/Session.h"

namespace cadro::server {

// Written by the io thread only, read by any thread.
struct Counters {
  std::atomic<uint64_t> connections{0}, bound{0}, udpReceived{0}, udpSent{0}, udpDropped{0};
  static void Add(std::atomic<uint64_t>& c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

class UdpRelay {
 public:
  // The clients' datagram limit; longer ones are dropped.
  static constexpr size_t PACKET_LIMIT = LibCommClient::UDP_PACKET_LIMIT;

  UdpRelay(asio::io_context& io, const CommConfig& config, Counters& counters);

  [[nodiscard]] bool Open(const asio::ip::address& address, uint16_t port);
  uint16_t Port() const { return port; }
  void Start();
  void Close();

  // A fresh token for the session; its earlier token and binding are forgotten.
  std::string IssueToken(Session& s);
  void Forget(Session& s);

  // One datagram to every bound member of the group.
  void SendToGroup(const Group& group, const char* data, size_t len);

 private:
  static constexpr int RecvBatch = 64;
  static constexpr int SendBatch = 512;
  static constexpr int RoundsPerWake = 16;  // then let the TCP side run

  asio::awaitable<void> ReceiveLoop();
  asio::awaitable<void> SweepLoop();
  void Drain();
  void Process(const char* data, size_t len, const sockaddr_storage& from, socklen_t fromLen, Clock::time_point now);
  void Hello(Session& s, const UdpKey& key, const sockaddr_storage& from, socklen_t fromLen, Clock::time_point now);
  // To a bound member, within its unconfirmed budget.
  void QueueTo(Session& m, const char* data, size_t len, Clock::time_point now);
  void Queue(const sockaddr_storage& to, socklen_t toLen, const char* data, size_t len);
  void Flush();
  void Bind(Session& s, const UdpKey& key, const sockaddr_storage& from, socklen_t fromLen, Clock::time_point now);
  void Unbind(Session& s);
  void Log(const std::string& line) const;

  asio::io_context& io;
  const CommConfig& config;
  Counters& counters;
  asio::ip::udp::socket socket;
  asio::steady_timer sweepTimer;
  uint16_t port = 0;

  std::unordered_map<std::string, Session*> tokens;
  std::unordered_map<UdpKey, Session*, UdpKeyHash> bindings;

  std::array<std::array<char, 2048>, RecvBatch> recvBuf{};
  std::array<mmsghdr, RecvBatch> recvMsgs{};
  std::array<iovec, RecvBatch> recvIov{};
  std::array<sockaddr_storage, RecvBatch> recvFrom{};

  std::array<mmsghdr, SendBatch> sendMsgs{};
  std::array<iovec, SendBatch> sendIov{};
  std::array<sockaddr_storage, SendBatch> sendTo{};
  int sendCount = 0;  // queued datagrams point into recvBuf or the caller's buffer until Flush()
};

}  // namespace cadro::server
