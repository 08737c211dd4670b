// cadro-relay-load: drives the communication server's voice relay over loopback and prints what it
// managed. The server runs in this process on one thread (so its CPU time is that thread's); the
// riders are real TCP and UDP sockets: each joins its group, binds its UDP address with a hello and
// then talks 1280-byte frames, 25 a second by default, which the server relays to the other
// members. Nothing here asserts; it reports figures.
//
// A paced run says what the offered load costs, not what the relay can do: after it the same
// riders send flat out, and the report sets the paced load's rate and CPU share against that
// ceiling.
//
//   cadro-relay-load [--riders 900] [--group 10] [--rate 25] [--seconds 5] [--senders 4]
//                    [--receivers 4] [--verbose]
//   --rate 0 runs the flat-out phase only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommClient/WireConstants.h"
#include "server/CommServer.h"
#include "server/Wire.h"
#include "server/tools/CommMessages.h"

namespace {

using namespace std::chrono_literals;
using cadro::tools::ReadMessage;
using Clock = std::chrono::steady_clock;

struct Options {
  int riders = 900;
  int group = 10;
  double rate = 25;  // frames per second per rider; 0 = flat out
  double seconds = 5;
  int senders = 4;
  int receivers = 4;
  bool verbose = false;
};

// Setup opens both sockets and main closes them once all threads have ended. The token comes from
// the server over TCP and goes back in the UDP hello, which ties the two sockets together.
struct Rider {
  int tcp = -1;
  int udp = -1;
  std::string token;
};

// Being noreturn, it lets Setup end on a failure without a Rider to return.
[[noreturn]] void Die(const std::string& why) {
  std::cerr << "cadro-relay-load: " << why << "\n";
  std::exit(1);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One client message, framed as the server reads it.
std::string Frame(const std::string& action, const std::string& data) {
  return *cadro::server::MakeFrame(cadro::server::EncodePdu(action, data));
}

Rider Setup(int index, const Options& o, uint16_t tcpPort, uint16_t udpPort) {
  Rider r;
  r.tcp = socket(AF_INET, SOCK_STREAM, 0);
  auto a = Loopback(tcpPort);
  if (connect(r.tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("TCP connect failed");
  std::string group = "load-" + std::to_string(index / o.group);
  std::string out = Frame("create_udp_channel", "") + Frame("join_group", nlohmann::json{{"group", group}}.dump());
  if (send(r.tcp, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) Die("TCP send failed");
  bool joined = false;
  while (!joined || r.token.empty()) {
    auto m = ReadMessage(r.tcp);
    if (!m || !m->is_object()) Die("no answer to the set-up messages");
    std::string action = m->value("action", "");
    if (action == "create_udp_channel") r.token = m->value("token", "");
    if (action == "group_members") joined = true;
    if (action == "error") Die("server refused: " + m->dump());
  }
  r.udp = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 256 << 10;
  setsockopt(r.udp, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  auto u = Loopback(udpPort);
  connect(r.udp, reinterpret_cast<sockaddr*>(&u), sizeof u);
  std::string hello = std::string(LibCommClient::HELLO_TAG) + r.token;
  const auto& ack = LibCommClient::HELLO_ACK;
  for (int attempt = 0; attempt < 10; ++attempt) {
    send(r.udp, hello.data(), hello.size(), 0);
    pollfd pf{r.udp, POLLIN, 0};
    char d[64];
    if (poll(&pf, 1, 500) > 0 && recv(r.udp, d, sizeof d, 0) == static_cast<ssize_t>(ack.size()) &&
        std::memcmp(d, ack.data(), ack.size()) == 0)
      return r;
  }
  Die("no UDP acknowledgement");
}

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The counts are running totals, so one snapshot says little; main takes two and divides the
// differences by the time between them. The field order matters, because snap fills them by
// position.
struct Snapshot {
  cadro::server::CommStats server;
  uint64_t clientsReceived = 0;
  uint64_t clientsSent = 0;
  double serverCpu = 0;
  Clock::time_point at;
};

// What one phase measured, per second of wall time.
struct Phase {
  double offered = 0;
  double read = 0;
  double sent = 0;
  double dropped = 0;
  double received = 0;
  double cpu = 0;  // the server thread's share of one core
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> double {
      if (i + 1 >= argc) Die("missing value for " + a);
      return std::stod(argv[++i]);
    };
    if (a == "--riders") o.riders = static_cast<int>(next());
    else if (a == "--group") o.group = static_cast<int>(next());
    else if (a == "--rate") o.rate = next();
    else if (a == "--seconds") o.seconds = next();
    else if (a == "--senders") o.senders = static_cast<int>(next());
    else if (a == "--receivers") o.receivers = static_cast<int>(next());
    else if (a == "--verbose") o.verbose = true;
    else Die("unknown option " + a);
  }
  if (o.riders < 2 || o.group < 2 || o.senders < 1 || o.receivers < 1) Die("bad options");

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(3 * o.riders + 100)) Die("too few file descriptors for that many riders");

  cadro::server::CommConfig config;
  config.bind_address = "127.0.0.1";
  config.tcp_port = 0;
  config.udp_port = 0;
  config.max_connections_per_address = static_cast<size_t>(o.riders) + 10;
  config.messages_per_second = 1000;
  // The per-rider voice limit still runs its check but never trips, so flat out measures the relay.
  config.voice_per_second = 1e9;
  if (!o.verbose) config.log = nullptr;
  cadro::server::CommServer server(config);
  if (!server.Open()) Die("server did not open");
  std::thread serverThread([&] { server.Run(); });
  clockid_t serverClock{};
  pthread_getcpuclockid(serverThread.native_handle(), &serverClock);

  std::vector<Rider> riders;
  riders.reserve(static_cast<size_t>(o.riders));
  auto setupStart = Clock::now();
  for (int i = 0; i < o.riders; ++i) riders.push_back(Setup(i, o, server.TcpPort(), server.UdpPort()));
  std::printf("set-up: %d riders joined and bound in %.2f s\n", o.riders,
              std::chrono::duration<double>(Clock::now() - setupStart).count());

  // One phase at `rate` frames per second per rider (0: flat out), after a second of warm-up.
  auto measure = [&](double rate) {
    std::atomic<bool> running{true};
    std::atomic<uint64_t> received{0}, sent{0};

    // Receivers poll without sleeping: on loopback a sleeping receiver would make every server send
    // also pay for waking it up, a cost that datagrams leaving through a network card never have.
    std::vector<std::thread> receivers;
    for (int t = 0; t < o.receivers; ++t) {
      receivers.emplace_back([&, t] {
        std::vector<int> mine;
        for (size_t i = static_cast<size_t>(t); i < riders.size(); i += static_cast<size_t>(o.receivers))
          mine.push_back(riders[i].udp);
        constexpr int Batch = 32;
        std::vector<char> buf(Batch * 2048);
        mmsghdr msgs[Batch];
        iovec iov[Batch];
        while (running.load(std::memory_order_relaxed)) {
          uint64_t got = 0;
          for (int fd : mine) {
            for (int k = 0; k < Batch; ++k) {
              iov[k] = {buf.data() + k * 2048, 2048};
              msgs[k] = {};
              msgs[k].msg_hdr.msg_iov = &iov[k];
              msgs[k].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(fd, msgs, Batch, MSG_DONTWAIT, nullptr);
            if (n > 0) got += static_cast<uint64_t>(n);
          }
          received.fetch_add(got, std::memory_order_relaxed);
        }
      });
    }

    std::vector<std::thread> senders;
    for (int t = 0; t < o.senders; ++t) {
      senders.emplace_back([&, t] {
        std::vector<int> mine;
        for (size_t i = static_cast<size_t>(t); i < riders.size(); i += static_cast<size_t>(o.senders))
          mine.push_back(riders[i].udp);
        std::vector<char> voice(1280);
        for (size_t k = 0; k < voice.size(); ++k) voice[k] = static_cast<char>(k * 7);
        auto next = Clock::now();
        auto period = rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
                                 : Clock::duration::zero();
        while (running.load(std::memory_order_relaxed)) {
          uint64_t n = 0;
          for (int fd : mine)
            if (send(fd, voice.data(), voice.size(), MSG_DONTWAIT) > 0) ++n;
          sent.fetch_add(n, std::memory_order_relaxed);
          if (rate > 0) {
            next += period;
            std::this_thread::sleep_until(next);
          }
        }
      });
    }

    auto snap = [&] {
      return Snapshot{server.Stats(), received.load(), sent.load(), CpuSeconds(serverClock), Clock::now()};
    };
    std::this_thread::sleep_for(1s);  // warm-up
    Snapshot a = snap();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    Snapshot b = snap();

    running = false;
    for (auto& t : senders) t.join();
    for (auto& t : receivers) t.join();

    const double dt = std::chrono::duration<double>(b.at - a.at).count();
    auto per = [&](uint64_t x, uint64_t y) { return static_cast<double>(y - x) / dt; };
    Phase p;
    p.offered = per(a.clientsSent, b.clientsSent);
    p.read = per(a.server.udp_received, b.server.udp_received);
    p.sent = per(a.server.udp_sent, b.server.udp_sent);
    p.dropped = per(a.server.udp_dropped, b.server.udp_dropped);
    p.received = per(a.clientsReceived, b.clientsReceived);
    p.cpu = (b.serverCpu - a.serverCpu) / dt;
    return p;
  };
  auto print = [&](const char* title, const Phase& p) {
    std::printf("%s, measured over %.1f s\n", title, o.seconds);
    std::printf("  offered by riders   %10.0f datagrams/s\n", p.offered);
    std::printf("  server read         %10.0f datagrams/s\n", p.read);
    std::printf("  server sent         %10.0f datagrams/s  (%.0f Mbit/s)\n", p.sent, p.sent * 1280 * 8 / 1e6);
    std::printf("  server dropped      %10.0f datagrams/s\n", p.dropped);
    std::printf("  riders received     %10.0f datagrams/s\n", p.received);
    std::printf("  server thread CPU   %10.0f %% of one core  (%.0f datagrams sent per CPU-second)\n", p.cpu * 100,
                p.cpu > 0 ? p.sent / p.cpu : 0.0);
  };

  std::printf("riders %d in groups of %d, 1280-byte datagrams\n", o.riders, o.group);
  std::optional<Phase> paced;
  if (o.rate > 0) {
    paced = measure(o.rate);
    print(("paced: " + std::to_string(static_cast<int>(o.rate)) + " per second each").c_str(), *paced);
  }
  const Phase flat = measure(0);
  print("flat out", flat);
  if (paced && flat.sent > 0) {
    std::printf("the paced load is %.0f %% of the flat-out relay rate and takes %.0f %% of one core; the server "
                "read %.0f %% of what was offered (the rest the kernel dropped)\n",
                100 * paced->sent / flat.sent, paced->cpu * 100, paced->offered > 0 ? 100 * paced->read / paced->offered : 0.0);
  }

  server.Stop();
  serverThread.join();
  for (auto& r : riders) {
    close(r.tcp);
    close(r.udp);
  }
  return 0;
}
