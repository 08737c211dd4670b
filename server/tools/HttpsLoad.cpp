// cadro-https-load: holds many hostile connections open against a running HTTPS server over
// loopback and prints what an honest client meets meanwhile, and the server's memory. Real TCP and
// TLS; the attackers spread over source addresses 127.1.x.y, the honest client comes from
// 127.0.0.1. Bounded in count (--connections) and time (--seconds). Nothing here asserts.
//
//   cadro-https-load idle --port P [--connections 2100] [--per-address 16] [--seconds 10]
//       TCP connections that never start TLS; once a second (and at the end) an honest
//       GET /api/channels/list.php on a new connection: served or not, and how long it took.
//   cadro-https-load trickle --port P --pid PID [--connections 1000] [--per-address 16]
//       [--seconds 10]
//       TLS connections that each send a login head with a 10 000-byte body and then one body
//       byte a second; the server's VmRSS (from /proc/PID/status) before and at the end.
//   cadro-https-load tls-idle --port P --pid PID [...]
//       as trickle, but the connections stop after the handshake: what a connection costs
//       without a body.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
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

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  uint16_t port = 0;
  long pid = 0;
  size_t connections = 0;
  size_t per_address = 16;
  int seconds = 10;
};

std::optional<Options> Parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.mode = argv[1];
  if (o.mode != "idle" && o.mode != "trickle" && o.mode != "tls-idle") return std::nullopt;
  o.connections = o.mode == "idle" ? 2100 : 1000;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view opt = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) return std::nullopt;
    if (opt == "--port") o.port = static_cast<uint16_t>(value);
    else if (opt == "--pid") o.pid = value;
    else if (opt == "--connections") o.connections = static_cast<size_t>(value);
    else if (opt == "--per-address") o.per_address = static_cast<size_t>(value);
    else if (opt == "--seconds") o.seconds = static_cast<int>(value);
    else return std::nullopt;
  }
  if (o.port == 0 || (o.mode != "idle" && o.pid == 0) || o.connections > 20000) return std::nullopt;
  return o;
}

long RssKiB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// 127.1.x.y for the n-th attacker address.
net::ip::address AttackerAddress(size_t n) {
  return net::ip::make_address_v4(net::ip::address_v4::uint_type((127u << 24) | (1u << 16) | (n & 0xffff)));
}

class Load {
 public:
  explicit Load(const Options& o) : options(o), tls(net::ssl::context::tls_client) {
    tls.set_verify_mode(net::ssl::verify_none);  // the figures, not the certificate, are the point
  }

