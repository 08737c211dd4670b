// The HTTPS server's set-up (data folder, database, certificate, TLS, listening socket), its
// shutdown and the facade; the rest of it is in the units HttpsServerImpl.h lists.

#include "server/HttpsServerImpl.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

namespace cadro::server {
namespace https_detail {

// Turns an HttpsConfig into a listening TLS server and takes it down again. Open() works in
// dependency order: folders, database, certificate, routes and worker pools, then the socket,
// returning false at the first step it cannot do without. Run() drives the io context on the
// calling thread, and Stop() only posts Shutdown() to it, so connection state stays on that
// thread. The destructor runs the context once more to let the remaining coroutines finish.
std::string ChannelListJson() {
  // The ordered variant keeps keys as inserted, so "name" precedes "group" in the output.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < ChannelGroups.size(); ++i)
    list.push_back({{"name", ChannelNames[i]}, {"group", ChannelGroups[i]}});
  return nlohmann::ordered_json{{"channels", list}}.dump();
}

}  // namespace https_detail

using namespace https_detail;

void LogHttpsToStderr(std::string_view line) { LogStampedToStderr("https", line); }

std::string AddressKey(std::string_view address) {
  std::string text(address);
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN];
    // In a mapped address the IPv4 part is the last 4 of the 16 bytes.
    return inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4) ? std::string(v4) : text;
  }
  // Clears the lower 64 bits, so hosts of one /64 share a key.
  std::fill(std::begin(a.s6_addr) + 8, std::end(a.s6_addr), uint8_t{0});
  char v6[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, v6, sizeof v6) ? std::string(v6) + "/64" : text;
}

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
  // Not fatal: the server goes on with the folder's existing mode.
  if (ec) Log("cannot make " + config.data_dir.string() + " private: " + ec.message());
  fs::path trails = config.data_dir / "trails";
  // True only when the folder is new, so an existing trails folder keeps the mode its owner gave
  // it.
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

  // Store reports failure as text; an empty string means it opened.
  std::string error = store.Open(config.data_dir / "server.db");
  if (!error.empty()) {
    Log("database " + (config.data_dir / "server.db").string() + ": " + error);
    return false;
  }
  // Written on the first start only; later starts find it and keep the original time.
  if (!store.Meta("created_at")) store.SetMeta("created_at", std::to_string(std::time(nullptr)));

  auto files = EnsureCertificate(config.data_dir, config.log);
  if (!files) return false;
  cert = *files;
  ErrorCode bec;
  tls.use_certificate_chain_file(cert.cert.string(), bec);
  // bec carries the first failure past the remaining steps, so one check covers both files.
  if (!bec) tls.use_private_key_file(cert.key.string(), net::ssl::context::pem, bec);
  if (bec) {
    Log("TLS set-up failed with " + cert.cert.string() + ": " + bec.message());
    return false;
  }
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(tls.native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);

  ApiContext context{store, config.data_dir, [this](const std::string& line) { Log(line); },
                     config.music_quota_bytes, config.music_max_track_bytes};
  ApiLimits limits;
  // The same minimum of one as the hash_workers pool below, so the limit matches its real thread
  // count.
  limits.hash_workers = std::max<size_t>(config.hash_threads, 1);
  api_routes = config.routes ? config.routes(context) : ApiRoutes(context, limits);
  // At least one thread, since work posted to an empty pool would never run.
  workers = std::make_unique<net::thread_pool>(std::max<size_t>(config.threads, 1));
  hash_workers = std::make_unique<net::thread_pool>(std::max<size_t>(config.hash_threads, 1));

  // Takes a numeric address only; a host name is not resolved and fails here.
  auto address = net::ip::make_address(config.bind_address, bec);
  if (bec) {
    Log("bad bind address " + config.bind_address + ": " + bec.message());
    return false;
  }
  tcp::endpoint ep(address, config.port);
  // Each step runs only if the one before succeeded, and the options must be set before bind to
  // take effect.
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
  // Read back from the socket, because a configured port of 0 lets the system choose.
  port = acceptor.local_endpoint(bec).port();
  Log("listening on https://localhost:" + std::to_string(port) + "/ (" + config.bind_address + ")" +
      (config.test_faults ? ", test faults on" : ""));
  Log("trust " + cert.cert.string() + " as CADRO_CA_FILE");
  return true;
}

// Closing the sockets and cancelling the timers makes pending operations complete with an error,
// which wakes their coroutines. Those resume later from the io context, not inside this loop over
// `live`. A second call does nothing.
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
  // A run() that has ended leaves the context stopped, and without restart() the next run() would
  // return at once.
  io.restart();
  io.run();
  // Both pools are null when Open() failed early or was never called.
  if (workers) workers->join();
  if (hash_workers) hash_workers->join();
}

// ---------------------------------------------------------------- facade

HttpsServer::HttpsServer(HttpsConfig config) : impl(std::make_unique<Impl>(std::move(config))) {}

// Defined here because Impl is incomplete in the header, where unique_ptr could not delete it.
HttpsServer::~HttpsServer() = default;

bool HttpsServer::Open() { return impl->Open(); }

uint16_t HttpsServer::Port() const { return impl->port; }

std::filesystem::path HttpsServer::CertificatePath() const { return impl->cert.cert; }

void HttpsServer::Run() {
  // Returns at once without a listening socket or after an early Stop(); the Shutdown() that
  // Stop() posted then runs in the destructor.
  if (!impl->acceptor.is_open() || impl->stopping.load()) return;
  net::co_spawn(impl->io, impl->AcceptLoop(), [impl = impl.get()](std::exception_ptr e) {
    if (e) impl->Log("accept loop ended: " + WhatOf(e).value_or("unknown error"));
  });
  // Returns once Shutdown() has run and no coroutine or other work is left, not at the moment of
  // Stop().
  impl->io.run();
}

void HttpsServer::Stop() {
  // exchange lets only the first of several concurrent callers post the shutdown.
  if (impl->stopping.exchange(true)) return;
  net::post(impl->io, [impl = impl.get()] { impl->Shutdown(); });
}

}  // namespace cadro::server
