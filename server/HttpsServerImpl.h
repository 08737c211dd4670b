#pragma once

// The HTTPS server's inside, shared by its units and included by nothing else: HttpsServer.cpp
// (set-up, TLS, shutdown), HttpsConnections.cpp (admission and each connection's loop),
// HttpsRequests.cpp (routing, bodies, the API on its worker pools) and HttpsWriting.cpp (answers
// and streamed bodies).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
// GCC (under ASan above all) takes the parser's optional Content-Length for unset in its own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#pragma GCC diagnostic pop

#include "server/Certificate.h"
#include "server/ChannelGroups.h"
#include "server/FileServing.h"
#include "server/HttpApi.h"
#include "server/HttpsServer.h"
#include "server/Store.h"
#include "server/TestFaults.h"

namespace cadro::server {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace https_detail {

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
// Retry-After of a hashing request the queue refuses: a moment is enough for it to drain.
constexpr int64_t HashBusyRetrySeconds = 1;
// Named, never literals: GCC 12 cannot pass a string literal into a coroutine call's frame.
constexpr std::string_view NoText;
constexpr std::string_view JsonType = "application/json";
constexpr std::string_view PlainType = "text/plain";
constexpr std::string_view ContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Display names of the groups the communication server plays, in ChannelGroups order.
constexpr std::array<std::string_view, 4> ChannelNames = {"News", "Song", "Instrumental", "Nature"};
static_assert(ChannelNames.size() == ChannelGroups.size());

std::string ChannelListJson();
// "%xx" decoded once; a malformed escape stays as it is (ResolveUnder refuses any '%' left).
std::string PercentDecode(std::string_view text, bool plus_is_space);
Fields ParseQuery(std::string_view query);
std::string Lower(std::string_view text);
// The address a client is counted and logged by: an IPv4 client on a dual-stack socket is its
// IPv4 address, not "::ffff:a.b.c.d".
std::string RealAddress(const net::ip::address& a);
std::string JsonError(std::string_view text);
// One response head; Content-Length unless `length` is empty (then chunked when `chunked`).
std::string HeadText(int status, const Fields& fields, std::optional<uint64_t> length, bool chunked, bool close);
std::string HexSize(size_t n);
bool HeaderSafe(std::string_view text);

}  // namespace https_detail

struct HttpsServer::Impl {
  using Clock = https_detail::Clock;
  using Fields = https_detail::Fields;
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
    beast::flat_buffer buffer{MaxHeadBytes + https_detail::ReadAheadBytes};
    beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream); }
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // What one answered request leaves for the log.
  struct Outcome {
    int status = 0;
    bool keep_alive = false;
    // The connection's next request is read no sooner: a client that ignores a Retry-After
    // cannot turn the io thread's time into refusals.
    std::chrono::milliseconds pause{0};
  };

  explicit Impl(HttpsConfig c) : config(std::move(c)) {}
  ~Impl();

  // Fixed after Open(); read by the io thread and the workers.
  HttpsConfig config;
  fs::path trails_root;  // canonical
  fs::path tmp_dir;      // request bodies of BodyMode::File routes
  CertificateFiles cert;
  uint16_t port = 0;
  const std::shared_ptr<const BodySource> channel_list = TextSource(https_detail::ChannelListJson());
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
  size_t hashing = 0;  // hashing requests posted to hash_workers and not yet back
  std::unordered_map<std::string, size_t> hashing_per_address;  // by AddressKey

  // Declared last of what coroutines touch, so it goes first: every coroutine ends before the
  // state above is destroyed.
  std::unique_ptr<net::thread_pool> workers;
  std::unique_ptr<net::thread_pool> hash_workers;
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

  // Runs `f` on one of `pool` and resumes on the io thread when it is done; `f` must not throw.
  template <typename F>
  net::awaitable<void> OnWorker(net::thread_pool& pool, F& f);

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

  void Record(const HttpRequest& req, int status);
  // 0 and a place in the hashing queue taken for `key`, or the status that refuses it.
  int HashQueueRefusal(const std::string& key);
  void LeaveHashQueue(const std::string& key);
};

}  // namespace cadro::server
