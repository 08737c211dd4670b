#pragma once

// The HTTPS half of the reference server: the trail files and the channel list.
//
//   GET/HEAD /trails/<path>            files below dataDir/trails/ ("contents.json" is one of
//                                      them), streamed from disk; one "bytes=" Range is answered
//                                      206 with Content-Range, a range starting at or past the end
//                                      416 with "Content-Range: bytes */<size>"
//   GET/HEAD /api/channels/list.php    {"channels": [{"name", "group"}...]}, the groups the
//                                      communication server plays
//   POST/DELETE /_test/faults          only with test_faults: see TestFaults.h
//   the API routes of ApiRoutes() (HttpApi.h)  exact method and path; the path with another
//                                      method is 405
// Everything else is 404. A path that could leave the trails folder is refused (see
// ResolveUnder).
//
// Bounds: the TLS handshake and the first request head must be whole within head_timeout of the
// connection (busy_head_timeout while at least half of max_connections are open), each later head
// within idle_timeout of the previous answer; a head holds at most MaxHeadBytes and
// MaxHeaderFields (431 beyond); at most max_connections_per_address connections from one
// AddressKey. At max_connections, a new connection closes the oldest one that has not yet sent a
// whole first head; with none such, the new one is refused. A body or answer that makes no
// progress for io_timeout ends its connection. A Transfer-Encoding that does not end in
// "chunked" is 400 and closes. A body is read through a small buffer while it trickles; a full
// one grows to a larger one while body_buffer_budget (for all connections together) allows.
//
// The certificate is made or reused under dataDir/tls/ (Certificate.h), the database is
// dataDir/server.db (Store.h).
//
// Threads: Run() does all socket work on the calling thread (one io thread, so connections need
// no locks); check_head and handle of API routes run on a pool of `threads` workers, so a slow
// handler never stalls a download. The handle of a hashing route (HttpRoute::hashes) runs on a
// pool of `hash_threads` of its own, behind a queue of at most hash_queue requests waiting or
// running, hash_queue_per_address of them from one AddressKey; past either, the request is
// refused from the io thread (503 or 429, Retry-After), so a login flood costs the other
// routes neither workers nor a place in their queue; that connection's next request is read
// only after the Retry-After, so a client that ignores it cannot spend the io thread on
// refusals. Open() before Run(); Stop() from any thread, also before Run() has started.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/ServerLog.h"
#include "server/HttpApi.h"

namespace cadro::server {

// Writes "HH:MM:SS https: line" to stderr.
void LogHttpsToStderr(std::string_view line);

struct HttpsConfig {
  std::string bind_address = "0.0.0.0";
  uint16_t port = 8443;  // 0 picks a free port
  std::filesystem::path data_dir;
  bool test_faults = false;   // mounts /_test/faults (loopback only)
  bool log_requests = true;   // one log line per answered request
  size_t threads = 8;         // workers for API handlers
  size_t hash_threads = 4;    // workers for hashing routes (a hash takes ~100 ms)
  size_t hash_queue = 64;     // hashing requests waiting or running, all addresses together
  size_t hash_queue_per_address = 4;
  LogSink log = LogHttpsToStderr;  // empty: silent

  std::chrono::milliseconds head_timeout{10000};  // handshake + first request head
  std::chrono::milliseconds idle_timeout{15000};  // a kept-alive connection's next head
  std::chrono::milliseconds io_timeout{30000};    // a body read or answer write without progress
  std::chrono::milliseconds busy_head_timeout{2000};  // head_timeout when half the cap is open
  size_t max_connections = 10000;
  size_t max_connections_per_address = 16;
  size_t body_buffer_budget = 64 << 20;  // large body read buffers, all connections together

  uint64_t music_quota_bytes = 1ull << 30;      // per user, for the music routes
  uint64_t music_max_track_bytes = 64ull << 20;
  // The API routes Open() mounts; empty: ApiRoutes (tests mount their own).
  std::function<std::vector<HttpRoute>(const ApiContext&)> routes;
};

inline constexpr size_t MaxHeadBytes = 16 * 1024;  // request line and header fields together
inline constexpr size_t MaxHeaderFields = 100;

// The key a peer address is counted under for per-address limits: an IPv6 address stands for its
// /64 ("2001:db8:1:2::/64"), since one host is routinely given a whole /64; an IPv4 address (also
// IPv4-mapped IPv6) is itself. Text that is no address is returned as it is.
std::string AddressKey(std::string_view address);

class HttpsServer {
 public:
  explicit HttpsServer(HttpsConfig config);
  ~HttpsServer();  // call after Run() has returned, or without ever running it
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Prepares the data folder, certificate and database and binds the port; false (logged) on
  // failure.
  [[nodiscard]] bool Open();
  uint16_t Port() const;
  std::filesystem::path CertificatePath() const;

  // Serves on the calling thread until Stop().
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace cadro::server
