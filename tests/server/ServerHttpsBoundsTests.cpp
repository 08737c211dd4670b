// The HTTPS server's bounds against hostile clients: slow heads and handshakes, header floods and
// connection floods from one address, while honest clients are still served.

#include <atomic>
#include <future>

#include "RawTlsClient.h"
#include "ServerHttpsSupport.h"
#include "platform/testing/Wait.h"

namespace cadro::server::testing {
namespace {

// A client that drips bytes forever: one every `pace` until the server closes the connection.
// The pace only drives the attack; the test waits on the outcome, never on the clock.
class Dripper {
 public:
  Dripper(uint16_t port, bool handshake, std::string bytes, std::chrono::milliseconds pace)
      : client(port), bytes(std::move(bytes)) {
    ok = handshake ? client.Handshake() : client.connected;
    if (!ok) return;
    ended = std::async(std::launch::async, [this, handshake, pace] {
      for (size_t i = 0; !stop.load() && i < this->bytes.size(); ++i) {
        std::string_view one(&this->bytes[i], 1);
        if (!(handshake ? client.Send(one) : client.SendRaw(one))) return true;
        if (client.ClosedWithin(pace)) return true;
      }
      return client.ClosedWithin(RawTlsClient::Guard);
    });
  }
  ~Dripper() {
    stop = true;
    shutdown(client.fd, SHUT_RDWR);  // ends the drip thread's wait
    if (ended.valid()) ended.wait();
  }
  // Waits for the drip to end: true when the server closed the connection.
  bool Ended() { return ended.valid() && ended.get(); }
  bool StillOpen() { return client.StillOpen(); }

  RawTlsClient client;
  bool ok = false;

 private:
  std::string bytes;
  std::atomic<bool> stop{false};
  std::future<bool> ended;
};

// The first bytes of a TLS ClientHello record (handshake, TLS 1.0 record version, a length).
const std::string HelloStart = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, 'r');
const std::string HeadStart = "GET /trails/t/video.mp4 HTTP/1.1\r\nHost: localhost\r\n" + std::string(4000, 'x');

class ServerHttpsBounds : public ::testing::Test {
 protected:
  void Start(std::function<void(HttpsConfig&)> tune) {
    WriteFile(dir.Path() / "trails" / "t" / "video.mp4", Pattern(100000));
    server = std::make_unique<RunningServer>(dir.Path(), ServerOptions{.tune = std::move(tune)});
    ASSERT_TRUE(server->ok) << server->log.All();
  }

  // An honest request from another address than the attackers', on its own connection.
  int HonestStatus(const std::string& source = "127.0.0.2") {
    RawTlsClient c(server->port, source);
    if (!c.Handshake()) return -1;
    if (!c.Send("GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\n\r\n")) return -2;
    auto res = c.Read();
    return res ? res->status : -3;
  }