  int Run() {
    net::co_spawn(io, Main(), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::cerr << "failed: " << x.what() << "\n";
        }
      }
      io.stop();
    });
    io.run();
    return 0;
  }

 private:
  net::awaitable<bool> Connect(tcp::socket& socket, const net::ip::address& from) {
    ErrorCode ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
    if (ec) co_return false;
    co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), options.port),
                                  net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
  }

  // A new connection from 127.0.0.1: the channel list's status, or 0 when it was not served
  // within 5 s; the time it took.
  net::awaitable<std::pair<int, double>> Honest() {
    auto start = Clock::now();
    net::ssl::stream<tcp::socket> stream(io, tls);
    net::steady_timer guard(io);
    guard.expires_after(std::chrono::seconds(5));
    guard.async_wait([&stream](ErrorCode ec) {
      if (!ec) stream.lowest_layer().close(ec);
    });
    int status = 0;
    ErrorCode ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    if (co_await Connect(stream.next_layer(), net::ip::make_address("127.0.0.1"))) {
      co_await stream.async_handshake(net::ssl::stream_base::client, token);
      static constexpr std::string_view Request =
          "GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      if (!ec) co_await net::async_write(stream, net::buffer(Request), token);
      std::string in;
      if (!ec) co_await net::async_read_until(stream, net::dynamic_buffer(in), "\r\n\r\n", token);
      if (!ec && in.size() > 12) status = std::atoi(in.c_str() + 9);
    }
    guard.cancel();
    co_return std::make_pair(status, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  net::awaitable<void> HoldIdle(size_t n) {
    tcp::socket socket(io);
    if (!co_await Connect(socket, AttackerAddress(n / options.per_address))) {
      ++failed;
      co_return;
    }
    ++opened;
    // Waits for the server to end it, never sending a byte.
    char b;
    ErrorCode ec;
    co_await socket.async_read_some(net::buffer(&b, 1), net::redirect_error(net::use_awaitable, ec));
    ++closed_by_server;
  }

  net::awaitable<void> Trickle(size_t n) {
    net::ssl::stream<tcp::socket> stream(io, tls);
    ErrorCode ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    if (!co_await Connect(stream.next_layer(), AttackerAddress(n / options.per_address))) {
      ++failed;
      co_return;
    }
    co_await stream.async_handshake(net::ssl::stream_base::client, token);
    if (!ec && options.mode == "tls-idle") {
      ++opened;
      char b;
      co_await stream.async_read_some(net::buffer(&b, 1), token);
      ++closed_by_server;
      co_return;
    }
    static constexpr std::string_view Head =
        "POST /api/auth/login.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: 10000\r\n\r\n";
    if (!ec) co_await net::async_write(stream, net::buffer(Head), token);
    if (ec) {
      ++failed;
      co_return;
    }
    ++opened;
    net::steady_timer pace(io);
    while (!ec && Clock::now() < end) {
      static constexpr char Byte = ' ';
      co_await net::async_write(stream, net::buffer(&Byte, 1), token);
      if (ec) break;
      pace.expires_after(std::chrono::seconds(1));
      co_await pace.async_wait(token);
    }
    if (ec) ++closed_by_server;
  }

  net::awaitable<void> Main() {
    end = Clock::now() + std::chrono::seconds(options.seconds);
    const long rss_before = options.pid ? RssKiB(options.pid) : -1;
    auto [status0, ms0] = co_await Honest();
    std::printf("before: honest request %d in %.1f ms\n", status0, ms0);
    for (size_t i = 0; i < options.connections; ++i) {
      if (options.mode == "idle") net::co_spawn(io, HoldIdle(i), net::detached);
      else net::co_spawn(io, Trickle(i), net::detached);
    }
    net::steady_timer tick(io);
    int served = 0;
    int tries = 0;
    while (Clock::now() < end) {
      tick.expires_after(std::chrono::seconds(1));
      co_await tick.async_wait(net::use_awaitable);
      if (options.mode == "idle") {
        auto [status, ms] = co_await Honest();
        ++tries;
        served += status == 200;
        std::printf("  %zu open, %zu closed by the server: honest request %d in %.1f ms\n", opened,
                    closed_by_server, status, ms);
      }
    }
    std::printf("%s: %zu connections from %zu addresses asked, %zu opened, %zu failed, %zu closed by the server\n",
                options.mode.c_str(), options.connections,
                (options.connections + options.per_address - 1) / options.per_address, opened, failed,
                closed_by_server);
    if (options.mode == "idle") std::printf("honest requests served while held: %d of %d\n", served, tries);
    if (options.pid) {
      const long rss = RssKiB(options.pid);
      std::printf("server VmRSS: %.1f MiB before, %.1f MiB with the bodies trickling (%.1f KiB each)\n",
                  rss_before / 1024.0, rss / 1024.0,
                  opened ? double(rss - rss_before) / static_cast<double>(opened) : 0.0);
    }
    std::fflush(stdout);
    io.stop();
  }

  Options options;
  net::io_context io{1};
  net::ssl::context tls;
  Clock::time_point end;
  size_t opened = 0;
  size_t failed = 0;
  size_t closed_by_server = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = Parse(argc, argv);
  if (!options) {
    std::cerr << "usage: cadro-https-load idle|trickle --port P [--pid PID] [--connections N] "
                 "[--per-address N] [--seconds S]\n";
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < options->connections + 64) {
    std::cerr << "cadro-https-load: ulimit -n is " << files.rlim_cur << ", too low for " << options->connections
              << " connections\n";
    return 2;
  }
  return Load(*options).Run();
}
