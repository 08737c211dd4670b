// cadro-https-soak: runs the real HTTPS server (cadro-server https, a child process) under many
// trail downloads that are cut at random points and resumed with Range requests, beside slow
// clients that trickle their request a byte at a time or read the answer a little at a time, and
// checks that every download completes byte for byte, that a probe's channel-list and me.php
// requests are served meanwhile (their latency printed), and that the server's VmRSS stays within
// a bound. The trail files are random bytes made in a fresh data folder.
//
//   cadro-https-soak [--downloads 200] [--slow 50] [--seconds 120] [--files 4] [--file-kib 4096]
//                    [--max-growth-mib 160] [--server PATH]
//
// Exits 1 on a corrupted or unfinished download, a probe request not served, the server dying,
// an exception in its log, or memory growing by more than --max-growth-mib from the first sample.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "SoakSupport.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Stream = net::ssl::stream<tcp::socket>;

struct Options {
  size_t downloads = 200;
  size_t slow = 50;
  int seconds = 120;
  size_t files = 4;
  size_t fileKib = 4096;
  double maxGrowthMib = 160;  // 250 busy connections held about 90 MiB
  std::string server;
};

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "cadro-https-soak: " << why << "\n";
  if (auto* child = cadro::soak::ServerChild::Current()) child->Stop();
  std::exit(2);
}

struct TrailFile {
  std::string path;  // the URL path
  std::string bytes;
};

struct Head {
  int status = 0;
  uint64_t length = 0;
  uint64_t rangeStart = 0;  // from Content-Range
};

std::optional<Head> ParseHead(std::string_view h) {
  Head head;
  if (h.size() < 12 || h.substr(0, 5) != "HTTP/") return std::nullopt;
  head.status = std::atoi(std::string(h.substr(9, 3)).c_str());
  auto field = [&](std::string_view name) -> std::optional<std::string> {
    std::string lower(h);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return std::nullopt;
    at += name.size() + 3;
    auto end = lower.find("\r\n", at);
    std::string v(h.substr(at, end - at));
    v.erase(0, v.find_first_not_of(' '));
    return v;
  };
  if (auto l = field("content-length")) head.length = std::strtoull(l->c_str(), nullptr, 10);
  if (auto r = field("content-range")) {
    auto at = r->find("bytes ");
    if (at != std::string::npos) head.rangeStart = std::strtoull(r->c_str() + at + 6, nullptr, 10);
  }
  return head;
}

net::ip::address From(uint32_t net8, size_t n) {
  return net::ip::make_address_v4(
      net::ip::address_v4::uint_type((127u << 24) | (net8 << 16) | static_cast<uint32_t>(1 + n % 65000)));
}

struct Latencies {
  std::vector<double> ms;
  size_t failed = 0;
};

class Soak {
 public:
  Soak(const Options& o, uint16_t port, std::vector<TrailFile> files)
      : options(o), port(port), files(std::move(files)), tls(net::ssl::context::tls_client), rng(11) {
    tls.set_verify_mode(net::ssl::verify_none);  // the bytes, not the certificate, are the point
  }

  void Run() {
    end = Clock::now() + std::chrono::seconds(options.seconds);
    for (size_t i = 0; i < options.downloads; ++i) net::co_spawn(io, Downloader(i), net::detached);
    for (size_t i = 0; i < options.slow; ++i) net::co_spawn(io, Slow(i), net::detached);
    net::co_spawn(io, Probe(), net::detached);
    io.run();
  }

  // Figures, read after Run.
  size_t completed = 0, cuts = 0, resumes = 0, corrupted = 0, serverEnded = 0, badStatus = 0, unfinished = 0;
  size_t slowCompleted = 0, slowEndedByServer = 0, slowCorrupted = 0;
  uint64_t bytes = 0;
  Latencies list, me;
  std::vector<std::string> problems;

