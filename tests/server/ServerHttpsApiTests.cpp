// The plumbing the API routes run on, with routes of the test's own: parsing, body bounds in
// memory and streamed to a file, refusals before the body, file answers, errors, and handlers on
// worker threads that never hold up the trail files, and hashing routes on workers of their own.

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "RawTlsClient.h"
#include "ServerHttpsSupport.h"

namespace cadro::server::testing {
namespace {

constexpr uint64_t MemoryCap = 1000;
// 8 MiB, well under the 64 MiB that the file route accepts.
constexpr size_t UploadBytes = 8 << 20;

// Runs a server whose routes come from Routes(). The handlers run on the server's workers and
// report back through members: the mutex guards what the upload handler saw, while the promises
// let a test know that the slow handler has started and decide when it ends.
class ServerHttpsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are written before the server exists, because the left-over part must already be
    // there when it starts.
    WriteFile(dir.Path() / "trails" / "t" / "video.mp4", Pattern(1 << 20));
    WriteFile(dir.Path() / "answer.bin", Pattern(1000));
    WriteFile(dir.Path() / "tmp" / "left-over.part", "from an earlier run");
    server = std::make_unique<RunningServer>(dir.Path(), ServerOptions{.tune = [this](HttpsConfig& c) {
      c.routes = [this](const ApiContext& context) { return Routes(context); };
    }});
    // A fatal failure in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(server->ok) << server->log.All();
    client = server->Client();
  }
  void TearDown() override {
    // A promise can be set only once, so a test that releases the handler itself has to put a
    // fresh promise here before it ends.
    release.set_value();  // a blocked handler must not outlive the test
  }

  // The server calls this through the configuration. It keeps the data folder from the context so
  // that the file answer can find its file later.
  std::vector<HttpRoute> Routes(const ApiContext& context) {
    data_dir = context.data_dir;
    std::vector<HttpRoute> routes;
    routes.push_back({"POST", "/t/echo", BodyMode::Memory, MemoryCap,
                      // A token asks for a larger body; "Bearer no" is refused before the body.
                      [](const HttpRequest& head, uint64_t& max_body) -> std::optional<HttpResponse> {
                        // A request without a token matches neither case and keeps the cap of 1000
                        // bytes. Returning a response ends the request there, while nullopt lets
                        // it go on to the body with whatever bound max_body now holds.
                        auto token = head.BearerToken();
                        if (token == "no") {
                          HttpResponse r;
                          r.Json(401, {{"error", "no"}});
                          return r;
                        }
                        if (token == "big") max_body = 2 * MemoryCap;
                        return std::nullopt;
                      },
                      [](const HttpRequest& req, HttpResponse& res) {
                        res.Json(200, {{"size", req.body_size},
                                       {"body", req.body},
                                       {"a", req.Query("a").value_or("-")},
                                       {"path", req.path},
                                       {"thing", req.Header("x-thing").value_or("-")},
                                       {"from", req.remote_address}});
                      }});
    // The same path under a second method, which is what gives a wrong method two entries to list
    // in its Allow header.
    routes.push_back({"GET", "/t/echo", BodyMode::Memory, 0, {}, [](const HttpRequest&, HttpResponse& res) {
                        res.Json(200, {{"get", true}});
                      }});
    routes.push_back({"PUT", "/t/file", BodyMode::File, 64 << 20, {}, [this](const HttpRequest& req, HttpResponse& res) {
                        std::scoped_lock lock(mutex);
                        body_file = req.body_file;
                        // The content has to be compared inside the handler, since the temporary
                        // file is gone once the request is over.
                        body_matches = ReadFile(req.body_file) == Pattern(UploadBytes);
                        body_size = req.body_size;
                        res.Json(200, {{"ok", true}});
                      }});
    routes.push_back({"GET", "/t/answer", BodyMode::Memory, 0, {}, [this](const HttpRequest&, HttpResponse& res) {
                        // No status is set here: the server settles on 200, 206 or 416 from the
                        // Range header of the request.
                        res.file = data_dir / "answer.bin";
                        res.content_type = "application/octet-stream";
                        res.headers.emplace_back("X-Extra", "1");
                      }});
    routes.push_back({"GET", "/t/throws", BodyMode::Memory, 0, {}, [](const HttpRequest&, HttpResponse&) {
                        throw std::runtime_error("SECRET-DETAIL");
                      }});
    routes.push_back({"GET", "/t/slow", BodyMode::Memory, 0, {}, [this](const HttpRequest&, HttpResponse& res) {
                        // This promise too can be set only once, so a test may reach this route a
                        // single time.
                        entered.set_value();
                        released.wait();
                        res.Json(200, {{"slow", true}});
                      }});
    return routes;
  }

