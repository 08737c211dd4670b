#pragma once

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>

#include "server/CommServer.h"

namespace cadro::server::testing {

// The communication server opened on `config` and run on its own thread until destroyed;
// throws when it cannot open.
class RunningCommServer {
 public:
  explicit RunningCommServer(CommConfig config) : server(std::move(config)) {
    if (!server.Open()) throw std::runtime_error("comm server did not open");
    thread = std::thread([this] { server.Run(); });
  }
  ~RunningCommServer() {
    server.Stop();
    thread.join();
  }
  RunningCommServer(const RunningCommServer&) = delete;
  RunningCommServer& operator=(const RunningCommServer&) = delete;

  std::uint16_t Port() const { return server.TcpPort(); }
  CommServer& Get() { return server; }

 private:
  CommServer server;
  std::thread thread;
};

}  // namespace cadro::server::testing
