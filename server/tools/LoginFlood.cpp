// cadro-login-flood: a login flood against a running HTTPS server, and what it does to the rest of
// the API. Logs one rider in, times me.php and the music list while idle, then starts
// --addresses loopback source addresses x --connections kept-alive TLS connections, each looping
// valid logins of one of the given accounts, and times the same calls again under the flood.
// The certificate is not checked: this is a load tool for a server of one's own on loopback.
//
//   cadro-login-flood --port P --password PW --rider EMAIL --flood EMAIL [--flood EMAIL...]
//                     [--addresses 12] [--connections 16] [--seconds 10]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  Connection(SSL_CTX* ctx, uint16_t port, const std::string& source) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval guard{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    ok = SSL_connect(ssl) == 1;
  }
  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Response {
    int status = 0;
    std::string body;
  };
  std::optional<Response> Send(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& headers) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!ok || SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return std::nullopt;
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return std::nullopt;
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    Response r;
    r.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    while (pending.size() < length)
      if (!Fill()) return std::nullopt;
    r.body = pending.substr(0, length);
    pending.erase(0, length);
    return r;
  }

  bool ok = false;

 private:
  bool Fill() {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;
};

std::string LoginBody(const std::string& email, const std::string& password) {
  return "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}";
}

struct Figures {
  double median = 0, p90 = 0, max = 0;
};

Figures Summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

// Milliseconds of `n` calls of `path` with the token, one after another.
std::vector<double> Time(Connection& c, const std::string& path, const std::string& token, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r = c.Send("GET", path, {}, "Authorization: Bearer " + token + "\r\n");
    if (!r || r->status != 200) std::fprintf(stderr, "%s: %d\n", path.c_str(), r ? r->status : -1);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  int addresses = 12, connections = 16, seconds = 10;
  std::string password, rider;
  std::vector<std::string> flood;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--port") port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (opt == "--password") password = value;
    else if (opt == "--rider") rider = value;
    else if (opt == "--flood") flood.push_back(value);
    else if (opt == "--addresses") addresses = std::atoi(value.c_str());
    else if (opt == "--connections") connections = std::atoi(value.c_str());
    else if (opt == "--seconds") seconds = std::atoi(value.c_str());
  }
  if (port == 0 || rider.empty() || flood.empty() || addresses < 1 || addresses > 200) {
    std::fprintf(stderr, "usage: cadro-login-flood --port P --password PW --rider EMAIL --flood EMAIL... "
                         "[--addresses N] [--connections N] [--seconds S]\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Connection timing(ctx, port, "127.0.0.1");
  auto login =
      timing.Send("POST", "/api/auth/login.php", LoginBody(rider, password), "Content-Type: application/json\r\n");
  if (!login || login->status != 200) {
    std::fprintf(stderr, "the rider's login failed: %d\n", login ? login->status : -1);
    return 1;
  }
  const std::string mark = "\"token\":\"";
  const auto at = login->body.find(mark) + mark.size();
  const std::string token = login->body.substr(at, login->body.find('"', at) - at);

  auto report = [](const char* what, const Figures& f) {
    std::printf("%-28s median %8.1f ms  p90 %8.1f ms  max %8.1f ms\n", what, f.median, f.p90, f.max);
  };
  report("me.php idle", Summary(Time(timing, "/api/auth/me.php", token, 30)));
  report("music list idle", Summary(Time(timing, "/api/music/list.php", token, 30)));

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<int, long> statuses;
  std::vector<std::thread> threads;
  for (int a = 0; a < addresses; ++a) {
    for (int k = 0; k < connections; ++k) {
      threads.emplace_back([&, a, k] {
        Connection c(ctx, port, "127.0.0." + std::to_string(10 + a));
        const std::string body = LoginBody(flood[static_cast<size_t>(a * connections + k) % flood.size()], password);
        while (!stop) {
          auto r = c.Send("POST", "/api/auth/login.php", body, "Content-Type: application/json\r\n");
          std::scoped_lock lock(mutex);
          ++statuses[r ? r->status : -1];
          if (!r) return;
        }
      });
    }
  }
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<double> me, list;
  while (Clock::now() < until) {
    auto m = Time(timing, "/api/auth/me.php", token, 1);
    auto l = Time(timing, "/api/music/list.php", token, 1);
    me.insert(me.end(), m.begin(), m.end());
    list.insert(list.end(), l.begin(), l.end());
  }
  stop = true;
  for (auto& t : threads) t.join();
  report("me.php under the flood", Summary(me));
  report("music list under the flood", Summary(list));
  std::printf("flood answers over %d s:", seconds);
  for (const auto& [status, n] : statuses) std::printf(" %d x%ld", status, n);
  std::printf("\n");
  SSL_CTX_free(ctx);
  return 0;
}
