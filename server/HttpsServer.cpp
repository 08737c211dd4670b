// httplib.h takes its feature macros (OpenSSL, zlib, brotli) from the target's compile
// definitions; they must match how the shared library was built.
#include "server/HttpsServer.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/Certificate.h"
#include "server/ChannelAudio.h"
#include "server/FileServing.h"
#include "server/Store.h"
#include "server/TestFaults.h"

namespace cadro::server {
namespace {

namespace fs = std::filesystem;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;

constexpr std::string_view TrailsPrefix = "/trails/";
constexpr std::string_view FaultsPath = "/_test/faults";
constexpr size_t ChunkBytes = 64 * 1024;          // one pread and one TLS write per step
constexpr size_t MaxRequestBody = 1024 * 1024;    // nothing here takes uploads yet

// Display names of the groups the communication server plays, in ChannelGroups order.
constexpr std::array<std::string_view, 4> ChannelNames = {"News", "Song", "Instrumental", "Nature"};
static_assert(ChannelNames.size() == ChannelGroups.size());

std::string ChannelListJson() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < ChannelGroups.size(); ++i)
    list.push_back({{"name", ChannelNames[i]}, {"group", ChannelGroups[i]}});
  return nlohmann::ordered_json{{"channels", list}}.dump();
}

// The fixed names the request counts are kept under.
std::string_view RouteOf(std::string_view path) {
  if (path == "/trails/contents.json") return "contents";
  if (path.substr(0, TrailsPrefix.size()) == TrailsPrefix) return "trails";
  if (path == "/api/channels/list.php") return "channels";
  if (path == FaultsPath) return "faults";
  return "other";
}

// Request paths come decoded from clients we do not trust; a log line must stay one line.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 300)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > 300) out += "...";
  return out;
}

// We answer ranges ourselves (416 with the size, 200 for faults); the library would apply its
// own parse of the header to our response again, so its copy is dropped. The Request object
// the handlers get is the library's non-const local, passed on as const.
void DropLibraryRanges(const Request& req) { const_cast<Request&>(req).ranges.clear(); }

}  // namespace

void LogHttpsToStderr(std::string_view line) { LogStampedToStderr("https", line); }

struct HttpsServer::Impl {
  explicit Impl(HttpsConfig c) : config(std::move(c)) {}

  // Fixed after Open(); read by every worker.
  HttpsConfig config;
  fs::path trails_root;  // canonical
  CertificateFiles cert;
  std::unique_ptr<httplib::SSLServer> http;
  uint16_t port = 0;
  const std::shared_ptr<const BodySource> channel_list = TextSource(ChannelListJson());

  Store store;        // locks itself
  TestFaults faults;  // locks itself

  std::atomic<bool> stopping{false};
  std::mutex run_mutex;  // guards the two flags below and pairs with wake for delays
  std::condition_variable wake;
  bool run_entered = false;
  bool run_done = false;

  void Log(const std::string& line) const { server::Log(config.log, line); }

  bool Open();
  void AddRoutes();
  std::optional<FaultRule> FaultFor(const Request& req);
  bool Answered(const std::optional<FaultRule>& fault, Response& res);
  void Serve(const Request& req, Response& res, std::shared_ptr<const BodySource> body, const std::string& type,
             const std::optional<FaultRule>& fault);
};