  // Members are destroyed in reverse order, so the client goes before the server and the folder
  // outlives both.
  TempDir dir;
  fs::path data_dir;
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<httplib::SSLClient> client;

  std::mutex mutex;  // guards the three below, written by a worker
  fs::path body_file;
  bool body_matches = false;
  uint64_t body_size = 0;

  std::promise<void> entered;
  std::promise<void> release;
  // Taken from the first promise when the fixture is built. Replacing release later does not
  // affect it, so once released it stays ready.
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(ServerHttpsApi, RequestsArriveParsedAndDecoded) {
  // %65 is the letter e, so the route is found only if the path is decoded before matching. In the
  // query both %20 and + must become spaces.
  auto res = client->Post("/t/%65cho?a=x%20y+z&b=2", {{"X-Thing", "value"}}, "hello", "text/plain");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j["path"], "/t/echo");
  EXPECT_EQ(j["a"], "x y z");
  EXPECT_EQ(j["thing"], "value");
  EXPECT_EQ(j["body"], "hello");
  EXPECT_EQ(j["size"], 5);
  EXPECT_EQ(j["from"], "127.0.0.1");
  EXPECT_FALSE(fs::exists(dir.Path() / "tmp" / "left-over.part"));  // cleared at start
}

TEST_F(ServerHttpsApi, MemoryBodiesAreBoundedAndCheckHeadMayMoveTheBound) {
  const struct {
    const char* name;
    std::string token;
    size_t bytes;
    // A chunked body announces no length, so the server can find it too large only while reading.
    // The others are sent with their length in the head.
    bool chunked;
    int status;
  } cases[] = {
      {"at the cap", "", MemoryCap, false, 200},
      {"one over", "", MemoryCap + 1, false, 413},
      {"chunked over", "", MemoryCap + 1, true, 413},
      {"raised cap", "big", MemoryCap + 1, false, 200},
      {"over the raised cap", "big", 2 * MemoryCap + 1, true, 413},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    httplib::Headers headers;
    if (!k.token.empty()) headers.emplace("Authorization", "Bearer " + k.token);
    const std::string body(k.bytes, 'b');
    // The provider is called again with the offset reached so far and hands over at most 100 bytes
    // a time. For 1001 bytes that is ten full pieces and one of a single byte, after which done()
    // ends the body.
    auto res = k.chunked ? client->Post("/t/echo", headers,
                                        [&](size_t offset, httplib::DataSink& sink) {
                                          if (offset < body.size())
                                            sink.write(body.data() + offset, std::min<size_t>(100, body.size() - offset));
                                          else sink.done();
                                          return true;
                                        },
                                        "text/plain")
                         : client->Post("/t/echo", headers, body, "text/plain");
    // A refusal must still reach the client as a response, even when it comes during the upload.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["size"], k.bytes);
    }
  }
}

TEST_F(ServerHttpsApi, CheckHeadRefusesBeforeAnyBodyByteIsRead) {
  // Each announces a body it never sends: the answer can only come from the head.
  const struct {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      {"refused by the check", "Authorization: Bearer no\r\nContent-Length: 500\r\n", 401},
      {"a length over the cap", "Content-Length: 5000000\r\n", 413},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawTlsClient c(server->port);
    ASSERT_TRUE(c.Handshake());
    // Each entry in fields ends its own last line, so the extra line break here closes the head.
    // Nothing is sent after it.
    c.Send("POST /t/echo HTTP/1.1\r\nHost: localhost\r\n" + k.fields + "\r\n");
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_TRUE(c.ClosedWithin(RawTlsClient::Guard));  // the unread body leaves the stream out of step
  }
}

