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
// Everything else is 404. A path that could leave the trails folder is refused (see
// ResolveUnder); request bodies above 1 MiB are refused.
//
// The certificate is made or reused under dataDir/tls/ (Certificate.h), the database is
// dataDir/server.db (Store.h).
//
// Threads: Run() accepts on the calling thread; requests run on a pool of `threads` workers.
// Open() before Run(); Stop() from any thread, also before Run() has started.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/CommServer.h"

namespace cadro::server {

// Writes "HH:MM:SS https: line" to stderr.
void LogHttpsToStderr(std::string_view line);

struct HttpsConfig {
  std::string bind_address = "0.0.0.0";
  uint16_t port = 8443;  // 0 picks a free port
  std::filesystem::path data_dir;
  bool test_faults = false;   // mounts /_test/faults (loopback only)
  bool log_requests = true;   // one log line per answered request
  size_t threads = 32;        // a download holds its worker until it ends
  LogSink log = LogHttpsToStderr;  // empty: silent
};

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
