#include "server/HttpsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// GCC (under ASan above all) takes the parser's optional Content-Length for unset in its own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#pragma GCC diagnostic pop
#include <nlohmann/json.hpp>

#include "server/Certificate.h"
#include "server/ChannelAudio.h"
#include "server/FileServing.h"
#include "server/HttpApi.h"
#include "server/Store.h"
#include "server/TestFaults.h"

namespace cadro::server {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view TrailsPrefix = "/trails/";
constexpr std::string_view ChannelsPath = "/api/channels/list.php";
constexpr std::string_view FaultsPath = "/_test/faults";
constexpr size_t ChunkBytes = 256 * 1024;        // one pread and one TLS write per step
constexpr size_t ReadAheadBytes = 64 * 1024;     // of a body, buffered behind its head
// A body is read through SmallBodyBytes until a read fills it; a fast body then takes ChunkBytes
// from the server's body buffer budget, so a thousand trickling bodies cost little.
constexpr size_t SmallBodyBytes = 4 * 1024;
constexpr size_t MaxFaultRuleBytes = 64 * 1024;
// A refused request's unread rest is read and dropped for a while before closing, so the client
// reads our answer instead of a reset.
constexpr size_t LingerBytes = 4 << 20;  // an upload refused from its head, still arriving
constexpr auto LingerTime = std::chrono::seconds(1);
constexpr auto RefusalLogInterval = std::chrono::seconds(1);
// Named, never literals: GCC 12 cannot pass a string literal into a coroutine call's frame.
constexpr std::string_view NoText;
constexpr std::string_view JsonType = "application/json";
constexpr std::string_view PlainType = "text/plain";
constexpr std::string_view ContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Display names of the groups the communication server plays, in ChannelGroups order.
constexpr std::array<std::string_view, 4> ChannelNames = {"News", "Song", "Instrumental", "Nature"};
static_assert(ChannelNames.size() == ChannelGroups.size());

std::string ChannelListJson() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < ChannelGroups.size(); ++i)
    list.push_back({{"name", ChannelNames[i]}, {"group", ChannelGroups[i]}});
  return nlohmann::ordered_json{{"channels", list}}.dump();
}

// The fixed names the request counts are kept under (API routes count under their own path).
std::string_view RouteOf(std::string_view path) {
  if (path == "/trails/contents.json") return "contents";
  if (path.substr(0, TrailsPrefix.size()) == TrailsPrefix) return "trails";
  if (path == ChannelsPath) return "channels";
  if (path == FaultsPath) return "faults";
  return "other";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" decoded once; a malformed escape stays as it is (ResolveUnder refuses any '%' left).
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Fields ParseQuery(std::string_view query) {
  Fields out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    out.emplace_back(PercentDecode(name, true), PercentDecode(value, true));
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The address a client is counted and logged by: an IPv4 client on a dual-stack socket is its
// IPv4 address, not "::ffff:a.b.c.d".
std::string RealAddress(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

std::string JsonError(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

// One response head; Content-Length unless `length` is empty (then chunked when `chunked`).
std::string HeadText(int status, const Fields& fields, std::optional<uint64_t> length, bool chunked, bool close) {
  std::string out = StatusLine(status);
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  const bool no_body = status < 200 || status == 204 || status == 304;
  if (length && !no_body) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  else if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string HexSize(size_t n) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), Hex[n & 15]);
    n >>= 4;
  } while (n);
  return out;
}

bool HeaderSafe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

void LogHttpsToStderr(std::string_view line) { LogStampedToStderr("https", line); }

std::string AddressKey(std::string_view address) {
  std::string text(address);
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4) ? std::string(v4) : text;
  }
  std::fill(std::begin(a.s6_addr) + 8, std::end(a.s6_addr), uint8_t{0});
  char v6[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, v6, sizeof v6) ? std::string(v6) + "/64" : text;
}

struct HttpsServer::Impl {
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  using Parser = http::request_parser<http::buffer_body>;