TEST_F(ServerHttpsApi, FileBodiesAreStreamedToTheTemporaryFolderAndRemovedAfter) {
  auto res = client->Put("/t/file", Pattern(UploadBytes), "application/octet-stream");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // The values were written on a worker thread, so they are read under the same lock.
  std::scoped_lock lock(mutex);
  EXPECT_TRUE(body_matches);
  EXPECT_EQ(body_size, UploadBytes);
  EXPECT_EQ(body_file.parent_path(), dir.Path() / "tmp");
  EXPECT_FALSE(fs::exists(body_file));
}

TEST_F(ServerHttpsApi, FileAnswersAreServedLikeTrailFiles) {
  auto whole = client->Get("/t/answer");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("X-Extra"), "1");
  EXPECT_TRUE(whole->body == Pattern(1000));
  auto part = client->Get("/t/answer", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 10-19/1000");
  // Both ends of a range are inclusive, so 10-19 is ten bytes starting at offset 10.
  EXPECT_EQ(part->body, Pattern(1000).substr(10, 10));
  // The last byte of the 1000 is at position 999, so a range starting at 1000 has nothing to give.
  auto past = client->Get("/t/answer", {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
}

TEST_F(ServerHttpsApi, UnknownPathsWrongMethodsAndFailingHandlers) {
  auto missing = client->Get("/t/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto wrong = client->Delete("/t/echo");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  // The methods appear in the order in which their routes were added.
  EXPECT_EQ(wrong->get_header_value("Allow"), "POST, GET");
  auto thrown = client->Get("/t/throws");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  // The client may learn that the handler failed but not why. The exception text goes to the log
  // alone.
  EXPECT_EQ(thrown->body.find("SECRET-DETAIL"), std::string::npos);
  EXPECT_TRUE(server->log.WaitFor("SECRET-DETAIL"));  // ours to read, not the client's
}

TEST_F(ServerHttpsApi, AHandlerThatTakesLongHoldsUpNoDownload) {
  // A client of its own, because the fixture's client has to download while this request is still
  // waiting.
  auto slow_client = server->Client();
  auto slow = std::async(std::launch::async, [&] { return slow_client->Get("/t/slow"); });
  // Without this wait the download could be over before the slow handler even ran, and the test
  // would prove nothing.
  entered.get_future().wait();  // the handler runs, and waits for us
  auto video = client->Get("/trails/t/video.mp4");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of content.
  EXPECT_TRUE(video->body == Pattern(1 << 20));
  // A wait of zero seconds only polls. It shows that the slow request was still open when the
  // whole video had arrived.
  EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release.set_value();
  auto done = slow.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  release = std::promise<void>();  // TearDown's
}

// Hashing handlers that never end until released: they hold every hashing worker, and the rest of
// the API must still answer on its single worker; past the queue's bounds, refusals come at once.
TEST(ServerHttpsHashing, HashingRoutesQueueApartAndAreRefusedPastTheirBounds) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningServer server(dir.Path(), ServerOptions{.tune = [&](HttpsConfig& c) {
    // One ordinary worker means that a hashing request running on it would block /t/quick. The two
    // queue bounds count requests already running as well as waiting ones, which is why three held
    // handlers fill a queue of three.
    c.threads = 1;
    c.hash_threads = 3;
    c.hash_queue = 3;
    c.hash_queue_per_address = 2;
    c.routes = [&](const ApiContext&) {
      std::vector<HttpRoute> routes;
      HttpRoute hash{"POST", "/t/hash", BodyMode::Memory, 1000, {}, [&](const HttpRequest&, HttpResponse& res) {
                       {
                         std::scoped_lock lock(mutex);
                         ++entered;
                       }
                       changed.notify_all();
                       released.wait();
                       res.Json(200, {{"hashed", true}});
                     }};
      // This flag sends the route to the hashing workers and puts it under the queue bounds.
      hash.hashes = true;
      routes.push_back(std::move(hash));
      routes.push_back({"GET", "/t/quick", BodyMode::Memory, 0, {}, [](const HttpRequest&, HttpResponse& res) {
                          res.Json(200, {{"quick", true}});
                        }});
      return routes;
    };
  }});
  ASSERT_TRUE(server.ok) << server.log.All();
  using Answer = std::optional<RawTlsClient::Response>;
  // A future from std::async waits for its thread when destroyed. Locals go in reverse order, so
  // the releaser has to be declared after these and after the server, or an early return would
  // wait on handlers that nobody releases.
  std::future<Answer> a, b, d;
  // Whatever fails, the handlers end before the clients waiting on them and the server go.
  struct Releaser {
    std::promise<void>& promise;
    bool done = false;
    void Now() {
      // The exchange makes a second call harmless. The test calls Now() itself and the destructor
      // calls it again, while setting a promise twice would throw.
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Releaser() { Now(); }
  } releaser{release};
  // Connects from a chosen loopback address, so that the per-address bound sees different clients
  // on one machine. A failed handshake or send gives an empty answer, which the caller has to
  // check.
  struct Client {
    Client(uint16_t port, const std::string& source) : tls(port, source) { ok = tls.Handshake(); }
    Answer Send(const std::string& method, const std::string& path) {
      std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
      if (method == "POST") request += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      else request += "\r\n";
      if (!ok || !tls.Send(request)) return std::nullopt;
      return tls.Read();
    }
    RawTlsClient tls;
    bool ok = false;
  };
  auto wait_entered = [&](int n) {
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so a handler that entered earlier is not missed. The
    // result is false if the time runs out first.
    return changed.wait_for(lock, HttpsGuard, [&] { return entered >= n; });
  };
  auto hold = [&](const std::string& source) {
    // Port and source are captured by value because the thread goes on after this lambda has
    // returned.
    return std::async(std::launch::async, [port = server.port, source] {
      Client c(port, source);
      return c.Send("POST", "/t/hash");
    });
  };
  a = hold("127.0.0.1");
  b = hold("127.0.0.1");
  ASSERT_TRUE(wait_entered(2));

  struct Refusal {
    const char* what;
    const char* source;
    int status;
  };
  // One connection from an address that never hashes, opened in advance and used again in every
  // check.
  Client quick(server.port, "127.0.0.3");
  auto check = [&](const Refusal& r) {
    SCOPED_TRACE(r.what);
    Client c(server.port, r.source);
    auto answer = c.Send("POST", "/t/hash");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status);
    // Searching with the line breaks on both sides matches the complete header line, not a longer
    // value that starts the same way.
    EXPECT_NE(answer->head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer->head;
    // With exceptions turned off, a body that is not JSON parses to a discarded value and fails
    // the comparison instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(answer->body, nullptr, false), nlohmann::json({{"error", "busy"}}));
    auto other = quick.Send("GET", "/t/quick");  // the API's one worker is free all along
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
  };
  // The two held requests use up this address's share of two, but only two of the three places in
  // total, so the status must be 429 and not 503.
  check({"an address past its share", "127.0.0.1", 429});
  d = hold("127.0.0.2");
  ASSERT_TRUE(wait_entered(3));
  // This address holds one request of its allowed two, so only the total of three can refuse it.
  // The next address holds none and is refused for the same reason.
  check({"the queue full", "127.0.0.2", 503});
  check({"the queue full, for a new address too", "127.0.0.4", 503});

  // Must come before the get() calls below, which would otherwise wait for handlers that are still
  // held.
  releaser.Now();
  for (auto* held : {&a, &b, &d}) {
    auto answer = held->get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // The places are given back: the same address hashes again.
  auto again = hold("127.0.0.1").get();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace cadro::server::testing
