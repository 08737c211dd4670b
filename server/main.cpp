// cadro-server: the reference server. Each part of the server is a subcommand that runs in the
// foreground until SIGINT or SIGTERM; the combined mode (no subcommand) starts the HTTPS and the
// communication server on their own threads and stops both from the one signal waiter below.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/Accounts.h"
#include "server/CommServer.h"
#include "server/DemoData.h"
#include "server/HttpsServer.h"

namespace {

using cadro::server::CommConfig;
using cadro::server::CommServer;
using cadro::server::HttpsConfig;
using cadro::server::HttpsServer;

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
  // Ends the waiter; call before the servers its stop function names are destroyed.
  void Disarm() {
    if (waiter.joinable()) {
      exiting = true;
      pthread_kill(waiter.native_handle(), SIGUSR1);  // wake it when the servers ended by themselves
      waiter.join();
    }
  }
  ~StopSignals() { Disarm(); }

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
  // An option's value; empty when the command line ends.
  std::string_view Value() { return Done() ? std::string_view{} : Take(); }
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

// Seconds above 0 and at most an hour.
bool ParseSeconds(std::string_view text, double& out) {
  try {
    size_t used = 0;
    double v = std::stod(std::string(text), &used);
    if (used != text.size() || !(v > 0 && v <= 3600)) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

// A byte count: digits, optionally followed by K, M or G (binary multiples), e.g. "64M".
bool ParseBytes(std::string_view text, uint64_t& out) {
  uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': scale = 1ull << 10; break;
      case 'M': scale = 1ull << 20; break;
      case 'G': scale = 1ull << 30; break;
      default: break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 15) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  out = value * scale;
  return true;
}

// A text option (a folder, an address): false when it is missing or empty.
template <typename Text>
bool ParseText(std::string_view value, Text& out) {
  out = std::string(value);
  return !value.empty();
}

// Reads every remaining option with `parse`; false (with a message from `who`) on a bad one.
template <typename Parse>
bool ParseOptions(Args& args, std::string_view who, Parse parse) {
  while (!args.Done()) {
    std::string_view opt = args.Take();
    if (!parse(opt)) {
      std::cerr << who << ": bad option " << opt << "\n";
      return false;
    }
  }
  return true;
}

// Reads the options of the communication server; false on a bad one.
bool ParseCommOption(std::string_view opt, Args& args, CommConfig& config) {
  if (opt == "--port") return ParsePort(args.Value(), config.tcp_port);
  if (opt == "--udp-port") return ParsePort(args.Value(), config.udp_port);
  if (opt == "--data") return ParseText(args.Value(), config.data_dir);
  if (opt == "--bind") return ParseText(args.Value(), config.bind_address);
  return false;
}

// Reads an option of the HTTPS server under `portName`; false on a bad one.
bool ParseHttpsOption(std::string_view opt, std::string_view portName, Args& args, HttpsConfig& config) {
  if (opt == portName) return ParsePort(args.Value(), config.port);
  if (opt == "--data") return ParseText(args.Value(), config.data_dir);
  if (opt == "--bind") return ParseText(args.Value(), config.bind_address);
  if (opt == "--test-faults") {
    config.test_faults = true;
    return true;
  }
  if (opt == "--quiet") {
    config.log_requests = false;
    return true;
  }
  if (opt == "--music-quota") return ParseBytes(args.Value(), config.music_quota_bytes);
  if (opt == "--music-max-track") return ParseBytes(args.Value(), config.music_max_track_bytes);
  if (opt == "--music-total") {
    uint64_t total = 0;
    if (!ParseBytes(args.Value(), total)) return false;
    config.routes = [total, workers = config.hash_threads](const cadro::server::ApiContext& context) {
      return cadro::server::ApiRoutes(context, {total, workers});
    };
    return true;
  }
  if (opt == "--max-connections") {
    uint64_t n = 0;
    if (!ParseBytes(args.Value(), n) || n == 0 || n > 1000000) return false;
    config.max_connections = static_cast<size_t>(n);
    return true;
  }
  return false;
}

// The ports a server got, for whoever started it with port 0: one "<name> port <number>" line
// each on standard output (the --help text promises this form).
void PrintPort(std::string_view name, uint16_t port) { std::cout << name << " port " << port << std::endl; }
void PrintPorts(const HttpsServer& server) { PrintPort("https", server.Port()); }
void PrintPorts(const CommServer& server) {
  PrintPort("comm", server.TcpPort());
  PrintPort("udp", server.UdpPort());
}

// Serves one server in the foreground until a stop signal; 1 when it cannot open.
template <typename Server, typename Config>
int RunUntilSignal(Config config, void (*log)(std::string_view)) {
  StopSignals signals;
  Server server(std::move(config));
  if (!server.Open()) return 1;
  PrintPorts(server);
  signals.OnStop([&server] { server.Stop(); });
  server.Run();
  signals.Disarm();
  log("stopped");
  return 0;
}

int RunComm(Args& args) {
  CommConfig config;
  if (!ParseOptions(args, "cadro-server comm",
                    [&](std::string_view opt) { return ParseCommOption(opt, args, config); }))
    return 2;
  return RunUntilSignal<CommServer>(std::move(config), cadro::server::LogToStderr);
}

int RunHttps(Args& args) {
  HttpsConfig config;
  if (!ParseOptions(args, "cadro-server https",
                    [&](std::string_view opt) { return ParseHttpsOption(opt, "--port", args, config); }))
    return 2;
  if (config.data_dir.empty()) {
    std::cerr << "cadro-server https: --data DIR is required\n";
    return 2;
  }
  return RunUntilSignal<HttpsServer>(std::move(config), cadro::server::LogHttpsToStderr);
}

// Both servers on one data folder: HTTPS on 443 when run as root (8443 otherwise), comm on 2021.
int RunBoth(Args& args) {
  HttpsConfig https_config;
  https_config.port = geteuid() == 0 ? 443 : 8443;
  CommConfig comm_config;
  bool parsed = ParseOptions(args, "cadro-server", [&](std::string_view opt) {
    if (opt == "--comm-port") return ParsePort(args.Value(), comm_config.tcp_port);
    if (opt == "--udp-port") return ParsePort(args.Value(), comm_config.udp_port);
    return ParseHttpsOption(opt, "--https-port", args, https_config);
  });
  if (!parsed) return 2;
  if (https_config.data_dir.empty()) {
    std::cerr << "cadro-server: --data DIR is required\n";
    return 2;
  }
  // One data folder and one address for both.
  comm_config.data_dir = https_config.data_dir;
  comm_config.bind_address = https_config.bind_address;
  StopSignals signals;
  CommServer comm(comm_config);
  HttpsServer https(https_config);
  if (!comm.Open() || !https.Open()) return 1;
  PrintPorts(https);
  PrintPorts(comm);
  signals.OnStop([&] {
    comm.Stop();
    https.Stop();
  });
  // Either server ending on its own ends the other, so the process never runs half a server.
  std::thread comm_thread([&] {
    comm.Run();
    https.Stop();
  });
  https.Run();
  comm.Stop();
  comm_thread.join();
  signals.Disarm();
  cadro::server::LogHttpsToStderr("stopped");
  return 0;
}

int RunDemoData(Args& args) {
  if (args.Done()) {
    std::cerr << "cadro-server demo-data: the data folder is missing\n";
    return 2;
  }
  std::string dir(args.Take());
  cadro::server::DemoOptions options;
  if (!ParseOptions(args, "cadro-server demo-data", [&](std::string_view opt) {
        if (opt == "--short-seconds") return ParseSeconds(args.Value(), options.short_seconds);
        if (opt == "--long-seconds") return ParseSeconds(args.Value(), options.long_seconds);
        if (opt == "--small") {  // small frames, made in a fraction of the time (tests, screenshots)
          options.hd = options.long_hd = {160, 90};
          options.fhd = options.long_fhd = {320, 180};
          return true;
        }
        return false;
      }))
    return 2;
  auto log = [](std::string_view line) { std::cerr << "demo: " << line << "\n" << std::flush; };
  if (!cadro::server::MakeDemoData(dir, options, log)) return 1;
  log("done; serve it with: cadro-server --data " + dir);
  return 0;
}

// The password of add-user: one line of standard input, not echoed when typed at a terminal.
std::string ReadPassword() {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

int RunAddUser(Args& args) {
  std::string dir;
  std::vector<std::string> names;
  while (!args.Done()) {
    std::string_view item = args.Take();
    if (item == "--data") {
      if (!ParseText(args.Value(), dir)) break;
    } else {
      names.emplace_back(item);
    }
  }
  if (dir.empty() || names.size() != 2) {
    std::cerr << "usage: cadro-server add-user --data DIR EMAIL NAME   (the password comes on standard input)\n";
    return 2;
  }
  std::string error = cadro::server::AddUser(dir, names[0], names[1], ReadPassword());
  if (!error.empty()) {
    std::cerr << "cadro-server add-user: " << error << "\n";
    return 1;
  }
  std::cerr << "cadro-server add-user: account " << names[0] << " created\n";
  return 0;
}

void Usage(std::ostream& out) {
  out << "usage:\n"
         "  cadro-server --data DIR [--https-port P] [--comm-port P] [--udp-port U] [--bind ADDRESS]\n"
         "               [--test-faults] [--quiet] [--music-quota BYTES] [--music-max-track BYTES]\n"
         "               [--music-total BYTES] [--max-connections N]\n"
         "      the HTTPS server (443 as root, else 8443) and the communication server (TCP 2021)\n"
         "      together on one data folder\n"
         "  cadro-server https --data DIR [--port P] [--bind ADDRESS] [--test-faults] [--quiet]\n"
         "               [--music-quota BYTES] [--music-max-track BYTES] [--music-total BYTES]\n"
         "               [--max-connections N]\n"
         "      the HTTPS server alone (port 8443 by default; 0 = any free port)\n"
         "  cadro-server comm [--port P] [--udp-port U] [--data DIR] [--bind ADDRESS]\n"
         "      the communication server alone (TCP 2021 by default; UDP port 0 = any free)\n"
         "  cadro-server demo-data DIR [--short-seconds S] [--long-seconds S] [--small]\n"
         "      makes DIR/trails/ with demo trails (needs ffmpeg); run it again to finish an\n"
         "      interrupted run, delete DIR/trails/ to remake it; also a demo account whose login\n"
         "      it writes to DIR/demo-login.txt (mode 0600), with two short tracks in its music space\n"
         "      (--small: small frames, made in a fraction of the time)\n"
         "  cadro-server add-user --data DIR EMAIL NAME\n"
         "      creates an account; the password is read from standard input\n"
         "\n"
         "HTTPS serves DIR/trails/ (contents.json and the trail folders, with HEAD and Range) and\n"
         "/api/channels/list.php. At first start it makes a self-signed certificate for localhost and\n"
         "127.0.0.1 in DIR/tls/cert.pem and logs its path. Point the app at it with\n"
         "  CADRO_CA_FILE=DIR/tls/cert.pem CADRO_CONNECT_TO=localhost:443:127.0.0.1:8443\n"
         "(CADRO_CONNECT_TO only when not on port 443). --test-faults enables failure injection for\n"
         "tests from loopback clients (POST /_test/faults); never use it on a shared network.\n"
         "--quiet drops the per-request log lines; --max-connections caps the open HTTPS connections\n"
         "(default 10000). The server's database is DIR/server.db.\n"
         "Each rider's music space holds at most --music-quota bytes (default 1G) in tracks of at\n"
         "most --music-max-track bytes (default 64M), and all spaces together at most --music-total\n"
         "bytes (default half the data folder's disk); K, M and G are binary multiples, 0 is no limit.\n"
         "\n"
         "Once listening, the servers print the ports they got on standard output, one line each,\n"
         "also for port 0 (the log is on standard error):\n"
         "  https port <P>      the HTTPS server\n"
         "  comm port <P>       the communication server's TCP port\n"
         "  udp port <U>        its UDP port\n";
}

}  // namespace

int main(int argc, char** argv) {
  struct Command {
    std::string_view name;
    int (*run)(Args&);
  };
  static const Command commands[] = {
      {"comm", RunComm},
      {"https", RunHttps},
      {"demo-data", RunDemoData},
      {"add-user", RunAddUser},
  };
  signal(SIGPIPE, SIG_IGN);  // a closed log pipe or peer is an error result, not the end
  // The data folder holds password hashes, emails and the TLS key: every file the server makes
  // is its own alone.
  umask(077);
  Args args;
  for (int i = 1; i < argc; ++i) args.items.emplace_back(argv[i]);
  if (args.Done()) {
    Usage(std::cerr);
    return 2;
  }
  std::string_view first = args.items.front();
  if (first == "--help" || first == "-h" || first == "help") {
    Usage(std::cout);
    return 0;
  }
  if (first.substr(0, 2) == "--") return RunBoth(args);
  std::string_view name = args.Take();
  for (const auto& c : commands)
    if (c.name == name) return c.run(args);
  Usage(std::cerr);
  return 2;
}