  // One client connection; touched only on the io thread.
  struct Connection {
    Connection(tcp::socket socket, net::ssl::context& tls, std::string address_, std::string key_)
        : stream(std::move(socket), tls),
          timer(stream.get_executor()),
          address(std::move(address_)),
          key(std::move(key_)) {}
    Stream stream;
    net::steady_timer timer;  // test-fault delays
    std::string address;      // the real peer address
    std::string key;          // AddressKey(address), what per_address counts
    // Its place in `unproven` until its first head is whole.
    std::optional<std::list<Connection*>::iterator> unproven_at;
    // Room for a whole head plus what arrives behind it; more is never buffered.
    beast::flat_buffer buffer{MaxHeadBytes + ReadAheadBytes};
    beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream); }
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // What one answered request leaves for the log and the counts.
  struct Outcome {
    int status = 0;
    bool keep_alive = false;
  };

  explicit Impl(HttpsConfig c) : config(std::move(c)) {}
  ~Impl();

  // Fixed after Open(); read by the io thread and the workers.
  HttpsConfig config;
  fs::path trails_root;  // canonical
  fs::path tmp_dir;      // request bodies of BodyMode::File routes
  CertificateFiles cert;
  uint16_t port = 0;
  const std::shared_ptr<const BodySource> channel_list = TextSource(ChannelListJson());
  std::vector<HttpRoute> api_routes;

  Store store;        // locks itself
  TestFaults faults;  // locks itself
  std::atomic<uint64_t> temp_serial{0};  // names of body files
  std::atomic<bool> stopping{false};     // set by Stop() from any thread

  // io thread only.
  bool shut = false;
  std::unordered_map<std::string, size_t> per_address;  // by AddressKey
  std::unordered_set<Connection*> live;
  // Connections without a whole first head yet, oldest first: the ones a full server closes to
  // admit new clients, since they have cost an attacker nothing but a connect.
  std::list<Connection*> unproven;
  size_t body_buffers = 0;  // bytes of large body buffers in use
  Clock::time_point last_refusal_log{};
  uint64_t refusals_unlogged = 0;
  Clock::time_point last_eviction_log{};
  uint64_t evictions_unlogged = 0;

  // Declared last of what coroutines touch, so it goes first: every coroutine ends before the
  // state above is destroyed.
  std::unique_ptr<net::thread_pool> workers;
  net::io_context io{1};
  net::ssl::context tls{net::ssl::context::tls_server};
  tcp::acceptor acceptor{io};

  void Log(const std::string& line) const { server::Log(config.log, line); }

  bool Open();
  bool PrepareTmp();
  void Shutdown();

  net::awaitable<void> AcceptLoop();
  void Admit(tcp::socket socket);
  void Prove(Connection& c);
  void Release(Connection& c);
  net::awaitable<void> ServeConnection(ConnectionPtr c);
  net::awaitable<Outcome> Answer(Connection& c, Parser& parser);

  // Runs `f` on a worker and resumes on the io thread when it is done; `f` must not throw.
  template <typename F>
  net::awaitable<void> OnWorker(F& f);

  net::awaitable<bool> Write(Connection& c, std::string_view bytes);
  net::awaitable<bool> WriteBuffers(Connection& c, const std::vector<net::const_buffer>& buffers);
  net::awaitable<Outcome> Simple(Connection& c, bool head, int status, Fields fields, std::string_view type,
                                 std::string_view body, bool close);
  net::awaitable<Outcome> ServeBody(Connection& c, const HttpRequest& req, std::shared_ptr<const BodySource> body,
                                    std::string_view type, Fields fields, const std::optional<FaultRule>& fault,
                                    bool close);
  net::awaitable<bool> ReadBody(Connection& c, Parser& parser, uint64_t max_body, std::string* memory, int fd,
                                bool& too_large);
  net::awaitable<void> Linger(Connection& c);
  net::awaitable<Outcome> Faults(Connection& c, const HttpRequest& req, Parser& parser, bool close);
  net::awaitable<Outcome> Api(Connection& c, HttpRequest& req, Parser& parser, const HttpRoute& route, bool close);
  std::optional<FaultRule> FaultFor(const HttpRequest& req);

  void Record(const HttpRequest& req, std::string_view route, int status);
};

// ---------------------------------------------------------------- set-up and shutdown

