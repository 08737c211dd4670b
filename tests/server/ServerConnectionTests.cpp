// The HTTPS server's connections under pressure: who a full server lets in, how addresses are
// grouped for the per-address limits, bodies it cannot frame, what a trickling body costs, and
// the modes of what it keeps on disk.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "RawTlsClient.h"
#include "ServerHttpsSupport.h"
#include "ServerSpawn.h"
#include "server/Accounts.h"
#include "server/DemoData.h"
#include "server/Store.h"

namespace cadro::server::testing {
namespace {

const std::string ChannelsRequest = "GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\n\r\n";

class ServerConnections : public ::testing::Test {
 protected:
  void Start(std::function<void(HttpsConfig&)> tune) {
    server = std::make_unique<RunningServer>(dir.Path(), ServerOptions{.tune = std::move(tune)});
    ASSERT_TRUE(server->ok) << server->log.All();
  }

  // A request on a new connection from `source`: its status, or a negative step that failed.
  int HonestStatus(const std::string& source = "127.0.0.2") {
    RawTlsClient c(server->port, source);
    if (!c.Handshake()) return -1;
    if (!c.Send(ChannelsRequest)) return -2;
    auto res = c.Read();
    return res ? res->status : -3;
  }

  TempDir dir;
  std::unique_ptr<RunningServer> server;
};

TEST_F(ServerConnections, AFullServerClosesTheOldestConnectionsThatSentNoRequest) {
  const struct {
    const char* name;
    bool handshake;
  } cases[] = {{"TCP only", false}, {"TLS without a request", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Long deadlines: only the cap can make room.
    Start([](HttpsConfig& c) {
      c.max_connections = 6;
      c.head_timeout = c.busy_head_timeout = std::chrono::minutes(5);
    });
    std::vector<std::unique_ptr<RawTlsClient>> idle;
    for (int i = 0; i < 6; ++i) {
      idle.push_back(std::make_unique<RawTlsClient>(server->port, "127.0.0.3"));
      ASSERT_TRUE(k.handshake ? idle.back()->Handshake() : idle.back()->connected);
    }
    // The kernel hands connections over in order, so all six are in before each rider; the
    // first rider stays, so the server is full again for the second.
    RawTlsClient rider(server->port, "127.0.0.2");
    ASSERT_TRUE(rider.Handshake());
    ASSERT_TRUE(rider.Send(ChannelsRequest));
    auto res = rider.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(idle[0]->ClosedWithin(RawTlsClient::Guard));
    EXPECT_EQ(HonestStatus(), 200);
    EXPECT_TRUE(idle[1]->ClosedWithin(RawTlsClient::Guard));
    for (size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->StillOpen()) << i;
    EXPECT_TRUE(server->log.WaitFor("server full: closed a connection from 127.0.0.3 that sent no request"));
    server.reset();
  }
}

TEST_F(ServerConnections, ConnectionsThatSentARequestAreNeverClosedForRoom) {
  Start([](HttpsConfig& c) { c.max_connections = 4; });
  std::vector<std::unique_ptr<RawTlsClient>> riders;
  for (int i = 0; i < 4; ++i) {
    riders.push_back(std::make_unique<RawTlsClient>(server->port, "127.0.0.3"));
    ASSERT_TRUE(riders.back()->Handshake());
    ASSERT_TRUE(riders.back()->Send(ChannelsRequest));
    auto res = riders.back()->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_LT(HonestStatus(), 0) << "refused: nobody to close";
  for (auto& r : riders) {
    ASSERT_TRUE(r->Send(ChannelsRequest));
    auto res = r->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(ServerConnections, AServerHalfFullGivesNewConnectionsAShortHandshakeDeadline) {
  Start([](HttpsConfig& c) {
    c.max_connections = 8;
    c.head_timeout = std::chrono::minutes(5);
    c.busy_head_timeout = std::chrono::milliseconds(300);
  });
  std::vector<std::unique_ptr<RawTlsClient>> early, late;
  for (int i = 0; i < 3; ++i) {
    early.push_back(std::make_unique<RawTlsClient>(server->port));
    ASSERT_TRUE(early.back()->Handshake());
  }
  for (int i = 0; i < 2; ++i) {
    late.push_back(std::make_unique<RawTlsClient>(server->port));
    ASSERT_TRUE(late.back()->Handshake());
  }
  for (auto& c : late) EXPECT_TRUE(c->ClosedWithin(RawTlsClient::Guard));
  for (auto& c : early) EXPECT_TRUE(c->StillOpen());
  EXPECT_EQ(HonestStatus(), 200);
}

TEST(ServerAddressKey, IPv6CountsByItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(AddressKey(k.address), k.key) << k.address;
}

TEST(ServerAddressKey, TheLoginLockOutCountsAnIPv6HostByItsSlash64) {
  TempDir dir;
  Store store;
  ASSERT_EQ(store.Open(dir.Path() / "server.db"), "");
  auto accounts = std::make_shared<Accounts>(store, [] { return int64_t{1700000000}; });
  ASSERT_EQ(accounts->Create("bob@example.org", "Bob", "bobs password").status, Accounts::CreateStatus::Created);
  ApiContext context{store, dir.Path(), [](const std::string&) {}};
  auto routes = AccountRoutes(accounts, context);
  auto login =
      std::find_if(routes.begin(), routes.end(), [](const HttpRoute& r) { return r.path == "/api/auth/login.php"; });
  ASSERT_NE(login, routes.end());
  auto call = [&](const std::string& email, const std::string& password, const std::string& address) {
    HttpRequest request;
    request.method = "POST";
    request.path = login->path;
    request.headers = {{"content-type", "application/json"}};
    request.body = nlohmann::json{{"email", email}, {"password", password}}.dump();
    request.body_size = request.body.size();
    request.remote_address = address;
    HttpResponse response;
    login->handle(request, response);
    return response.status;
  };
  // Every failure from another interface id of one /64, each for another email.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(call("nobody" + std::to_string(i) + "@example.org", "guess", "2001:db8:1:2::" + std::to_string(i + 1)),
              401);
  EXPECT_EQ(call("bob@example.org", "bobs password", "2001:db8:1:2::ff"), 429);
  EXPECT_EQ(call("bob@example.org", "bobs password", "2001:db8:1:3::1"), 200);
}

TEST_F(ServerConnections, ATransferEncodingThatDoesNotEndInChunkedIs400AndCloses) {
  Start({});
  // What follows the head would be taken for a second request if the body were read as empty.
  const std::string smuggled = "GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const struct {
    const char* coding;
    int status;
  } cases[] = {
      {"gzip", 400},
      {"chunked, identity", 400},
      {"identity", 400},
      {"gzip, chunked", 200},
      {"chunked", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.coding);
    RawTlsClient c(server->port);
    ASSERT_TRUE(c.Handshake());
    const bool chunked = k.status == 200;
    ASSERT_TRUE(c.Send("GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " +
                       std::string(k.coding) + "\r\n\r\n" + (chunked ? "0\r\n\r\n" : smuggled)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (k.status == 400) {
      EXPECT_NE(res->head.find("Connection: close"), std::string::npos);
      EXPECT_FALSE(c.Read()) << "no second answer";
    }
  }
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

TEST(ServerBodyMemory, ATricklingBodyCostsTheServerLittle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own bookkeeping swamps the figure";
#endif
  TempDir dir;
  auto child = Spawn({"https", "--data", dir.Path().string(), "--port", "0", "--quiet"});
  ASSERT_TRUE(child);
  std::string log;
  const int port = ReadPort(*child, "https", log);
  ASSERT_GT(port, 0) << log;
  // Each connection first answers a request, so what it costs without a body is in the first
  // figure; then every one starts a login body and sends one byte of it.
  constexpr int Bodies = 256;
  std::vector<std::unique_ptr<RawTlsClient>> clients;
  for (int i = 0; i < Bodies; ++i) {
    const std::string source = "127.0.2." + std::to_string(i / 16 + 1);  // within the per-address cap
    clients.push_back(std::make_unique<RawTlsClient>(static_cast<uint16_t>(port), source));
    ASSERT_TRUE(clients.back()->Handshake()) << i;
    ASSERT_TRUE(clients.back()->Send(ChannelsRequest));
    ASSERT_TRUE(clients.back()->Read());
  }
  const long without_bodies = RssKiB(child->pid);
  for (auto& c : clients)
    ASSERT_TRUE(c->Send("POST /api/auth/login.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: 10000\r\n\r\n{"));
  // The server has read every byte above before it answers a connection that came after them.
  RawTlsClient last(static_cast<uint16_t>(port), "127.0.3.1");
  ASSERT_TRUE(last.Handshake());
  ASSERT_TRUE(last.Send(ChannelsRequest));
  ASSERT_TRUE(last.Read());
  const long with_bodies = RssKiB(child->pid);
  kill(child->pid, SIGTERM);
  EXPECT_EQ(Wait(*child), 0);
  ASSERT_GT(without_bodies, 0);
  const double per_body = double(with_bodies - without_bodies) / Bodies;
  RecordProperty("kib_per_body", std::to_string(per_body));
  EXPECT_LT(per_body, 32) << "KiB per trickling body";
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Runs `f` under umask 0, as a careless service manager may start the server.
template <typename F>
void WithOpenUmask(F f) {
  const mode_t old = ::umask(0);
  f();
  ::umask(old);
}

TEST(ServerFileModes, TheDataFolderAndDatabaseAreTheServersAloneWhateverTheUmask) {
  const struct {
    const char* name;
    bool existing;  // a folder and database an older server or the admin left open
  } cases[] = {{"new", false}, {"existing", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path data = dir.Path() / "data";
    WithOpenUmask([&] {
      if (k.existing) {
        fs::create_directories(data);
        fs::permissions(data, fs::perms::all);
        Store s;
        ASSERT_EQ(s.Open(data / "server.db"), "");
        s.Close();
        fs::permissions(data / "server.db", fs::perms::all);
        // As a server that was killed leaves them (empty ones are valid).
        for (const char* name : {"server.db-wal", "server.db-shm"}) {
          std::ofstream(data / name).flush();
          fs::permissions(data / name, fs::perms::all);
        }
      }
      RunningServer server(data);
      ASSERT_TRUE(server.ok) << server.log.All();
      ASSERT_TRUE(server.Client()->Get("/api/channels/list.php"));  // a count written: the -wal exists
      EXPECT_EQ(ModeOf(data), 0700u);
      for (const char* name : {"server.db", "server.db-wal", "server.db-shm"})
        EXPECT_EQ(ModeOf(data / name), 0600u) << name;
      for (const char* name : {"tmp", "tls"}) EXPECT_EQ(ModeOf(data / name) & 077, 0u) << name;
    });
  }
}

TEST(ServerFileModes, DemoDataIsTheServersAloneWhateverTheUmask) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const fs::path data = dir.Path() / "data";
  DemoOptions o;
  o.short_seconds = 0.4;
  o.long_seconds = 1;
  o.fps = 10;
  o.hd = o.long_hd = {64, 36};
  o.fhd = o.long_fhd = {96, 54};
  LogLines log;
  WithOpenUmask([&] { ASSERT_TRUE(MakeDemoData(data, o, log.Sink())) << log.All(); });
  EXPECT_EQ(ModeOf(data), 0700u);
  size_t tracks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    EXPECT_EQ(ModeOf(entry.path()) & 077, 0u) << entry.path();
    tracks += entry.path().extension() == ".mp3";
  }
  EXPECT_EQ(tracks, 2u);
}

}  // namespace
}  // namespace cadro::server::testing
