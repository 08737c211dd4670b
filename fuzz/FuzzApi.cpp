// The HTTPS server's API routes (login, sign-up, music) called as the server calls them, with
// any body, query and headers: a handler answers every request itself (a status it chose, never
// an exception that the server would turn into a 500), and a refused head stops before the body.

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/Accounts.h"
#include "server/HttpApi.h"
#include "server/Store.h"

using namespace cadro::server;
namespace fs = std::filesystem;

namespace {

struct Server {
  fs::path dir;
  Store store;
  std::vector<HttpRoute> routes;
  std::string token;  // a logged-in rider's, so the music routes read their bodies too
  Server() {
    dir = fs::temp_directory_path() / ("cadro-fuzz-api-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!store.Open(dir / "server.db").empty()) std::abort();
    ApiContext context{store, dir, [](const std::string&) {}, 1 << 20, 1 << 16};
    routes = ApiRoutes(context, ApiLimits{0, 2});
    Accounts accounts(store);
    (void)accounts.Create("rider@example.com", "Rider", "correct horse battery");
    token = accounts.Login("rider@example.com", "correct horse battery", "192.0.2.250", "fuzz").token;
    if (token.empty()) std::abort();
  }
  ~Server() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  FuzzedDataProvider in(data, size);
  const HttpRoute& route = server.routes[in.ConsumeIntegralInRange<size_t>(0, server.routes.size() - 1)];
  HttpRequest req;
  req.method = route.method;
  req.path = route.path;
  // Addresses vary, so the per-address limits do not close every route after a while.
  req.remote_address = "192.0.2." + std::to_string(in.ConsumeIntegral<uint8_t>());
  static const char* const types[] = {"application/json", "application/x-www-form-urlencoded",
                                      "application/json; charset=utf-8", "text/plain", "audio/mpeg"};
  req.headers.emplace_back("content-type", types[in.ConsumeIntegralInRange<size_t>(0, 4)]);
  if (in.ConsumeBool())
    req.headers.emplace_back("authorization", "Bearer " + (in.ConsumeBool() ? server.token : in.ConsumeRandomLengthString(80)));
  if (in.ConsumeBool()) req.headers.emplace_back("content-length", in.ConsumeRandomLengthString(24));
  const int queries = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < queries; ++i) {
    std::string name = in.ConsumeBool() ? "name" : in.ConsumeRandomLengthString(16);
    req.query.emplace_back(std::move(name), in.ConsumeRandomLengthString(300));
  }
  req.body = in.ConsumeRemainingBytesAsString();
  req.body_size = req.body.size();

  HttpResponse res;
  try {
    uint64_t max_body = route.max_body;
    if (route.check_head) {
      if (auto refused = route.check_head(req, max_body)) {
        if (refused->status < 400 || refused->status > 599) std::abort();
        return 0;
      }
    }
    if (req.body_size > max_body) return 0;  // the server answers 413 without the handler
    if (route.body_mode == BodyMode::File) {
      req.body_file = server.dir / "upload.tmp";
      std::ofstream(req.body_file, std::ios::binary) << req.body;
      req.body.clear();
    }
    route.handle(req, res);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s %s threw: %s\n", route.method.c_str(), route.path.c_str(), e.what());
    std::abort();
  }
  if (res.status < 200 || res.status > 599) std::abort();
  std::error_code ec;
  fs::remove(server.dir / "upload.tmp", ec);
  return 0;
}