  TempDir dir;
  std::unique_ptr<RunningServer> server;
};

TEST_F(ServerHttpsBounds, SlowHeadsAndSlowHandshakesDoNotStopOtherClients) {
  // Long deadlines: the attackers are all still waiting while the honest client is served.
  Start([](HttpsConfig& c) {
    c.head_timeout = std::chrono::minutes(5);
    c.max_connections_per_address = 100;
  });
  std::vector<std::unique_ptr<Dripper>> attackers;
  for (int i = 0; i < 32; ++i)
    attackers.push_back(std::make_unique<Dripper>(server->port, true, HeadStart, std::chrono::milliseconds(200)));
  for (int i = 0; i < 32; ++i)
    attackers.push_back(std::make_unique<Dripper>(server->port, false, HelloStart, std::chrono::milliseconds(200)));
  for (auto& a : attackers) ASSERT_TRUE(a->ok);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HonestStatus(), 200);
  EXPECT_EQ(HonestStatus("127.0.0.1"), 200);
  RecordProperty("honest_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()));
  for (auto& a : attackers) EXPECT_TRUE(a->StillOpen());
}

TEST_F(ServerHttpsBounds, AHeadOrHandshakeThatDripsPastTheDeadlineIsClosed) {
  Start([](HttpsConfig& c) { c.head_timeout = std::chrono::milliseconds(500); });
  // Each byte comes well within any per-read timeout; only a deadline for the whole ends them.
  Dripper head(server->port, true, HeadStart, std::chrono::milliseconds(50));
  Dripper hello(server->port, false, HelloStart, std::chrono::milliseconds(50));
  ASSERT_TRUE(head.ok);
  ASSERT_TRUE(hello.ok);
  EXPECT_TRUE(head.Ended());
  EXPECT_TRUE(hello.Ended());
  EXPECT_EQ(HonestStatus(), 200);
}

TEST_F(ServerHttpsBounds, DownloadersThatStopReadingHoldUpNobodyAndAreDropped) {
  Start([](HttpsConfig& c) {
    c.io_timeout = std::chrono::milliseconds(300);
    c.max_connections_per_address = 100;
  });
  {
    // Far more than the socket buffers take, so the answer stalls; sparse, so it costs no disk.
    std::ofstream big(dir.Path() / "trails" / "t" / "big.bin", std::ios::binary);
    big.seekp((256 << 20) - 1);
    big.put('x');
  }
  std::vector<std::unique_ptr<RawTlsClient>> stalled;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<RawTlsClient>(server->port);
    int small = 4096;
    setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c->Handshake());
    ASSERT_TRUE(c->Send("GET /trails/t/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    stalled.push_back(std::move(c));
  }
  EXPECT_EQ(HonestStatus("127.0.0.1"), 200);
  // Each stalled answer ends once its writes make no progress for the timeout; reading would
  // unstall it, so the test only watches for the reset.
  for (auto& c : stalled) EXPECT_TRUE(c->ResetWithin(RawTlsClient::Guard));
}

TEST_F(ServerHttpsBounds, TooManyHeaderFieldsOrBytesAre431) {
  Start({});
  std::string many = "GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  std::string huge = "GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(MaxHeadBytes, 'b');
  const struct {
    const char* name;
    std::string head;
  } cases[] = {{"1000 fields", many + "\r\n"}, {"one huge field", huge + "\r\n\r\n"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawTlsClient c(server->port);
    ASSERT_TRUE(c.Handshake());
    c.Send(k.head);
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 431);
    EXPECT_TRUE(c.ClosedWithin(RawTlsClient::Guard));
  }
  // Just under both caps is an ordinary request.
  std::string fine = "GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\n";
  for (size_t i = 0; i + 2 < MaxHeaderFields; ++i) fine += "X-" + std::to_string(i) + ": v\r\n";
  RawTlsClient c(server->port);
  ASSERT_TRUE(c.Handshake());
  c.Send(fine + "\r\n");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServerHttpsBounds, AnEndlessHeaderFloodIsCutOffEarly) {
  Start({});
  RawTlsClient c(server->port);
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Send("GET /api/channels/list.php HTTP/1.1\r\nHost: localhost\r\n"));
  // Ten million short lines would be about 100 MB; the server must stop reading long before.
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "X: y\r\n";
    return s;
  }();
  size_t sent = 0;
  while (sent < (100u << 20) && c.Send(lines)) sent += lines.size();
  EXPECT_LT(sent, 32u << 20) << "the server kept reading the flood" << server->log.All();
  EXPECT_EQ(HonestStatus("127.0.0.1"), 200);
}

TEST_F(ServerHttpsBounds, ConnectionsAreCappedPerAddress) {
  Start([](HttpsConfig& c) { c.max_connections_per_address = 4; });
  std::vector<std::unique_ptr<RawTlsClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawTlsClient>(server->port));
    ASSERT_TRUE(held.back()->Handshake());
  }
  RawTlsClient over(server->port);
  EXPECT_FALSE(over.Handshake());
  EXPECT_EQ(HonestStatus("127.0.0.2"), 200);  // another address is not affected
  held.clear();
  // Closed ones free their places (the server notices the close in its own time).
  EXPECT_TRUE(::platform::testing::WaitUntil([&] { return HonestStatus("127.0.0.1") == 200; }, HttpsGuard,
                                             std::chrono::milliseconds(10)));
}

TEST_F(ServerHttpsBounds, IPv4ClientsOfADualStackListenerCountByTheirOwnAddress) {
  TempDir data;
  RunningServer dual(data.Path(), {.bind = "::", .tune = [](HttpsConfig& c) { c.max_connections_per_address = 2; }});
  if (!dual.ok) GTEST_SKIP() << "no IPv6 here";
  std::vector<std::unique_ptr<RawTlsClient>> v4;
  for (int i = 0; i < 2; ++i) {
    v4.push_back(std::make_unique<RawTlsClient>(dual.port));
    ASSERT_TRUE(v4.back()->Handshake());
  }
  RawTlsClient third(dual.port);
  EXPECT_FALSE(third.Handshake());
  RawTlsClient v6(dual.port, "::1", "::1");
  ASSERT_TRUE(v6.connected);
  EXPECT_TRUE(v6.Handshake());
  RawTlsClient other(dual.port, "127.0.0.2");
  EXPECT_TRUE(other.Handshake());
  EXPECT_TRUE(dual.log.WaitFor("127.0.0.1 refused: too many connections"));
}

}  // namespace
}  // namespace cadro::server::testing
