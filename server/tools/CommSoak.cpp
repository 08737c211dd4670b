// cadro-comm-soak: runs the real communication server (cadro-server comm, a child process) under
// a long voice load with misbehaving clients beside it, and checks that every honest client keeps
// its voice and the server its memory. Honest clients (from 127.2.x.y) join groups and talk
// 1280-byte frames at --rate a second over UDP, draining their TCP; misbehaving ones (from
// 127.3.x.y) connect and vanish, send garbage over TCP and UDP, or stop reading. The server's
// VmRSS is sampled from /proc every few seconds.
//
//   cadro-comm-soak [--clients 1000] [--group 10] [--rate 25] [--seconds 600] [--misbehaving N]
//                   [--max-growth-mib 64] [--kinds vgus] [--server PATH]
//   --kinds picks the misbehaviours: v vanish, g TCP garbage, u UDP garbage, s stop reading.
//
// Exits 1 when an honest client received less than 95 % of what its group mates sent, lost its
// connection, the server logged an error about an honest client or about itself, died, or its
// memory grew by more than --max-growth-mib from the first sample after set-up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommClient/UdpConnnection.h"
#include "server/CommServer.h"
#include "server/Wire.h"
#include "server/tools/CommMessages.h"
#include "SoakSupport.h"

namespace {

using namespace std::chrono_literals;
using cadro::tools::ReadMessage;
using Clock = std::chrono::steady_clock;

struct Options {
  int clients = 1000;
  int group = 10;
  double rate = 25;
  double seconds = 600;
  int misbehaving = -1;  // -1: a tenth of --clients
  double maxGrowthMib = 64;
  std::string server;
  std::string kinds = "vgus";  // vanish, TCP garbage, UDP garbage, stop reading
};

struct Client {
  int tcp = -1;
  int udp = -1;
  std::string token;
  in_addr_t from = 0;
};

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "cadro-comm-soak: " << why << "\n";
  if (auto* child = cadro::soak::ServerChild::Current()) child->Stop();
  std::exit(2);
}

sockaddr_in Address(in_addr_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// Honest clients share an address 32 at a time, well under the server's per-address cap.
in_addr_t HonestAddress(int i) { return (127u << 24) | (2u << 16) | static_cast<in_addr_t>(1 + i / 32); }
in_addr_t RogueAddress(uint32_t n) { return (127u << 24) | (3u << 16) | (1 + n % 65000); }

std::string Frame(const std::string& action, const std::string& data) {
  return *cadro::server::MakeFrame(cadro::server::EncodePdu(action, data));
}

std::string JoinFrame(int group) {
  return Frame("join_group", nlohmann::json{{"group", "soak-" + std::to_string(group)}}.dump());
}

int TcpFrom(in_addr_t from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto local = Address(from, 0);
  auto remote = Address(INADDR_LOOPBACK, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

Client Setup(int index, const Options& o, uint16_t tcpPort, uint16_t udpPort) {
  Client c;
  c.from = HonestAddress(index);
  c.tcp = TcpFrom(c.from, tcpPort);
  if (c.tcp < 0) Die("TCP connect failed for client " + std::to_string(index));
  if (!SendAll(c.tcp, Frame("create_udp_channel", "") + JoinFrame(index / o.group))) Die("TCP send failed");
  bool joined = false;
  while (!joined || c.token.empty()) {
    auto m = ReadMessage(c.tcp);
    if (!m || !m->is_object()) Die("no answer to the set-up messages");
    std::string action = m->value("action", "");
    if (action == "create_udp_channel") c.token = m->value("token", "");
    if (action == "group_members") joined = true;
    if (action == "error") Die("server refused: " + m->dump());
  }
  c.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 1 << 20;
  setsockopt(c.udp, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  auto local = Address(c.from, 0);
  auto remote = Address(INADDR_LOOPBACK, udpPort);
  if (bind(c.udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(c.udp, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    Die("UDP socket failed");
  std::string hello = std::string(LibCommClient::HELLO_TAG) + c.token;
  const auto& ack = LibCommClient::UdpConnnection::HELLO_ACK;
  for (int attempt = 0; attempt < 10; ++attempt) {
    send(c.udp, hello.data(), hello.size(), 0);
    pollfd pf{c.udp, POLLIN, 0};
    char d[64];
    if (poll(&pf, 1, 500) > 0 && recv(c.udp, d, sizeof d, 0) == static_cast<ssize_t>(ack.size()) &&
        std::memcmp(d, ack.data(), ack.size()) == 0)
      return c;
  }
  Die("no UDP acknowledgement");
}

constexpr size_t VoiceBytes = 1280;

// Counts, per client, the voice datagrams (not the acknowledgements) that reach it.
void Receive(const std::vector<Client>& clients, size_t first, size_t step,
             std::vector<std::atomic<uint64_t>>& received,
             const std::atomic<bool>& running) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = first; i < clients.size(); i += step) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].udp, &e);
  }
  constexpr int Batch = 32;
  std::vector<char> buf(Batch * 2048);
  mmsghdr msgs[Batch];
  iovec iov[Batch];
  epoll_event events[64];
  while (running.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events, 64, 50);
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      for (;;) {
        for (int b = 0; b < Batch; ++b) {
          iov[b] = {buf.data() + b * 2048, 2048};
          msgs[b] = {};
          msgs[b].msg_hdr.msg_iov = &iov[b];
          msgs[b].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(clients[i].udp, msgs, Batch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int b = 0; b < got; ++b)
          if (msgs[b].msg_len >= VoiceBytes) received[i].fetch_add(1, std::memory_order_relaxed);
        if (got < Batch) break;
      }
    }
  }
  close(ep);
}

// Reads and discards what the server sends honest clients over TCP; a connection that ends is a
// client the server dropped.
void DrainTcp(const std::vector<Client>& clients, std::vector<char>& dropped, const std::atomic<bool>& running) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < clients.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].tcp, &e);
  }
  char buf[8192];
  epoll_event events[64];
  while (running.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events, 64, 50);
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      ssize_t r = recv(clients[i].tcp, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        dropped[i] = 1;
        epoll_ctl(ep, EPOLL_CTL_DEL, clients[i].tcp, nullptr);
      }
    }
  }
  close(ep);
}