bool HttpsServer::Impl::Open() {
  std::error_code ec;
  fs::path trails = config.data_dir / "trails";
  fs::create_directories(trails, ec);
  if (!ec) trails_root = fs::canonical(trails, ec);
  if (ec) {
    Log("cannot use " + trails.string() + ": " + ec.message());
    return false;
  }
  if (!fs::exists(trails_root / "contents.json"))
    Log("no " + (trails_root / "contents.json").string() + " yet: `cadro-server demo-data " +
        config.data_dir.string() + "` makes one");

  std::string error = store.Open(config.data_dir / "server.db");
  if (!error.empty()) {
    Log("database " + (config.data_dir / "server.db").string() + ": " + error);
    return false;
  }
  if (!store.Meta("created_at")) store.SetMeta("created_at", std::to_string(std::time(nullptr)));

  auto files = EnsureCertificate(config.data_dir, config.log);
  if (!files) return false;
  cert = *files;
  http = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  if (!http->is_valid()) {
    Log("TLS set-up failed with " + cert.cert.string());
    return false;
  }
  SSL_CTX_set_min_proto_version(http->ssl_context(), TLS1_2_VERSION);
  size_t threads = std::max<size_t>(config.threads, 2);
  http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http->set_payload_max_length(MaxRequestBody);
  AddRoutes();

  int bound = -1;
  if (config.port == 0)
    bound = http->bind_to_any_port(config.bind_address);
  else if (http->bind_to_port(config.bind_address, config.port))
    bound = config.port;
  if (bound <= 0) {
    Log("cannot listen on " + config.bind_address + ":" + std::to_string(config.port));
    return false;
  }
  port = static_cast<uint16_t>(bound);
  Log("listening on https://localhost:" + std::to_string(port) + "/ (" + config.bind_address + ")" +
      (config.test_faults ? ", test faults on" : ""));
  Log("trust " + cert.cert.string() + " as CADRO_CA_FILE");
  return true;
}

std::optional<FaultRule> HttpsServer::Impl::FaultFor(const Request& req) {
  if (!config.test_faults || !IsLoopbackAddress(req.remote_addr)) return std::nullopt;
  auto fault = faults.Take(req.path);
  if (fault) Log("test fault on " + req.method + " " + Printable(req.path));
  return fault;
}

// Delay, then a forced status: true when the fault already answered.
bool HttpsServer::Impl::Answered(const std::optional<FaultRule>& fault, Response& res) {
  if (!fault) return false;
  if (fault->delay_ms > 0) {
    std::unique_lock lock(run_mutex);
    wake.wait_for(lock, std::chrono::milliseconds(fault->delay_ms), [this] { return stopping.load(); });
  }
  if (fault->status == 0) return false;
  res.status = fault->status;
  return true;
}

void HttpsServer::Impl::Serve(const Request& req, Response& res, std::shared_ptr<const BodySource> body,
                              const std::string& type, const std::optional<FaultRule>& fault) {
  const uint64_t size = body->Size();
  RangeAnswer range;
  std::string header = req.get_header_value("Range");
  if (!header.empty() && !(fault && fault->ignore_range)) range = ParseRange(header, size);
  res.set_header("Accept-Ranges", "bytes");
  if (range.kind == RangeAnswer::Unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  uint64_t start = 0;
  uint64_t length = size;
  res.status = 200;
  if (range.kind == RangeAnswer::Part) {
    start = range.first;
    length = range.last - range.first + 1;
    res.status = 206;
    if (!(fault && fault->omit_content_range))
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                          "/" + std::to_string(size));
  }
  if (length == 0) {  // the library treats a provider of length 0 as "length unknown"
    res.set_content("", type);
    return;
  }
  const int64_t cut = fault ? fault->cut_after : -1;
  auto piece = [body, start, cut, stopping = &stopping](size_t offset, size_t remaining, DataSink& sink) {
    if (stopping->load()) return false;
    size_t n = std::min(remaining, ChunkBytes);
    if (cut >= 0) {
      if (offset >= static_cast<uint64_t>(cut)) return false;  // closes the connection mid-body
      n = std::min<uint64_t>(n, static_cast<uint64_t>(cut) - offset);
    }
    std::array<char, ChunkBytes> buf;
    ssize_t got = body->Read(start + offset, buf.data(), n);
    // A file cut shorter while being served ends the connection short, never padded.
    return got > 0 && sink.write(buf.data(), static_cast<size_t>(got));
  };
  if (fault && fault->omit_length) {
    res.set_chunked_content_provider(type, [piece, length](size_t offset, DataSink& sink) {
      if (offset >= length) {
        sink.done();
        return true;
      }
      return piece(offset, length - offset, sink);
    });
  } else {
    res.set_content_provider(length, type, piece);
  }
}