bool HttpsServer::Impl::PrepareTmp() {
  std::error_code ec;
  tmp_dir = config.data_dir / "tmp";
  fs::create_directories(tmp_dir, ec);
  if (!ec) fs::permissions(tmp_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Leftovers of a server that stopped mid-upload are never anybody's file.
  for (auto it = fs::directory_iterator(tmp_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    fs::remove_all(it->path(), ec);
  if (ec) {
    Log("cannot use " + tmp_dir.string() + ": " + ec.message());
    return false;
  }
  return true;
}

bool HttpsServer::Impl::Open() {
  std::error_code ec;
  // The folder holds the database and the TLS key: the server's alone, whatever the umask.
  fs::create_directories(config.data_dir, ec);
  if (ec) {
    Log("cannot use " + config.data_dir.string() + ": " + ec.message());
    return false;
  }
  fs::permissions(config.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) Log("cannot make " + config.data_dir.string() + " private: " + ec.message());
  fs::path trails = config.data_dir / "trails";
  if (fs::create_directories(trails, ec)) fs::permissions(trails, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!ec) trails_root = fs::canonical(trails, ec);
  if (ec) {
    Log("cannot use " + trails.string() + ": " + ec.message());
    return false;
  }
  if (!fs::exists(trails_root / "contents.json"))
    Log("no " + (trails_root / "contents.json").string() + " yet: `cadro-server demo-data " +
        config.data_dir.string() + "` makes one");
  if (!PrepareTmp()) return false;

  std::string error = store.Open(config.data_dir / "server.db");
  if (!error.empty()) {
    Log("database " + (config.data_dir / "server.db").string() + ": " + error);
    return false;
  }
  if (!store.Meta("created_at")) store.SetMeta("created_at", std::to_string(std::time(nullptr)));

  auto files = EnsureCertificate(config.data_dir, config.log);
  if (!files) return false;
  cert = *files;
  ErrorCode bec;
  tls.use_certificate_chain_file(cert.cert.string(), bec);
  if (!bec) tls.use_private_key_file(cert.key.string(), net::ssl::context::pem, bec);
  if (bec) {
    Log("TLS set-up failed with " + cert.cert.string() + ": " + bec.message());
    return false;
  }
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(tls.native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);

  ApiContext context{store, config.data_dir, [this](const std::string& line) { Log(line); },
                     config.music_quota_bytes, config.music_max_track_bytes};
  api_routes = config.routes ? config.routes(context) : ApiRoutes(context);
  workers = std::make_unique<net::thread_pool>(std::max<size_t>(config.threads, 1));

  auto address = net::ip::make_address(config.bind_address, bec);
  if (bec) {
    Log("bad bind address " + config.bind_address + ": " + bec.message());
    return false;
  }
  tcp::endpoint ep(address, config.port);
  acceptor.open(ep.protocol(), bec);
  if (!bec) acceptor.set_option(net::socket_base::reuse_address(true), bec);
  // "::" takes IPv4 clients too, whatever the system's default.
  if (!bec && address.is_v6()) acceptor.set_option(net::ip::v6_only(false), bec);
  if (!bec) acceptor.bind(ep, bec);
  if (!bec) acceptor.listen(net::socket_base::max_listen_connections, bec);
  if (bec) {
    Log("cannot listen on " + config.bind_address + ":" + std::to_string(config.port) + ": " + bec.message());
    return false;
  }
  port = acceptor.local_endpoint(bec).port();
  Log("listening on https://localhost:" + std::to_string(port) + "/ (" + config.bind_address + ")" +
      (config.test_faults ? ", test faults on" : ""));
  Log("trust " + cert.cert.string() + " as CADRO_CA_FILE");
  return true;
}

void HttpsServer::Impl::Shutdown() {
  if (shut) return;
  shut = true;
  ErrorCode ec;
  acceptor.close(ec);
  for (Connection* c : live) {
    c->timer.cancel();
    c->Tcp().close();
  }
}

HttpsServer::Impl::~Impl() {
  // Let every coroutine see the shutdown and end, so none outlives what it points to; workers
  // still running a handler hold the io context until they hand back.
  Shutdown();
  io.restart();
  io.run();
  if (workers) workers->join();
}

// ---------------------------------------------------------------- connections

net::awaitable<void> HttpsServer::Impl::AcceptLoop() {
  net::steady_timer backoff(io);
  while (!shut) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (shut) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      Log("accept: " + ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    Admit(std::move(socket));
  }
}

void HttpsServer::Impl::Admit(tcp::socket socket) {
  ErrorCode ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  std::string address = RealAddress(remote.address());
  std::string key = AddressKey(address);
  size_t& count = per_address[key];
  if (count < config.max_connections_per_address && live.size() >= config.max_connections && !unproven.empty()) {
    Connection* oldest = unproven.front();
    Release(*oldest);  // its coroutine ends on the closed socket
    auto now = Clock::now();
    if (now - last_eviction_log >= RefusalLogInterval) {
      std::string more = evictions_unlogged ? " (and " + std::to_string(evictions_unlogged) + " more)" : "";
      Log("server full: closed a connection from " + Printable(oldest->address) + " that sent no request" + more);
      last_eviction_log = now;
      evictions_unlogged = 0;
    } else {
      ++evictions_unlogged;
    }
  }
  if (live.size() >= config.max_connections || count >= config.max_connections_per_address) {
    if (count == 0) per_address.erase(key);
    socket.close(ec);
    // A flood of refusals must not become a flood of log lines.
    auto now = Clock::now();
    if (now - last_refusal_log < RefusalLogInterval) {
      ++refusals_unlogged;
      return;
    }
    std::string more = refusals_unlogged ? " (and " + std::to_string(refusals_unlogged) + " more refused)" : "";
    Log(Printable(address) + " refused: too many connections" + more);
    last_refusal_log = now;
    refusals_unlogged = 0;
    return;
  }
  ++count;
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Connection>(std::move(socket), tls, std::move(address), std::move(key));
  live.insert(c.get());
  c->unproven_at = unproven.insert(unproven.end(), c.get());
  net::co_spawn(io, ServeConnection(c), [this, c](std::exception_ptr e) {
    if (e) Log(Printable(c->address) + " connection failed: " + WhatOf(e).value_or("unknown error"));
    Release(*c);
  });
}

void HttpsServer::Impl::Prove(Connection& c) {
  if (!c.unproven_at) return;
  unproven.erase(*c.unproven_at);
  c.unproven_at.reset();
}

void HttpsServer::Impl::Release(Connection& c) {
  if (!live.erase(&c)) return;
  Prove(c);
  auto it = per_address.find(c.key);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  c.Tcp().close();
}

net::awaitable<void> HttpsServer::Impl::ServeConnection(ConnectionPtr c) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  // One deadline for the handshake and the whole first head: a client dripping bytes gains
  // nothing by being slow. A server half full gives new clients less time.
  const bool busy = live.size() * 2 >= config.max_connections;
  c->Tcp().expires_after(busy ? std::min(config.head_timeout, config.busy_head_timeout) : config.head_timeout);
  co_await c->stream.async_handshake(net::ssl::stream_base::server, token);
  if (ec || shut) co_return;
  for (bool first = true; !shut; first = false) {
    Parser parser;
    parser.header_limit(MaxHeadBytes);
    // Each route checks its own bound once the head is read. (Not boost::none: Beast 1.74 compares
    // a Content-Length with it as "greater than nothing" and refuses every body.)
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    if (!first) c->Tcp().expires_after(config.idle_timeout);
    co_await http::async_read_header(c->stream, c->buffer, parser, token);
    if (shut) co_return;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await Simple(*c, false, 431, {}, NoText, NoText, true);
        co_await Linger(*c);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await Simple(*c, false, 400, {}, NoText, NoText, true);
        co_await Linger(*c);
      }
      co_return;  // timeouts, resets and clean ends need no answer
    }
    size_t fields = static_cast<size_t>(std::distance(parser.get().begin(), parser.get().end()));
    if (fields > MaxHeaderFields) {
      co_await Simple(*c, false, 431, {}, NoText, NoText, true);
      co_await Linger(*c);
      co_return;
    }
    // The parser reads a body it cannot frame ("gzip", "chunked, identity") as empty, and the
    // body would then be taken for the next request.
    if (parser.get().count(http::field::transfer_encoding) && !parser.chunked()) {
      co_await Simple(*c, false, 400, {}, NoText, NoText, true);
      co_await Linger(*c);
      co_return;
    }
    c->Tcp().expires_never();
    Prove(*c);
    Outcome out = co_await Answer(*c, parser);
    if (shut) co_return;
    // A fast body grew the buffer; a kept-alive connection waits with a small one.
    if (c->buffer.capacity() > SmallBodyBytes) c->buffer.shrink_to_fit();
    if (!parser.is_done()) {  // the body was not read: the stream is out of step
      co_await Linger(*c);
      co_return;
    }
    if (!out.keep_alive) break;
  }
  if (shut) co_return;
  // A polite close: our close_notify, then the peer's or a short wait.
  c->Tcp().expires_after(LingerTime);
  co_await c->stream.async_shutdown(token);
}

