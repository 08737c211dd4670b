// The HTTPS server's requests: routing to trail files, the channel list, test faults and the API
// routes, reading bodies, and the API's worker pools with the hashing queue.

#include "server/HttpsServerImpl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace cadro::server {
namespace https_detail {
namespace {

// The -1 for a character that is no hex digit is what lets PercentDecode tell a real escape from a
// stray '%'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in a single pass: "%2541" becomes "%41", not "A". Callers must split on separators
// first, since decoding can produce '/', '?' or '&'.
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after the '%'; otherwise the '%' is copied as it stands, as
    // in "50%" or "%zz". For "%41" the byte is 4 * 16 + 1 = 65, "A".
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

// Splits on '&' and '=' before decoding, so "%26" and "%3D" stay part of a name or value. "a=1&&b"
// gives ("a", "1") and ("b", ""), in order, with duplicates kept.
Fields ParseQuery(std::string_view query) {
  Fields out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    // Only the first '=' separates: "k=a=b" has the value "a=b".
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    out.emplace_back(PercentDecode(name, true), PercentDecode(value, true));
  }
  return out;
}

// Changes ASCII letters only, whatever the locale, which is what header names need; other bytes
// pass through.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// dump() escapes quotes and control characters but throws on text that is not valid UTF-8.
std::string JsonError(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

// A CR or LF inside a header would end its line early and turn the rest into further headers or
// the body. Api drops response fields that fail this test.
bool HeaderSafe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace https_detail

using namespace https_detail;

// Runs f on a pool thread while the coroutine is suspended, then resumes it on the I/O context. f
// is taken by reference, which works because it lives in the caller's suspended frame. It must not
// throw: nothing here catches, so the callables in Api catch for themselves.
template <typename F>
net::awaitable<void> HttpsServer::Impl::OnWorker(net::thread_pool& pool, F& f) {
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [this, &pool, &f](auto handler) {
        // The guard keeps the I/O context from running out of work while the job is on the pool;
        // otherwise its run() could return with the coroutine still waiting to resume.
        auto work = net::make_work_guard(io);
        net::post(pool, [&f, handler = std::move(handler), work = std::move(work)]() mutable {
          f();
          // Posting back, rather than calling the handler here, keeps the rest of the coroutine
          // off the pool thread.
          net::post(work.get_executor(), [handler = std::move(handler)]() mutable { handler(); });
        });
      },
      net::use_awaitable);
}

// ---------------------------------------------------------------- requests

std::optional<FaultRule> HttpsServer::Impl::FaultFor(const HttpRequest& req) {
  // The rules are consulted only after both tests pass, so a request from another machine does not
  // touch them.
  if (!config.test_faults || !IsLoopbackAddress(req.remote_address)) return std::nullopt;
  auto fault = faults.Take(req.path);
  if (fault) Log("test fault on " + req.method + " " + Printable(req.path, 300));
  return fault;
}

void HttpsServer::Impl::Record(const HttpRequest& req, int status) {
  if (!config.log_requests) return;
  std::string line = req.method + " " + Printable(req.path, 300) + " " + std::to_string(status);
  if (auto range = req.Header("range")) line += " (" + Printable(*range, 300) + ")";
  Log(line + " " + Printable(req.remote_address));
}

// Returns 0 and takes a place, or returns the status to refuse with and takes none. A place covers
// both waiting and running, so with a share of 2 per address the third request at once gets 429.
// Each 0 must be matched by one LeaveHashQueue with the same key.
int HttpsServer::Impl::HashQueueRefusal(const std::string& key) {
  if (hashing >= config.hash_queue) return 503;
  size_t& mine = hashing_per_address[key];
  if (mine >= config.hash_queue_per_address) {
    // operator[] has just added the key if it was new; with a share of 0 that empty entry would
    // stay in the map.
    if (mine == 0) hashing_per_address.erase(key);
    return 429;
  }
  ++mine;
  ++hashing;
  return 0;
}

// Undoes one successful HashQueueRefusal. Entries are dropped at zero, so the map holds only
// addresses with hashing in progress.
void HttpsServer::Impl::LeaveHashQueue(const std::string& key) {
  --hashing;
  auto it = hashing_per_address.find(key);
  if (it != hashing_per_address.end() && --it->second == 0) hashing_per_address.erase(it);
}

// Builds the request from the parsed head, picks who answers it and logs the resulting status. API
// routes are tried first, then the fault control path, then the channel list and trail files; the
// rest is 404. The caller uses the returned Outcome to decide whether the connection carries
// another request.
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
    Record(req, out.status);
    co_return out;
  }
  // The query is cut off before decoding, so an encoded '?' stays in the path: "/a%3Fb?x=1" has
  // the path "/a?b" and the query x=1.
  size_t question = target.find('?');
  req.path = PercentDecode(target.substr(0, question), false);
  if (question != std::string_view::npos) req.query = ParseQuery(target.substr(question + 1));
  const bool get = req.method == "GET" || req.method == "HEAD";

  // The API routes: exact paths; the right path with another method is 405.
  std::string allowed;
  for (const HttpRoute& route : api_routes) {
    if (route.path != req.path) continue;
    if (route.method == req.method) {
      // Api reads the body itself, so it gets !keep instead of `close`, which would end every
      // connection whose body is still arriving.
      Outcome out = co_await Api(c, req, parser, route, !keep);
      Record(req, out.status);
      co_return out;
    }
    // Reached only when the path matches and the method does not; the loop goes on, as a later
    // route may match. The methods passed over form the Allow header, such as "GET, DELETE".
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
    // A delay and a status can combine: the wait comes first, then the faked status. With no
    // status set, the real answer follows and the rule is handed to ServeBody.
    if (fault && fault->delay_ms > 0) {
      ErrorCode ec;
      c.timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
      co_await c.timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      // The server may have been shut during the wait, so nothing more is sent on this connection.
      if (shut) co_return Outcome{};
    }
    if (fault && fault->status != 0) {
      out = co_await Simple(c, req.method == "HEAD", fault->status, {}, NoText, NoText, close);
    } else if (req.path == ChannelsPath) {
      out = co_await ServeBody(c, req, channel_list, JsonType, {}, fault, close);
    } else {
      auto file = ResolveUnder(trails_root, std::string_view(req.path).substr(TrailsPrefix.size()));
      auto body = file ? OpenFileSource(*file) : nullptr;
      // A path that ResolveUnder refuses and a file that is missing or cannot be opened get the
      // same 404, so the answer does not tell them apart.
      if (!body) {
        out = co_await Simple(c, req.method == "HEAD", 404, {}, NoText, NoText, close);
      } else {
        Fields fields;
        // The trail list can change while its URL stays the same, so clients must revalidate a
        // cached copy before using it.
        if (file->filename() == "contents.json") fields.emplace_back("Cache-Control", "no-cache");
        out = co_await ServeBody(c, req, std::move(body), ContentTypeFor(*file), std::move(fields), fault, close);
      }
    }
  } else {
    out = co_await Simple(c, req.method == "HEAD", 404, {}, NoText, NoText, close);
  }
  Record(req, out.status);
  co_return out;
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::Faults(Connection& c, const HttpRequest& req,
                                                                     Parser& parser, bool close) {
  // Checked before the method, so that clearing the rules is limited to the local machine just as
  // setting them is.
  if (!IsLoopbackAddress(req.remote_address)) co_return co_await Simple(c, false, 403, {}, NoText, NoText, close);
  if (req.method == "DELETE") {
    faults.Clear();
    co_return co_await Simple(c, false, 204, {}, NoText, NoText, close);
  }
  std::string body;
  bool too_large = false;
  // A failed read leaves part of the body in the stream, hence the forced close.
  if (!co_await ReadBody(c, parser, MaxFaultRuleBytes, &body, -1, too_large))
    co_return co_await Simple(c, false, too_large ? 413 : 400, {}, NoText, NoText, true);
  // Set reports a problem as text; an empty string means that the rules were accepted.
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
  // A declared length over the bound is refused before any of the body is read; a chunked body has
  // no length to check here.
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
    // The deadline restarts for each piece, so it limits a stalled read and not the time a large
    // body takes overall.
    c.Tcp().expires_after(config.io_timeout);
    co_await http::async_read(c.stream, c.buffer, parser, net::redirect_error(net::use_awaitable, ec));
    c.Tcp().expires_never();
    // need_buffer only says that the chunk is full and more follows. Other errors, body_limit
    // among them, end the read below.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) too_large = true;
    if (ec || shut) co_return false;
    // The parser leaves the unused room in size: with 100 bytes still free in a 4096-byte chunk,
    // 3996 have arrived.
    size_t n = chunk.size() - parser.get().body().size;
    if (memory) {
      memory->append(chunk.data(), n);
    } else {
      for (size_t done = 0; done < n;) {
        // write may take fewer bytes than asked, so the loop continues from `done`, and an
        // interrupted call is simply repeated.
        ssize_t w = ::write(fd, chunk.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          Log("cannot write a request body to " + tmp_dir.string() + ": " + std::strerror(errno));
          co_return false;
        }
        done += static_cast<size_t>(w);
      }
    }
    // A completely filled chunk suggests a fast sender, which earns a larger buffer once, if the
    // shared budget has room. Otherwise the body goes on in small pieces. The amount is noted in
    // the grant so that its destructor returns exactly that.
    if (n == chunk.size() && !grant.bytes && body_buffers + ChunkBytes <= config.body_buffer_budget) {
      grant.bytes = ChunkBytes;
      body_buffers += ChunkBytes;
      chunk.resize(ChunkBytes);
      chunk.shrink_to_fit();
    }
  }
  co_return true;
}