void HttpsServer::Impl::AddRoutes() {
  http->Get(R"(/trails/.*)", [this](const Request& req, Response& res) {
    DropLibraryRanges(req);
    auto fault = FaultFor(req);
    if (Answered(fault, res)) return;
    auto file = ResolveUnder(trails_root, std::string_view(req.path).substr(TrailsPrefix.size()));
    auto body = file ? OpenFileSource(*file) : nullptr;
    if (!body) {
      res.status = 404;
      return;
    }
    if (file->filename() == "contents.json") res.set_header("Cache-Control", "no-cache");
    Serve(req, res, std::move(body), ContentTypeFor(*file), fault);
  });
  http->Get(R"(/api/channels/list\.php)", [this](const Request& req, Response& res) {
    DropLibraryRanges(req);
    auto fault = FaultFor(req);
    if (Answered(fault, res)) return;
    Serve(req, res, channel_list, "application/json", fault);
  });
  if (config.test_faults) {
    http->Post(std::string(FaultsPath), [this](const Request& req, Response& res) {
      if (!IsLoopbackAddress(req.remote_addr)) {
        res.status = 403;
        return;
      }
      std::string error = faults.Set(req.body);
      if (!error.empty()) {
        res.status = 400;
        res.set_content(error + "\n", "text/plain");
        return;
      }
      Log("test faults: " + Printable(req.body.empty() ? "{}" : req.body));
      res.status = 204;
    });
    http->Delete(std::string(FaultsPath), [this](const Request& req, Response& res) {
      if (!IsLoopbackAddress(req.remote_addr)) {
        res.status = 403;
        return;
      }
      faults.Clear();
      res.status = 204;
    });
  }
  // Exception texts stay in our log, never in a response header.
  http->set_exception_handler([this](const Request& req, Response& res, std::exception_ptr ep) {
    Log("error in " + Printable(req.path) + ": " + WhatOf(ep).value_or("unknown error"));
    res.status = 500;
  });
  http->set_logger([this](const Request& req, const Response& res) {
    store.CountRequest(RouteOf(req.path), res.status);
    if (!config.log_requests) return;
    std::string line = req.method + " " + Printable(req.path) + " " + std::to_string(res.status);
    std::string range = req.get_header_value("Range");
    if (!range.empty()) line += " (" + Printable(range) + ")";
    Log(line + " " + Printable(req.remote_addr));
  });
}

HttpsServer::HttpsServer(HttpsConfig config) : impl(std::make_unique<Impl>(std::move(config))) {}

HttpsServer::~HttpsServer() = default;

bool HttpsServer::Open() { return impl->Open(); }

uint16_t HttpsServer::Port() const { return impl->port; }

std::filesystem::path HttpsServer::CertificatePath() const { return impl->cert.cert; }

void HttpsServer::Run() {
  if (!impl->http) return;
  {
    std::scoped_lock lock(impl->run_mutex);
    if (impl->stopping.load()) return;
    impl->run_entered = true;
  }
  impl->http->listen_after_bind();
  std::scoped_lock lock(impl->run_mutex);
  impl->run_done = true;
}

void HttpsServer::Stop() {
  if (impl->stopping.exchange(true)) return;
  bool entered = false;
  {
    // Taking the lock after setting `stopping` means no delay can miss the wake-up below.
    std::scoped_lock lock(impl->run_mutex);
    entered = impl->run_entered;
  }
  impl->wake.notify_all();
  if (!entered) return;
  // The library marks itself running only once its accept loop starts, and a stop() before
  // that is lost; so wait for the loop (or for Run() to have given up).
  for (;;) {
    if (impl->http->is_running()) {
      impl->http->stop();
      return;
    }
    {
      std::scoped_lock lock(impl->run_mutex);
      if (impl->run_done) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace cadro::server