struct RogueCounts {
  uint64_t vanished = 0, garbage = 0, udpGarbage = 0, stopReaders = 0, refused = 0;
};

// The misbehaving clients, on one thread: a set that stopped reading and keeps asking, and a
// stream of clients that join a group and vanish or send garbage.
void Misbehave(const Options& o, uint16_t tcpPort, uint16_t udpPort, int count, RogueCounts& counts,
               const std::atomic<bool>& running) {
  std::mt19937 rng(7);
  uint32_t next = 0;
  const int groups = (o.clients + o.group - 1) / o.group;
  auto randomGroup = [&] { return static_cast<int>(rng() % static_cast<uint32_t>(groups)); };
  std::vector<int> stopped;
  auto on = [&](char kind) { return o.kinds.find(kind) != std::string::npos; };
  for (int k = 0; on('s') && k < count / 3; ++k) {
    int fd = TcpFrom(RogueAddress(next++), tcpPort);
    if (fd < 0) {
      ++counts.refused;
      continue;
    }
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(fd, Frame("create_udp_channel", "") + JoinFrame(randomGroup()));
    stopped.push_back(fd);
    ++counts.stopReaders;
  }
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto local = Address(RogueAddress(0), 0);
  auto remote = Address(INADDR_LOOPBACK, udpPort);
  bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
  connect(udp, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  std::deque<int> lingering;  // joined, to vanish a little later
  const auto period = std::chrono::milliseconds(std::max(1, 1000 / std::max(1, count)));
  auto tick = Clock::now();
  uint64_t round = 0;
  while (running.load(std::memory_order_relaxed)) {
    ++round;
    int kind = static_cast<int>(rng() % 4);
    if (!on("vgus"[kind])) {
      // this kind is left out
    } else if (kind == 0 || kind == 1) {
      int fd = TcpFrom(RogueAddress(next++), tcpPort);
      if (fd < 0) {
        ++counts.refused;
      } else if (kind == 0) {
        SendAll(fd, Frame("create_udp_channel", "") + JoinFrame(randomGroup()));
        lingering.push_back(fd);
        ++counts.vanished;
      } else {
        std::string junk;
        switch (rng() % 4) {
          case 0: junk = std::string("\xff\xff\xff\x7f", 4) + "huge"; break;  // an impossible length
          case 1: junk = *cadro::server::MakeFrame("{not json"); break;
          case 2: junk = Frame("no_such_action", "x") + Frame("join_group", "[]"); break;
          default:
            junk.resize(64 + rng() % 512);
            for (auto& ch : junk) ch = static_cast<char>(rng());
        }
        SendAll(fd, junk);
        lingering.push_back(fd);
        ++counts.garbage;
      }
    } else if (kind == 2) {
      std::string d(rng() % 1400 + 1, '\0');
      for (auto& ch : d) ch = static_cast<char>(rng());
      if (rng() % 2) d = std::string(LibCommClient::HELLO_TAG) + std::string(32, 'f');  // a token nobody has
      send(udp, d.data(), d.size(), MSG_DONTWAIT);
      ++counts.udpGarbage;
    } else {
      for (int fd : stopped) SendAll(fd, Frame("create_udp_channel", ""));
    }
    while (lingering.size() > 20) {
      int fd = lingering.front();
      lingering.pop_front();
      if (round % 2) {
        linger hard{1, 0};  // a reset rather than an orderly close
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      close(fd);
    }
    tick += period;
    std::this_thread::sleep_until(tick);  // pacing the load, not waiting for an outcome
  }
  for (int fd : lingering) close(fd);
  for (int fd : stopped) close(fd);
  close(udp);
}

// Datagrams the kernel dropped for want of room in receive buffers (/proc/net/udp): those of the
// socket bound to `serverPort`, and those of the honest clients' sockets (127.2.x.y).
struct UdpDrops {
  uint64_t server = 0, clients = 0;
};

UdpDrops ReadUdpDrops(int serverPort) {
  UdpDrops d;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote;
    in >> slot >> local;
    std::string field;
    std::vector<std::string> rest;
    while (in >> field) rest.push_back(field);
    if (rest.empty() || local.size() < 13) continue;
    const uint64_t drops = std::strtoull(rest.back().c_str(), nullptr, 10);
    const auto host = static_cast<uint32_t>(std::strtoul(local.substr(0, 8).c_str(), nullptr, 16));  // little-endian
    const int port = static_cast<int>(std::strtol(local.substr(9).c_str(), nullptr, 16));
    if (port == serverPort) d.server += drops;
    else if ((host & 0xffff) == ((2u << 8) | 127u)) d.clients += drops;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.server = cadro::soak::DefaultServer(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--clients") o.clients = std::stoi(v);
    else if (a == "--group") o.group = std::stoi(v);
    else if (a == "--rate") o.rate = std::stod(v);
    else if (a == "--seconds") o.seconds = std::stod(v);
    else if (a == "--misbehaving") o.misbehaving = std::stoi(v);
    else if (a == "--max-growth-mib") o.maxGrowthMib = std::stod(v);
    else if (a == "--server") o.server = v;
    else if (a == "--kinds") o.kinds = v;
    else Die("unknown option " + a);
  }
  if (o.clients < 2 || o.group < 2 || o.rate <= 0 || o.seconds <= 0) Die("bad options");
  if (o.misbehaving < 0) o.misbehaving = std::max(3, o.clients / 10);

  cadro::soak::RaiseFileLimit();
  if (cadro::soak::FileLimit() < static_cast<rlim_t>(2 * o.clients + o.misbehaving + 200))
    Die("too few file descriptors for that many clients");

  cadro::soak::ServerChild server;
  if (!server.Start(o.server, {"comm", "--port", "0", "--udp-port", "0", "--bind", "127.0.0.1"}))
    Die("cannot start " + o.server);
  // "listening on TCP 127.0.0.1:PORT, UDP PORT" in its log.
  auto listening = server.LogAfter("listening on TCP 127.0.0.1:");
  if (!listening) Die("the server did not start listening");
  std::optional<int> tcpPort = std::atoi(listening->c_str());
  auto udpAt = listening->find("UDP ");
  std::optional<int> udpPort = udpAt == std::string::npos ? 0 : std::atoi(listening->c_str() + udpAt + 4);
  if (*tcpPort <= 0 || *udpPort <= 0) Die("the server printed no ports");
  const long rssIdle = cadro::soak::RssKiB(server.Pid());

  std::vector<Client> clients;
  clients.reserve(static_cast<size_t>(o.clients));
  auto setupStart = Clock::now();
  for (int i = 0; i < o.clients; ++i)
    clients.push_back(Setup(i, o, static_cast<uint16_t>(*tcpPort), static_cast<uint16_t>(*udpPort)));
  std::printf("set-up: %d clients in groups of %d joined and bound in %.1f s; server VmRSS %.1f MiB idle, %.1f MiB "
              "after set-up\n",
              o.clients, o.group, std::chrono::duration<double>(Clock::now() - setupStart).count(), rssIdle / 1024.0,
              cadro::soak::RssKiB(server.Pid()) / 1024.0);
  std::fflush(stdout);

  const size_t n = clients.size();
  std::vector<uint64_t> sent(n, 0);
  std::vector<std::atomic<uint64_t>> received(n);  // read while the receivers count
  std::vector<char> dropped(n, 0);
  std::atomic<bool> sending{true}, receiving{true}, misbehaving{true};
  cadro::soak::RssSampler sampler(server.Pid(), std::chrono::milliseconds(o.seconds >= 60 ? 5000 : 1000));

  constexpr size_t ReceiveThreads = 3, SendThreads = 2;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ReceiveThreads; ++t)
    threads.emplace_back([&, t] { Receive(clients, t, ReceiveThreads, received, receiving); });
  threads.emplace_back([&] { DrainTcp(clients, dropped, receiving); });
  RogueCounts rogue;
  std::thread rogues([&] {
    Misbehave(o, static_cast<uint16_t>(*tcpPort), static_cast<uint16_t>(*udpPort), o.misbehaving, rogue, misbehaving);
  });
  std::vector<std::thread> senders;
  for (size_t t = 0; t < SendThreads; ++t) {
    senders.emplace_back([&, t] {
      std::vector<char> voice(VoiceBytes);
      for (size_t k = 0; k < voice.size(); ++k) voice[k] = static_cast<char>(k * 7);
      const auto period =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
      const int helloEvery = std::max(1, static_cast<int>(5 * o.rate));  // a hello each 5 s keeps the binding
      // Real clients' frames are not in step: each thread spreads its clients over the period in
      // slices of 8, where sending all at once would be a burst no client population makes.
      std::vector<size_t> mine;
      for (size_t i = t; i < n; i += SendThreads) mine.push_back(i);
      const size_t slices = std::max<size_t>(1, (mine.size() + 7) / 8);
      auto next = Clock::now();
      for (int frame = 0; sending.load(std::memory_order_relaxed); ++frame) {
        for (size_t slice = 0; slice < slices; ++slice) {
          for (size_t k = slice; k < mine.size(); k += slices) {
            const size_t i = mine[k];
            if (frame % helloEvery == helloEvery - 1) {
              std::string hello = std::string(LibCommClient::HELLO_TAG) + clients[i].token;
              send(clients[i].udp, hello.data(), hello.size(), MSG_DONTWAIT);
            }
            if (send(clients[i].udp, voice.data(), voice.size(), MSG_DONTWAIT) > 0) ++sent[i];
          }
          std::this_thread::sleep_until(next + period * static_cast<long>(slice + 1) / static_cast<long>(slices));
        }
        next += period;  // pacing the load
      }
    });
  }

  auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  bool died = false;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 1s));  // the run's length
    if (!server.Alive()) {
      died = true;
      break;
    }
  }
  sending = false;
  for (auto& t : senders) t.join();
  misbehaving = false;
  rogues.join();
  // Waits until what was in flight has arrived: no datagram for 300 ms, or 5 s at most.
  auto total = [&] {
    uint64_t s = 0;
    for (auto& r : received) s += r.load(std::memory_order_relaxed);
    return s;
  };
  {
    auto deadline = Clock::now() + 5s;
    uint64_t last = total();
    auto quietSince = Clock::now();
    while (Clock::now() < deadline && Clock::now() - quietSince < 300ms) {
      std::this_thread::sleep_for(20ms);  // polling the counters with a deadline
      uint64_t now = total();
      if (now != last) {
        last = now;
        quietSince = Clock::now();
      }
    }
  }
  receiving = false;
  for (auto& t : threads) t.join();
  const auto samples = sampler.Stop();
  const double ran = std::chrono::duration<double>(Clock::now() - start).count();
  const UdpDrops drops = ReadUdpDrops(*udpPort);
  const bool aliveAtEnd = !died && server.Alive();
  const std::string log = server.Log();  // before stopping it says goodbye to everyone
  server.Stop();
  for (auto& c : clients) {
    close(c.tcp);
    close(c.udp);
  }

  // Each client should hear what its group mates said.
  uint64_t allSent = 0, allReceived = 0, allExpected = 0;
  double worst = 1;
  int lost = 0, droppedCount = 0;
  std::vector<std::string> lostLines;
  for (size_t i = 0; i < n; ++i) {
    allSent += sent[i];
    allReceived += received[i].load();
    droppedCount += dropped[i];
    size_t g0 = i / static_cast<size_t>(o.group) * static_cast<size_t>(o.group);
    uint64_t expected = 0;
    for (size_t j = g0; j < std::min(n, g0 + static_cast<size_t>(o.group)); ++j)
      if (j != i) expected += sent[j];
    allExpected += expected;
    if (expected == 0) continue;
    const uint64_t got = received[i].load();
    double ratio = static_cast<double>(got) / static_cast<double>(expected);
    worst = std::min(worst, ratio);
    if (ratio < 0.95) {
      ++lost;
      if (lostLines.size() < 10)
        lostLines.push_back("  client " + std::to_string(i) + " (group " + std::to_string(i / o.group) +
                            "): received " + std::to_string(got) + " of " + std::to_string(expected));
    }
  }
  // Honest clients are never refused or dropped; the server itself never fails.
  std::vector<std::string> bad;
  for (auto& line : cadro::soak::LinesWith(log, {"127.2."}))
    if (line.find(" connected") == std::string::npos && line.find(" joined group") == std::string::npos &&
        line.find(" bound UDP") == std::string::npos)
      bad.push_back(line);
  for (auto& line : cadro::soak::LinesWith(log, {"failed", "exception", "accept:", "UDP wait", "ended"}))
    if (line.find("127.3.") == std::string::npos && line.find("127.2.") == std::string::npos) bad.push_back(line);
  const auto rogueErrors = cadro::soak::LinesWith(log, {"127.3."});
  const auto rss = cadro::soak::Summarise(samples);

  std::printf("ran %.0f s: %zu honest clients, %d groups, %.0f frames/s each; misbehaving: %d stopped reading, %llu "
              "vanished, %llu sent TCP garbage, %llu UDP garbage datagrams, %llu connections refused\n",
              ran, n, static_cast<int>((n + o.group - 1) / o.group), o.rate, static_cast<int>(rogue.stopReaders),
              static_cast<unsigned long long>(rogue.vanished), static_cast<unsigned long long>(rogue.garbage),
              static_cast<unsigned long long>(rogue.udpGarbage), static_cast<unsigned long long>(rogue.refused));
  std::printf("voice: %llu datagrams sent, %llu expected at the receivers, %llu received (%.3f %%); worst client "
              "%.3f %%\n",
              static_cast<unsigned long long>(allSent), static_cast<unsigned long long>(allExpected),
              static_cast<unsigned long long>(allReceived),
              allExpected ? 100.0 * static_cast<double>(allReceived) / static_cast<double>(allExpected) : 0.0,
              100 * worst);
  std::printf("clients that lost their voice (< 95 %%): %d\n", lost);
  for (auto& l : lostLines) std::printf("%s\n", l.c_str());
  std::printf("honest clients whose connection ended: %d\n", droppedCount);
  std::printf("kernel receive-buffer drops: %llu at the server's UDP socket, %llu at the honest clients' sockets\n",
              static_cast<unsigned long long>(drops.server), static_cast<unsigned long long>(drops.clients));
  std::printf("server VmRSS: first %.1f MiB, last %.1f MiB, max %.1f MiB; max %.1f MiB in the first half, %.1f MiB "
              "in the second (%zu samples: %s MiB)\n",
              rss.first, rss.last, rss.max, rss.firstHalfMax, rss.secondHalfMax, samples.size(), rss.series.c_str());
  std::printf("server log: %zu lines, %zu about misbehaving clients, %zu that should not be there\n",
              static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), rogueErrors.size(), bad.size());
  for (size_t k = 0; k < std::min<size_t>(bad.size(), 20); ++k)
    std::printf("  %s\n", cadro::server::Printable(bad[k], 300).c_str());
  std::printf("server %s\n", aliveAtEnd ? "ran to the end" : "DIED during the run");

  const bool grew = cadro::soak::Grew(rss, o.maxGrowthMib);
  if (grew) std::printf("memory grew past the bound of %.0f MiB\n", o.maxGrowthMib);
  const bool ok = lost == 0 && droppedCount == 0 && bad.empty() && aliveAtEnd && !grew;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
