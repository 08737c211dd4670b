#pragma once

// A hand-driven TLS client for the HTTPS server's bounds: it connects from a chosen loopback
// address, may stop anywhere (before the handshake, inside a head), and sends exactly the bytes a
// test gives. Blocking OpenSSL over a POSIX socket; every wait has a guard that only turns a hang
// into a failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "SocketAddress.h"

namespace cadro::server::testing {

class RawTlsClient {
 public:
  static constexpr auto Guard = std::chrono::seconds(20);

  // Connects to `server` (an IPv4 or IPv6 literal) from `source` (same family; empty: any).
  RawTlsClient(uint16_t port, const std::string& source = "127.0.0.1", const std::string& server = "127.0.0.1") {
    // OpenSSL writes with write(2): a reset connection must be an error result, not SIGPIPE.
    static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    const bool v6 = server.find(':') != std::string::npos;
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval guard{static_cast<time_t>(Guard.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    sockaddr_storage from{}, to{};
    socklen_t len = SocketAddress(server, port, to);
    if (!source.empty()) {
      socklen_t flen = SocketAddress(source, 0, from);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), flen) != 0) return;
    }
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0;
  }
  ~RawTlsClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // The TLS handshake; the certificate is not checked (other tests do that).
  bool Handshake() {
    if (!connected) return false;
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    return SSL_connect(ssl) == 1;
  }

  // Plain bytes on the TCP stream (before or instead of a handshake).
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes through TLS; false once the server has closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response: the head and, when it gives a Content-Length, that many body bytes; nullopt
  // when the connection ends first.
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };
  std::optional<Response> Read() {
    size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return std::nullopt;
    Response r;
    r.head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
    size_t length = 0;
    std::string lower = r.head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    while (pending.size() < length)
      if (!Fill()) return std::nullopt;
    r.body = pending.substr(0, length);
    pending.erase(0, length);
    return r;
  }

  // Waits up to `wait` for the server to end the connection (TCP EOF or reset, read past any
  // bytes still in flight); true when it did.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
  }

  // Waits up to `wait` for a reset or hang-up without reading anything; true when one came.
  bool ResetWithin(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
  }

  // True when the server has not ended the connection (nothing to read, no hang-up).
  bool StillOpen() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
    char b;
    return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  int fd = -1;
  bool connected = false;

 private:
  bool Fill() {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }

  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;
};

}  // namespace cadro::server::testing