 private:
  net::awaitable<bool> Open(Stream& s, const net::ip::address& from) {
    ErrorCode ec;
    auto& sock = s.next_layer();
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(from, 0), ec);
    if (ec) co_return false;
    auto token = net::redirect_error(net::use_awaitable, ec);
    co_await sock.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), token);
    if (!ec) co_await s.async_handshake(net::ssl::stream_base::client, token);
    co_return !ec;
  }

  static std::string Get(const std::string& path, uint64_t from) {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (from > 0) r += "Range: bytes=" + std::to_string(from) + "-\r\n";
    return r + "\r\n";
  }

  void Problem(std::string what) {
    if (problems.size() < 20) problems.push_back(std::move(what));
  }

  // One attempt at the rest of `f` from `offset`: the new offset. `cutAfter` bytes into the body
  // it drops the connection without a word (no TLS close), as a client that lost its network.
  net::awaitable<uint64_t> Attempt(const TrailFile& f, uint64_t offset, uint64_t cutAfter, size_t who, bool& bad) {
    Stream s(io, tls);
    if (!co_await Open(s, From(4, who / 8))) {
      ++serverEnded;
      co_return offset;
    }
    ErrorCode ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    co_await net::async_write(s, net::buffer(Get(f.path, offset)), token);
    std::string in;
    size_t headEnd = ec ? 0 : co_await net::async_read_until(s, net::dynamic_buffer(in), "\r\n\r\n", token);
    if (ec) {
      ++serverEnded;
      co_return offset;
    }
    auto head = ParseHead(std::string_view(in).substr(0, headEnd));
    const int want = offset > 0 ? 206 : 200;
    if (!head || head->status != want || head->rangeStart != (offset > 0 ? offset : 0) ||
        head->length != f.bytes.size() - offset) {
      ++badStatus;
      bad = true;
      Problem(f.path + " from " + std::to_string(offset) + ": head " + in.substr(0, std::min<size_t>(headEnd, 200)));
      co_return offset;
    }
    std::string body = in.substr(headEnd);
    uint64_t got = 0;
    std::vector<char> buf(16384);
    auto check = [&](const char* p, size_t n) {
      if (offset + got + n > f.bytes.size() || std::memcmp(p, f.bytes.data() + offset + got, n) != 0) {
        bad = true;
        Problem(f.path + ": wrong bytes near offset " + std::to_string(offset + got));
        return false;
      }
      got += n;
      return true;
    };
    if (!check(body.data(), body.size())) co_return offset;
    while (offset + got < f.bytes.size() && got < cutAfter) {
      size_t n = co_await s.async_read_some(net::buffer(buf.data(), std::min<uint64_t>(buf.size(), cutAfter - got)),
                                            token);
      if (ec) break;
      if (!check(buf.data(), n)) co_return offset;
    }
    bytes += got;
    if (offset + got < f.bytes.size()) {
      if (got >= cutAfter) ++cuts;
      else ++serverEnded;
    }
    s.next_layer().close(ec);
    co_return offset + got;
  }

  net::awaitable<void> Downloader(size_t who) {
    while (Clock::now() < end) {
      const TrailFile& f = files[rng() % files.size()];
      uint64_t offset = 0;
      bool bad = false;
      int attempts = 0;
      while (offset < f.bytes.size() && !bad && attempts < 50) {
        // Most attempts are cut somewhere; some run to the end.
        uint64_t cutAfter = rng() % 3 == 0 ? UINT64_MAX : rng() % f.bytes.size();
        if (offset > 0) ++resumes;
        offset = co_await Attempt(f, offset, cutAfter, who, bad);
        ++attempts;
      }
      if (bad) ++corrupted;
      else if (offset == f.bytes.size()) ++completed;
      else ++unfinished;
    }
    if (--running == 0) io.stop();
  }

  // Even-numbered slow clients trickle their request head a byte each 50 ms; odd ones read the
  // answer 4 KiB each 20 ms. Both check the bytes they get.
  net::awaitable<void> Slow(size_t who) {
    net::steady_timer pace(io);
    while (Clock::now() < end) {
      const TrailFile& f = files[who % files.size()];
      Stream s(io, tls);
      if (!co_await Open(s, From(5, who / 8))) {
        ++slowEndedByServer;
        co_return;
      }
      ErrorCode ec;
      auto token = net::redirect_error(net::use_awaitable, ec);
      const std::string request = Get(f.path, 0);
      if (who % 2 == 0) {
        for (char c : request) {
          co_await net::async_write(s, net::buffer(&c, 1), token);
          if (ec) break;
          pace.expires_after(std::chrono::milliseconds(50));
          co_await pace.async_wait(token);
        }
      } else {
        co_await net::async_write(s, net::buffer(request), token);
      }
      std::string in;
      size_t headEnd = ec ? 0 : co_await net::async_read_until(s, net::dynamic_buffer(in), "\r\n\r\n", token);
      if (ec) {
        ++slowEndedByServer;
        continue;
      }
      uint64_t got = in.size() - headEnd;
      bool ok = std::memcmp(in.data() + headEnd, f.bytes.data(), got) == 0;
      std::vector<char> buf(4096);
      while (ok && got < f.bytes.size()) {
        size_t n = co_await s.async_read_some(net::buffer(buf), token);
        if (ec) break;
        ok = got + n <= f.bytes.size() && std::memcmp(buf.data(), f.bytes.data() + got, n) == 0;
        got += n;
        if (who % 2 == 1) {
          pace.expires_after(std::chrono::milliseconds(20));
          co_await pace.async_wait(token);
        }
      }
      if (!ok) {
        ++slowCorrupted;
        Problem("slow client " + std::to_string(who) + ": wrong bytes in " + f.path);
      } else if (got == f.bytes.size()) {
        ++slowCompleted;
      } else {
        ++slowEndedByServer;
      }
    }
  }

  // A request on a new connection: its status (0: not served within 5 s) and time.
  net::awaitable<std::pair<int, double>> Request(const std::string& path) {
    auto start = Clock::now();
    Stream s(io, tls);
    net::steady_timer guard(io);
    guard.expires_after(std::chrono::seconds(5));
    guard.async_wait([&s](ErrorCode ec) {
      if (!ec) s.next_layer().close(ec);
    });
    int status = 0;
    if (co_await Open(s, net::ip::make_address("127.0.0.1"))) {
      ErrorCode ec;
      auto token = net::redirect_error(net::use_awaitable, ec);
      co_await net::async_write(s, net::buffer(Get(path, 0)), token);
      std::string in;
      size_t headEnd = ec ? 0 : co_await net::async_read_until(s, net::dynamic_buffer(in), "\r\n\r\n", token);
      if (!ec)
        if (auto h = ParseHead(std::string_view(in).substr(0, headEnd))) status = h->status;
    }
    guard.cancel();
    co_return std::make_pair(status, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  net::awaitable<void> Probe() {
    net::steady_timer pace(io);
    while (Clock::now() < end) {
      auto [ls, lms] = co_await Request("/api/channels/list.php");
      if (ls == 200) list.ms.push_back(lms);
      else ++list.failed;
      // Without a session me.php answers 401: served all the same.
      auto [ms, mms] = co_await Request("/api/auth/me.php");
      if (ms == 401 || ms == 200) me.ms.push_back(mms);
      else ++me.failed;
      pace.expires_after(std::chrono::milliseconds(250));
      co_await pace.async_wait(net::use_awaitable);
    }
  }

  Options options;
  uint16_t port;
  std::vector<TrailFile> files;
  net::io_context io{1};
  net::ssl::context tls;
  std::mt19937_64 rng;
  Clock::time_point end;

 public:
  size_t running = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.server = cadro::soak::DefaultServer(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--downloads") o.downloads = std::stoul(v);
    else if (a == "--slow") o.slow = std::stoul(v);
    else if (a == "--seconds") o.seconds = std::stoi(v);
    else if (a == "--files") o.files = std::stoul(v);
    else if (a == "--file-kib") o.fileKib = std::stoul(v);
    else if (a == "--max-growth-mib") o.maxGrowthMib = std::stod(v);
    else if (a == "--server") o.server = v;
    else Die("unknown option " + a);
  }
  if (o.downloads < 1 || o.files < 1 || o.fileKib < 1 || o.seconds < 1) Die("bad options");
  cadro::soak::RaiseFileLimit();

  // A fresh data folder with random trail files.
  char tmpl[] = "/tmp/cadro-https-soak-XXXXXX";
  if (!mkdtemp(tmpl)) Die("no temporary folder");
  const std::filesystem::path data = tmpl;
  std::filesystem::create_directories(data / "trails" / "soak");
  std::vector<TrailFile> files;
  std::mt19937_64 fill(3);
  for (size_t k = 0; k < o.files; ++k) {
    TrailFile f;
    f.path = "/trails/soak/part" + std::to_string(k) + ".bin";
    f.bytes.resize(o.fileKib * 1024 + k * 977);  // sizes that are not round
    for (auto& c : f.bytes) c = static_cast<char>(fill());
    std::ofstream(data / "trails" / "soak" / ("part" + std::to_string(k) + ".bin"), std::ios::binary)
        .write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
    files.push_back(std::move(f));
  }

  cadro::soak::ServerChild server;
  if (!server.Start(o.server, {"https", "--data", data.string(), "--port", "0", "--bind", "127.0.0.1", "--quiet"}))
    Die("cannot start " + o.server);
  auto listening = server.LogAfter("listening on https://localhost:");
  if (!listening) Die("the server did not start listening");
  const int port = std::atoi(listening->c_str());
  if (port <= 0) Die("the server printed no port");

  Soak soak(o, static_cast<uint16_t>(port), files);
  soak.running = o.downloads;
  cadro::soak::RssSampler sampler(server.Pid(), std::chrono::milliseconds(o.seconds >= 60 ? 2000 : 500));
  auto start = Clock::now();
  soak.Run();
  const double ran = std::chrono::duration<double>(Clock::now() - start).count();
  const auto samples = sampler.Stop();
  const bool alive = server.Alive();
  const std::string log = server.Log();
  server.Stop();
  std::filesystem::remove_all(data);

  const auto rss = cadro::soak::Summarise(samples);
  const auto exceptions = cadro::soak::LinesWith(log, {"exception", "terminate", "Sanitizer"});
  std::printf("ran %.0f s: %zu downloaders of %zu files of about %zu KiB, %zu slow clients\n", ran, o.downloads,
              o.files, o.fileKib, o.slow);
  std::printf("downloads: %zu completed byte-identical, %zu corrupted, %zu unfinished; %zu cuts, %zu resumes, %zu "
              "ended by the server, %zu wrong heads; %.1f MiB received\n",
              soak.completed, soak.corrupted, soak.unfinished, soak.cuts, soak.resumes, soak.serverEnded,
              soak.badStatus, static_cast<double>(soak.bytes) / (1 << 20));
  std::printf("slow clients: %zu downloads completed, %zu corrupted, %zu ended by the server\n", soak.slowCompleted,
              soak.slowCorrupted, soak.slowEndedByServer);
  std::printf("probe list.php: %zu served (p50 %.1f ms, p99 %.1f ms, max %.1f ms), %zu not served\n",
              soak.list.ms.size(), Percentile(soak.list.ms, 0.5), Percentile(soak.list.ms, 0.99),
              Percentile(soak.list.ms, 1), soak.list.failed);
  std::printf("probe me.php:   %zu served (p50 %.1f ms, p99 %.1f ms, max %.1f ms), %zu not served\n",
              soak.me.ms.size(), Percentile(soak.me.ms, 0.5), Percentile(soak.me.ms, 0.99), Percentile(soak.me.ms, 1),
              soak.me.failed);
  std::printf("server VmRSS: first %.1f MiB, last %.1f MiB, max %.1f MiB; max %.1f MiB in the first half, %.1f MiB "
              "in the second (%zu samples: %s MiB)\n",
              rss.first, rss.last, rss.max, rss.firstHalfMax, rss.secondHalfMax, samples.size(), rss.series.c_str());
  std::printf("server log: %zu lines, %zu exceptions\n", static_cast<size_t>(std::count(log.begin(), log.end(), '\n')),
              exceptions.size());
  for (auto& p : soak.problems) std::printf("  %s\n", p.c_str());
  for (size_t k = 0; k < std::min<size_t>(exceptions.size(), 10); ++k) std::printf("  %s\n", exceptions[k].c_str());
  const bool grew = cadro::soak::Grew(rss, o.maxGrowthMib);
  if (grew) std::printf("memory grew past the bound of %.0f MiB\n", o.maxGrowthMib);
  std::printf("server %s\n", alive ? "ran to the end" : "DIED during the run");
  const bool ok = soak.corrupted == 0 && soak.unfinished == 0 && soak.slowCorrupted == 0 && soak.badStatus == 0 &&
                  soak.list.failed == 0 && soak.me.failed == 0 && soak.completed > 0 && exceptions.empty() && alive &&
                  !grew;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