net::awaitable<void> HttpsServer::Impl::Linger(Connection& c) {
  if (shut) co_return;
  ErrorCode ec;
  auto& socket = c.Tcp().socket();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  c.Tcp().expires_after(LingerTime);
  std::array<char, 16 * 1024> sink;
  for (size_t dropped = 0; dropped < LingerBytes && !ec && !shut;)
    dropped += co_await c.Tcp().async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
}

template <typename F>
net::awaitable<void> HttpsServer::Impl::OnWorker(F& f) {
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [this, &f](auto handler) {
        auto work = net::make_work_guard(io);
        net::post(*workers, [&f, handler = std::move(handler), work = std::move(work)]() mutable {
          f();
          net::post(work.get_executor(), [handler = std::move(handler)]() mutable { handler(); });
        });
      },
      net::use_awaitable);
}

// ---------------------------------------------------------------- writing

net::awaitable<bool> HttpsServer::Impl::Write(Connection& c, std::string_view bytes) {
  std::vector<net::const_buffer> one{net::buffer(bytes.data(), bytes.size())};
  co_return co_await WriteBuffers(c, one);
}

net::awaitable<bool> HttpsServer::Impl::WriteBuffers(Connection& c, const std::vector<net::const_buffer>& buffers) {
  if (shut) co_return false;
  ErrorCode ec;
  // A reader that takes nothing for this long is gone; one that reads slowly only waits on itself.
  // If the deadline closes the socket mid-write, the close is a reset: it frees the kernel's
  // buffers at once, and the stalled peer learns of it (a FIN would wait behind the unsent data).
  auto& socket = c.Tcp().socket();
  socket.set_option(net::socket_base::linger(true, 0), ec);
  c.Tcp().expires_after(config.io_timeout);
  co_await net::async_write(c.stream, buffers, net::redirect_error(net::use_awaitable, ec));
  c.Tcp().expires_never();
  if (ec || shut) co_return false;
  socket.set_option(net::socket_base::linger(false, 0), ec);
  co_return true;
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::Simple(Connection& c, bool head, int status,
                                                                     Fields fields, std::string_view type,
                                                                     std::string_view body, bool close) {
  if (!type.empty()) fields.emplace_back("Content-Type", std::string(type));
  std::string text = HeadText(status, fields, body.size(), false, close);
  if (!head) text += body;
  bool ok = co_await Write(c, text);
  co_return Outcome{status, ok && !close};
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::ServeBody(Connection& c, const HttpRequest& req,
                                                                        std::shared_ptr<const BodySource> body,
                                                                        std::string_view type, Fields fields,
                                                                        const std::optional<FaultRule>& fault,
                                                                        bool close) {
  const bool head = req.method == "HEAD";
  const uint64_t size = body->Size();
  RangeAnswer range;
  auto header = req.Header("range");
  if (header && !(fault && fault->ignore_range)) range = ParseRange(*header, size);
  fields.emplace_back("Accept-Ranges", "bytes");
  if (range.kind == RangeAnswer::Unsatisfiable) {
    fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    co_return co_await Simple(c, head, 416, std::move(fields), NoText, NoText, close);
  }
  uint64_t start = 0;
  uint64_t length = size;
  int status = 200;
  if (range.kind == RangeAnswer::Part) {
    start = range.first;
    length = range.last - range.first + 1;
    status = 206;
    if (!(fault && fault->omit_content_range))
      fields.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.last) + "/" + std::to_string(size));
  }
  fields.emplace_back("Content-Type", std::string(type));
  const bool chunked = fault && fault->omit_length;
  std::string text = HeadText(status, fields, chunked ? std::nullopt : std::optional<uint64_t>(length), chunked, close);
  if (head) {
    bool ok = co_await Write(c, text);
    co_return Outcome{status, ok && !close};
  }
  uint64_t limit = length;
  bool cut = false;
  if (fault && fault->cut_after >= 0 && static_cast<uint64_t>(fault->cut_after) < length) {
    limit = static_cast<uint64_t>(fault->cut_after);
    cut = true;
  }
  // Per answer, not per connection: an idle kept-alive connection holds no body buffer.
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(ChunkBytes, std::max<uint64_t>(limit, 1))));
  // The head goes out with the first piece of the body, so a small file costs one write.
  uint64_t sent = 0;
  bool ok = true;
  bool first = true;
  while (ok && (sent < limit || first)) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(limit - sent, chunk.size()));
    ssize_t got = want ? body->Read(start + sent, chunk.data(), want) : 0;
    if (got < 0 || (got == 0 && want > 0)) {
      // A file cut shorter while being served ends the connection short, never padded.
      ok = false;
      break;
    }
    const auto n = static_cast<size_t>(got);
    std::string chunk_head = chunked && n ? HexSize(n) + "\r\n" : "";
    std::vector<net::const_buffer> out;
    if (first) out.push_back(net::buffer(text));
    if (!chunk_head.empty()) out.push_back(net::buffer(chunk_head));
    if (n) out.push_back(net::buffer(chunk.data(), n));
    sent += n;
    const bool last = sent >= limit;
    static constexpr std::string_view ChunkEnd = "\r\n";
    static constexpr std::string_view LastChunk = "\r\n0\r\n\r\n";
    static constexpr std::string_view EmptyLastChunk = "0\r\n\r\n";
    if (chunked && n) out.push_back(net::buffer(last && !cut ? LastChunk : ChunkEnd));
    else if (chunked && last && !cut) out.push_back(net::buffer(EmptyLastChunk));
    first = false;
    ok = co_await WriteBuffers(c, out);
    if (last) break;
  }
  if (cut && ok) {
    // Closes mid-body, as a dropped connection would.
    c.Tcp().close();
    co_return Outcome{status, false};
  }
  co_return Outcome{status, ok && !close};
}

