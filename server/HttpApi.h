#pragma once

// What an API route of the HTTPS server sees and answers, independent of the HTTP library that
// carries it. The accounts and the music space are written against this; HttpsServer parses,
// bounds and streams, and runs `handle` on a worker thread (never on the I/O thread), so a slow
// handler (password hashing, a large file) never stalls other clients. Routes that hash run on
// workers of their own, so a flood of logins never delays the rest of the API.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cadro::server {

class Store;

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", "DELETE"
  std::string path;    // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;    // percent-decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                  // BodyMode::Memory: the whole body
  std::filesystem::path body_file;   // BodyMode::File: the streamed body; removed after the
                                     // handler returns unless the handler moved it away
  uint64_t body_size = 0;            // bytes received in either mode
  std::string remote_address;        // the peer's real address (IPv4-mapped IPv6 unwrapped)

  std::optional<std::string> Query(std::string_view name) const;
  std::optional<std::string> Header(std::string_view lower_case_name) const;
  // The token of "Authorization: Bearer <token>", if the header has that form.
  std::optional<std::string> BearerToken() const;
  // The Content-Type is application/json (parameters aside): what a page of another site cannot
  // send without the browser asking first.
  bool HasJsonBody() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Non-empty: the server streams this file as the body instead (Content-Length, one "bytes="
  // Range answered 206/416, HEAD without the body), exactly as it serves trail files.
  std::filesystem::path file;

  void Json(int code, const nlohmann::json& value);
};

enum class BodyMode {
  Memory,  // read whole into `body`, at most `max_body` bytes (413 beyond)
  File,    // streamed to a file in the server's temporary folder, never held in memory
};

struct HttpRoute {
  std::string method;  // one route per method and exact path
  std::string path;
  BodyMode body_mode = BodyMode::Memory;
  uint64_t max_body = 64 * 1024;
  // Optional, runs on a worker thread after the head and before any body byte is read: a
  // response refuses the request without reading its body (401, 400, 413 from Content-Length);
  // it may lower or raise `max_body` for this request (a body running over it is answered 413).
  std::function<std::optional<HttpResponse>(const HttpRequest& head, uint64_t& max_body)> check_head;
  std::function<void(const HttpRequest& request, HttpResponse& response)> handle;
  // A password hash per request: `handle` runs on the hashing workers, behind a queue with its
  // own bound (HttpsConfig). A request the queue refuses is answered by `busy` with the status
  // (503: the queue is full; 429: its address holds its share already) and the seconds its
  // Retry-After header gives; without `busy`, a JSON {"error": "busy"} with that header.
  bool hashes = false;
  std::function<void(int status, int64_t retry_after, HttpResponse& response)> busy = nullptr;
};

// What API routes may use; fixed once the server is open.
struct ApiContext {
  Store& store;
  std::filesystem::path data_dir;
  std::function<void(const std::string&)> log;  // one line to the server's log
  uint64_t music_quota_bytes = 1ull << 30;          // per user
  uint64_t music_max_track_bytes = 64ull << 20;
};

// Bounds of the API routes beyond the context's.
struct ApiLimits {
  // All users' tracks together: unset, half the size of the data folder's file system; 0, none.
  std::optional<uint64_t> music_total_bytes;
  size_t hash_workers = 4;  // the workers of hashing routes: the logins and sign-ups in flight
};

// The accounts, sign-up and music routes, registered by HttpsServer::Open (ApiRoutes.cpp).
std::vector<HttpRoute> ApiRoutes(const ApiContext& context, const ApiLimits& limits);
inline std::vector<HttpRoute> ApiRoutes(const ApiContext& context) { return ApiRoutes(context, ApiLimits{}); }

}  // namespace cadro::server
