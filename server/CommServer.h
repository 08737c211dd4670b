#pragma once

// The communication server: length-prefixed JSON messages over TCP, the UDP hello/ack and voice
// relay, groups with members, revisions and info, and the audio channels.
//
// Messages the server sends (each a {"action","data","token"} object; "data" is the compact JSON
// text of the body shown, "token" is null unless stated):
//   create_udp_channel   data = the UDP port in decimal, token = this connection's token (32 hex)
//   group_members        {"group", "you": own tp_id, "members": [member...]}   to the joiner
//   member_joined        {"group", "member": member}                          to the others
//   member_left          {"group", "tp_id", "reason": "left" | "disconnected"} to the others
//   member_updated       {"group", "member": member}                          to the whole group
//   rider_status_update  {"group", "tp_id", "user_id", "user_name", "user_domain",
//                         "scene_id", "scene_pos", "speed"}                   to the others
//   broadcast            data = the sender's text, unchanged                  to the others
//   error                {"req": the failed request's action, "reason": text} to the sender
// A member is {"tp_id", "rev", "user_id", "user_name", "user_domain", "info"}; "group_members"
// includes the joiner itself. The lobby "-1" is no shared room: joining it answers a member list
// holding only the joiner, and nothing said or changed there reaches anybody else.
//
// Limits (each refusal is an "error" reply that changes nothing, unless it says otherwise): a group
// id of 1 to 128 bytes; user and status texts of at most 256 bytes; a member's info at most 4 KiB
// as compact JSON; JSON nested at most 32 deep; a message body larger than max_message_bytes is
// read (the stream stays in step) but not parsed; more than messages_per_second requests from one
// connection are refused with "too many requests"; a full group refuses joins with "group full".
// A client whose send queue passes send_queue_limit is disconnected; a connection over the caps
// is closed at once (connections count by real address: an IPv4 client of a dual-stack "::"
// listener is its IPv4 address). UDP: datagrams above 1472 bytes are dropped, empty ones are
// never relayed, voice beyond voice_per_second from one client is dropped; hellos beyond
// hellos_per_second for one token go unanswered, a token's address moves at most once per
// rebind_interval, and an address on another host than the token's TCP connection receives at
// most unconfirmed_per_second datagrams. Log lines quote client texts escaped and capped.
//
// Threads: Run() is the only thread that touches sessions, groups and sockets; Stop() and Stats()
// may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/ServerLog.h"

namespace cadro::server {

// Writes "HH:MM:SS comm: line" to stderr.
void LogToStderr(std::string_view line);

struct CommConfig {
  std::string bind_address = "0.0.0.0";
  uint16_t tcp_port = 2021;  // 0 picks a free port
  uint16_t udp_port = 0;     // 0 picks a free port; the channel reply announces it
  std::filesystem::path data_dir;  // audio for the channels under data_dir/channels/

  std::chrono::milliseconds body_timeout{30000};    // a started frame must be whole by then
  std::chrono::milliseconds binding_expiry{45000};  // UDP address forgotten after silent hellos

  size_t max_connections = 20000;
  size_t max_connections_per_address = 64;
  double messages_per_second = 50;  // per connection, with a burst of the same size
  double voice_per_second = 100;    // per UDP binding; a client talks 25 frames per second
  double hellos_per_second = 5;     // answered per token; a client says hello twice a second at most
  std::chrono::milliseconds rebind_interval{1000};  // a token's address moves at most this often
  // Datagrams per second to a bound address on another host than the client's TCP connection (a
  // hello's source can be forged): about two talkers, not the whole group.
  double unconfirmed_per_second = 50;
  size_t send_queue_limit = 8u << 20;  // bytes queued for one client before it is dropped
  size_t max_group_members = 500;
  size_t max_message_bytes = 64u << 10;  // larger (but well-framed) messages get an "error"

  LogSink log = LogToStderr;  // empty: silent
};

struct CommStats {
  uint64_t connections = 0;     // open TCP connections
  uint64_t bound_clients = 0;   // UDP addresses currently bound to a connection
  uint64_t udp_received = 0;    // datagrams read
  uint64_t udp_sent = 0;        // datagrams handed to the kernel (voice, acks, channel audio)
  uint64_t udp_dropped = 0;     // datagrams the kernel refused or the rate cap dropped
};

class CommServer {
 public:
  explicit CommServer(CommConfig config);
  ~CommServer();  // call after Run() has returned, or without ever running it
  CommServer(const CommServer&) = delete;
  CommServer& operator=(const CommServer&) = delete;

  // Binds the TCP and UDP sockets and prepares the audio channels; false (logged) on failure.
  [[nodiscard]] bool Open();
  uint16_t TcpPort() const;
  uint16_t UdpPort() const;

  // Serves on the calling thread until Stop().
  void Run();
  void Stop();
  CommStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace cadro::server