// ---------------------------------------------------------------- requests

std::optional<FaultRule> HttpsServer::Impl::FaultFor(const HttpRequest& req) {
  if (!config.test_faults || !IsLoopbackAddress(req.remote_address)) return std::nullopt;
  auto fault = faults.Take(req.path);
  if (fault) Log("test fault on " + req.method + " " + Printable(req.path, 300));
  return fault;
}

void HttpsServer::Impl::Record(const HttpRequest& req, std::string_view route, int status) {
  if (config.log_requests) {
    std::string line = req.method + " " + Printable(req.path, 300) + " " + std::to_string(status);
    if (auto range = req.Header("range")) line += " (" + Printable(*range, 300) + ")";
    Log(line + " " + Printable(req.remote_address));
  }
  // The database may wait on a lock; never on the io thread.
  net::post(*workers, [this, route = std::string(route), status] { store.CountRequest(route, status); });
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::Answer(Connection& c, Parser& parser) {
  auto& msg = parser.get();
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.remote_address = c.address;
  // Routes that read no body close a connection whose body is still on the way.
  const bool keep = msg.keep_alive();
  const bool close = !keep || !parser.is_done();
  std::string_view target(msg.target().data(), msg.target().size());
  for (const auto& f : msg)
    req.headers.emplace_back(Lower(std::string_view(f.name_string().data(), f.name_string().size())),
                             std::string(f.value().data(), f.value().size()));
  if (target.empty() || target.front() != '/') {
    req.path = std::string(target);
    Outcome out = co_await Simple(c, false, 400, {}, NoText, NoText, true);
    Record(req, "other", out.status);
    co_return out;
  }
  size_t question = target.find('?');
  req.path = PercentDecode(target.substr(0, question), false);
  if (question != std::string_view::npos) req.query = ParseQuery(target.substr(question + 1));
  const bool get = req.method == "GET" || req.method == "HEAD";

  // The API routes: exact paths; the right path with another method is 405.
  std::string allowed;
  for (const HttpRoute& route : api_routes) {
    if (route.path != req.path) continue;
    if (route.method == req.method) {
      Outcome out = co_await Api(c, req, parser, route, !keep);
      Record(req, route.path, out.status);
      co_return out;
    }
    allowed += (allowed.empty() ? "" : ", ") + route.method;
  }
  Outcome out;
  if (!allowed.empty()) {
    Fields allow = {{"Allow", allowed}};
    out = co_await Simple(c, req.method == "HEAD", 405, std::move(allow), JsonType,
                          JsonError("method not allowed"), close);
  } else if (config.test_faults && req.path == FaultsPath && (req.method == "POST" || req.method == "DELETE")) {
    out = co_await Faults(c, req, parser, !keep);
  } else if (get && (req.path == ChannelsPath || req.path.substr(0, TrailsPrefix.size()) == TrailsPrefix)) {
    auto fault = FaultFor(req);
    if (fault && fault->delay_ms > 0) {
      ErrorCode ec;
      c.timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
      co_await c.timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (shut) co_return Outcome{};
    }
    if (fault && fault->status != 0) {
      out = co_await Simple(c, req.method == "HEAD", fault->status, {}, NoText, NoText, close);
    } else if (req.path == ChannelsPath) {
      out = co_await ServeBody(c, req, channel_list, JsonType, {}, fault, close);
    } else {
      auto file = ResolveUnder(trails_root, std::string_view(req.path).substr(TrailsPrefix.size()));
      auto body = file ? OpenFileSource(*file) : nullptr;
      if (!body) {
        out = co_await Simple(c, req.method == "HEAD", 404, {}, NoText, NoText, close);
      } else {
        Fields fields;
        if (file->filename() == "contents.json") fields.emplace_back("Cache-Control", "no-cache");
        out = co_await ServeBody(c, req, std::move(body), ContentTypeFor(*file), std::move(fields), fault, close);
      }
    }
  } else {
    out = co_await Simple(c, req.method == "HEAD", 404, {}, NoText, NoText, close);
  }
  Record(req, RouteOf(req.path), out.status);
  co_return out;
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::Faults(Connection& c, const HttpRequest& req,
                                                                     Parser& parser, bool close) {
  if (!IsLoopbackAddress(req.remote_address)) co_return co_await Simple(c, false, 403, {}, NoText, NoText, close);
  if (req.method == "DELETE") {
    faults.Clear();
    co_return co_await Simple(c, false, 204, {}, NoText, NoText, close);
  }
  std::string body;
  bool too_large = false;
  if (!co_await ReadBody(c, parser, MaxFaultRuleBytes, &body, -1, too_large))
    co_return co_await Simple(c, false, too_large ? 413 : 400, {}, NoText, NoText, true);
  std::string error = faults.Set(body);
  if (!error.empty()) co_return co_await Simple(c, false, 400, {}, PlainType, error + "\n", close);
  Log("test faults: " + Printable(body.empty() ? "{}" : body, 300));
  co_return co_await Simple(c, false, 204, {}, NoText, NoText, close);
}

// Reads the rest of the body into `memory` or the file `fd`, at most `max_body` bytes; false on
// a body that runs over (`too_large`) or a stream that fails.
net::awaitable<bool> HttpsServer::Impl::ReadBody(Connection& c, Parser& parser, uint64_t max_body,
                                                 std::string* memory, int fd, bool& too_large) {
  too_large = false;
  if (auto length = parser.content_length(); length && *length > max_body) {
    too_large = true;
    co_return false;
  }
  parser.body_limit(max_body);  // bounds a chunked body as it arrives
  // The large buffer's share of the budget goes back however the read ends.
  struct Grant {
    size_t& in_use;
    size_t bytes = 0;
    ~Grant() { in_use -= bytes; }
  } grant{body_buffers};
  std::vector<char> chunk(SmallBodyBytes);
  ErrorCode ec;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    c.Tcp().expires_after(config.io_timeout);
    co_await http::async_read(c.stream, c.buffer, parser, net::redirect_error(net::use_awaitable, ec));
    c.Tcp().expires_never();
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) too_large = true;
    if (ec || shut) co_return false;
    size_t n = chunk.size() - parser.get().body().size;
    if (memory) {
      memory->append(chunk.data(), n);
    } else {
      for (size_t done = 0; done < n;) {
        ssize_t w = ::write(fd, chunk.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          Log("cannot write a request body to " + tmp_dir.string() + ": " + std::strerror(errno));
          co_return false;
        }
        done += static_cast<size_t>(w);
      }
    }
    if (n == chunk.size() && !grant.bytes && body_buffers + ChunkBytes <= config.body_buffer_budget) {
      grant.bytes = ChunkBytes;
      body_buffers += ChunkBytes;
      chunk.resize(ChunkBytes);
      chunk.shrink_to_fit();
    }
  }
  co_return true;
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::Api(Connection& c, HttpRequest& req, Parser& parser,
                                                                  const HttpRoute& route, bool close) {
  const bool head = req.method == "HEAD";
  auto fail = [this, &req](std::string_view stage, std::exception_ptr e) {
    Log("error in " + req.method + " " + Printable(req.path, 300) + " (" + std::string(stage) +
        "): " + WhatOf(e).value_or("unknown error"));
  };
  uint64_t max_body = route.max_body;
  if (route.check_head) {
    std::optional<HttpResponse> refusal;
    bool failed = false;
    auto check = [&] {
      try {
        refusal = route.check_head(req, max_body);
      } catch (...) {
        fail("check", std::current_exception());
        failed = true;
      }
    };
    co_await OnWorker(check);
    if (shut) co_return Outcome{};
    if (failed)
      co_return co_await Simple(c, head, 500, {}, JsonType, JsonError("internal error"), true);
    if (refusal) {
      // The body was never read; the connection cannot carry another request after it.
      const bool unread = !parser.is_done();
      refusal->file.clear();
      Fields fields;
      for (auto& [name, value] : refusal->headers)
        if (HeaderSafe(name) && HeaderSafe(value)) fields.emplace_back(name, value);
      co_return co_await Simple(c, head, refusal->status, std::move(fields), refusal->content_type, refusal->body,
                                close || unread);
    }
  }

  struct TempFile {
    int fd = -1;
    fs::path path;
    ~TempFile() {
      if (fd >= 0) ::close(fd);
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);  // unless the handler moved it away
    }
  } temp;
  if (!parser.is_done()) {
    if (auto expect = req.Header("expect"); expect && Lower(*expect) == "100-continue") {
      if (auto length = parser.content_length(); !length || *length <= max_body) {
        if (!co_await Write(c, ContinueLine)) co_return Outcome{};
      }
    }
    std::string* memory = nullptr;
    if (route.body_mode == BodyMode::File) {
      temp.path = tmp_dir / ("body-" + std::to_string(temp_serial.fetch_add(1)) + ".part");
      temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (temp.fd < 0) {
        Log("cannot create " + temp.path.string() + ": " + std::strerror(errno));
        temp.path.clear();
        co_return co_await Simple(c, head, 500, {}, JsonType, JsonError("internal error"), true);
      }
    } else {
      memory = &req.body;
    }
    bool too_large = false;
    if (!co_await ReadBody(c, parser, max_body, memory, temp.fd, too_large)) {
      if (!too_large || shut) co_return Outcome{};
      co_return co_await Simple(c, head, 413, {}, JsonType, JsonError("request body too large"), true);
    }
    req.body_size = route.body_mode == BodyMode::File ? static_cast<uint64_t>(::lseek(temp.fd, 0, SEEK_CUR))
                                                      : req.body.size();
    if (temp.fd >= 0) {
      ::close(temp.fd);
      temp.fd = -1;
      req.body_file = temp.path;
    }
  } else if (route.body_mode == BodyMode::File) {
    // An empty body is still a file, so handlers need no second path.
    temp.path = tmp_dir / ("body-" + std::to_string(temp_serial.fetch_add(1)) + ".part");
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temp.fd >= 0) {
      ::close(temp.fd);
      temp.fd = -1;
      req.body_file = temp.path;
    } else {
      temp.path.clear();
    }
  }

  HttpResponse res;
  auto run = [&] {
    try {
      route.handle(req, res);
    } catch (...) {
      fail("handler", std::current_exception());
      res = HttpResponse{};
      res.Json(500, nlohmann::json{{"error", "internal error"}});
    }
  };
  co_await OnWorker(run);
  if (shut) co_return Outcome{};
  Fields fields;
  for (auto& [name, value] : res.headers)
    if (HeaderSafe(name) && HeaderSafe(value)) fields.emplace_back(name, value);
  if (!HeaderSafe(res.content_type)) res.content_type = "application/octet-stream";
  if (res.file.empty())
    co_return co_await Simple(c, head, res.status, std::move(fields), res.content_type, res.body, close);
  auto body = OpenFileSource(res.file);
  if (!body) {
    Log("cannot open " + res.file.string() + " for " + Printable(req.path, 300));
    co_return co_await Simple(c, head, 500, {}, JsonType, JsonError("internal error"), close);
  }
  co_return co_await ServeBody(c, req, std::move(body), res.content_type, std::move(fields), std::nullopt, close);
}

// ---------------------------------------------------------------- facade

HttpsServer::HttpsServer(HttpsConfig config) : impl(std::make_unique<Impl>(std::move(config))) {}

HttpsServer::~HttpsServer() = default;

bool HttpsServer::Open() { return impl->Open(); }

uint16_t HttpsServer::Port() const { return impl->port; }

std::filesystem::path HttpsServer::CertificatePath() const { return impl->cert.cert; }

void HttpsServer::Run() {
  if (!impl->acceptor.is_open() || impl->stopping.load()) return;
  net::co_spawn(impl->io, impl->AcceptLoop(), [impl = impl.get()](std::exception_ptr e) {
    if (e) impl->Log("accept loop ended: " + WhatOf(e).value_or("unknown error"));
  });
  impl->io.run();
  // What is still queued for the workers (request counts) is done before Run() returns.
  impl->workers->join();
}

void HttpsServer::Stop() {
  if (impl->stopping.exchange(true)) return;
  net::post(impl->io, [impl = impl.get()] { impl->Shutdown(); });
}

}  // namespace cadro::server
