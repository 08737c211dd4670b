// cadro-server: the reference server. Each part of the server is a subcommand that runs in the
// foreground until SIGINT or SIGTERM; a combined mode can start several parts on their own threads
// and stop them all from the one signal waiter below.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/CommServer.h"

namespace {

using cadro::server::CommConfig;
using cadro::server::CommServer;

// Blocks SIGINT and SIGTERM in every thread (call before starting any) and calls `stop` from a
// waiter thread when one arrives, so no server code runs in a signal handler.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // the destructor's wake-up call
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  void OnStop(std::function<void()> stop) {
    waiter = std::thread([this, stop = std::move(stop)] {
      for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig != SIGUSR1) {
          stop();
          return;
        }
        if (exiting) return;
      }
    });
  }
  ~StopSignals() {
    if (waiter.joinable()) {
      exiting = true;
      pthread_kill(waiter.native_handle(), SIGUSR1);  // wake it when the servers ended by themselves
      waiter.join();
    }
  }

 private:
  sigset_t set{};
  std::atomic<bool> exiting{false};
  std::thread waiter;
};

struct Args {
  std::vector<std::string_view> items;
  size_t next = 0;
  bool Done() const { return next >= items.size(); }
  std::string_view Take() { return items[next++]; }
};

bool ParsePort(std::string_view text, uint16_t& out) {
  try {
    size_t used = 0;
    long v = std::stol(std::string(text), &used);
    if (used != text.size() || v < 0 || v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

// Reads the options of the communication server; false (with a message) on a bad one.
bool ParseCommOption(std::string_view opt, Args& args, CommConfig& config) {
  auto value = [&]() -> std::string_view {
    if (args.Done()) return {};
    return args.Take();
  };
  if (opt == "--port") return ParsePort(value(), config.tcp_port);
  if (opt == "--udp-port") return ParsePort(value(), config.udp_port);
  if (opt == "--data") {
    config.data_dir = std::string(value());
    return !config.data_dir.empty();
  }
  if (opt == "--bind") {
    config.bind_address = std::string(value());
    return !config.bind_address.empty();
  }
  return false;
}

int RunComm(Args& args) {
  CommConfig config;
  while (!args.Done()) {
    std::string_view opt = args.Take();
    if (!ParseCommOption(opt, args, config)) {
      std::cerr << "cadro-server comm: bad option " << opt << "\n";
      return 2;
    }
  }
  StopSignals signals;
  CommServer comm(config);
  if (!comm.Open()) return 1;
  signals.OnStop([&comm] { comm.Stop(); });
  comm.Run();
  cadro::server::LogToStderr("stopped");
  return 0;
}

void Usage() {
  std::cerr << "usage: cadro-server comm [--port P] [--udp-port U] [--data DIR] [--bind ADDRESS]\n"
               "  comm   the communication server alone (TCP 2021 by default; UDP port 0 = any free)\n";
}

}  // namespace

int main(int argc, char** argv) {
  struct Command {
    std::string_view name;
    int (*run)(Args&);
  };
  static const Command commands[] = {
      {"comm", RunComm},
  };
  signal(SIGPIPE, SIG_IGN);  // a closed log pipe or peer is an error result, not the end
  Args args;
  for (int i = 1; i < argc; ++i) args.items.emplace_back(argv[i]);
  if (args.Done()) {
    Usage();
    return 2;
  }
  std::string_view name = args.Take();
  for (const auto& c : commands)
    if (c.name == name) return c.run(args);
  Usage();
  return 2;
}