// Runs a route in a fixed order: check_head, the body, the handler, the response. The check comes
// before "100 Continue", so a client that waits for it can be refused without sending its body.
net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::Api(Connection& c, HttpRequest& req, Parser& parser,
                                                                  const HttpRoute& route, bool close) {
  const bool head = req.method == "HEAD";
  // Called from the pool threads by both `check` and `run`, so whatever it uses must work away
  // from the I/O thread.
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
        // max_body goes by reference: the route may change this request's own copy, and both the
        // Expect test and ReadBody below use the result.
        refusal = route.check_head(req, max_body);
      } catch (...) {
        fail("check", std::current_exception());
        failed = true;
      }
    };
    co_await OnWorker(*workers, check);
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

  // Lives until Api returns, which is after the response has been sent, so a response may still
  // stream the file. An empty path means there is nothing to remove.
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
      // With a declared length over the bound no "continue" is sent; ReadBody then fails at once
      // and the client gets 413 instead.
      if (auto length = parser.content_length(); !length || *length <= max_body) {
        if (!co_await Write(c, ContinueLine)) co_return Outcome{};
      }
    }
    std::string* memory = nullptr;
    if (route.body_mode == BodyMode::File) {
      temp.path = tmp_dir / ("body-" + std::to_string(temp_serial.fetch_add(1)) + ".part");
      // The serial number keeps simultaneous requests apart, and O_EXCL makes open fail rather
      // than write into a file that already exists.
      temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (temp.fd < 0) {
        Log("cannot create " + temp.path.string() + ": " + std::strerror(errno));
        // Without this the destructor would remove a file that this request did not create.
        temp.path.clear();
        co_return co_await Simple(c, head, 500, {}, JsonType, JsonError("internal error"), true);
      }
    } else {
      memory = &req.body;
    }
    bool too_large = false;
    if (!co_await ReadBody(c, parser, max_body, memory, temp.fd, too_large)) {
      // After a broken stream or a failed write no response is sent; only an oversized body is
      // answered.
      if (!too_large || shut) co_return Outcome{};
      co_return co_await Simple(c, head, 413, {}, JsonType, JsonError("request body too large"), true);
    }
    // The file was written from its start without seeking, so the offset is the number of bytes
    // received. It must be read before the close below.
    req.body_size = route.body_mode == BodyMode::File ? static_cast<uint64_t>(::lseek(temp.fd, 0, SEEK_CUR))
                                                      : req.body.size();
    if (temp.fd >= 0) {
      ::close(temp.fd);
      // Keeps the destructor from closing the number again, which by then may belong to another
      // open file.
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
  bool refused = false;  // by the hashing queue
  auto run = [&] {
    try {
      route.handle(req, res);
    } catch (...) {
      fail("handler", std::current_exception());
      // Discards whatever the handler had filled in before it threw, so no half-built headers or
      // file go out with the 500.
      res = HttpResponse{};
      res.Json(500, nlohmann::json{{"error", "internal error"}});
    }
  };
  if (!route.hashes) {
    co_await OnWorker(*workers, run);
  } else if (int refusal = HashQueueRefusal(c.key)) {
    // The handler has not run and no place is held; the response comes from `busy` or the default
    // below.
    refused = true;
    if (route.busy) {
      route.busy(refusal, HashBusyRetrySeconds, res);
    } else {
      res.Json(refusal, nlohmann::json{{"error", "busy"}});
      res.headers.emplace_back("Retry-After", std::to_string(HashBusyRetrySeconds));
    }
  } else {
    // The place in the queue goes back however the coroutine ends.
    struct Place {
      Impl& impl;
      const std::string& key;
      ~Place() { impl.LeaveHashQueue(key); }
    } place{*this, c.key};
    co_await OnWorker(*hash_workers, run);
  }
  if (shut) co_return Outcome{};
  Fields fields;
  for (auto& [name, value] : res.headers)
    if (HeaderSafe(name) && HeaderSafe(value)) fields.emplace_back(name, value);
  // A type with a line break cannot be dropped like other fields, so a generic one replaces it.
  if (!HeaderSafe(res.content_type)) res.content_type = "application/octet-stream";
  if (refused) {
    Outcome out = co_await Simple(c, head, res.status, std::move(fields), res.content_type, res.body, close);
    // ServeConnection waits this long before it reads the next request on a kept connection, so a
    // client that ignores Retry-After is still slowed down.
    out.pause = std::chrono::seconds(HashBusyRetrySeconds);
    co_return out;
  }
  if (res.file.empty())
    co_return co_await Simple(c, head, res.status, std::move(fields), res.content_type, res.body, close);
  auto body = OpenFileSource(res.file);
  if (!body) {
    Log("cannot open " + res.file.string() + " for " + Printable(req.path, 300));
    co_return co_await Simple(c, head, 500, {}, JsonType, JsonError("internal error"), close);
  }
  co_return co_await ServeBody(c, req, std::move(body), res.content_type, std::move(fields), std::nullopt, close);
}

}  // namespace cadro::server
