// The failure switches that the clients' error paths are tested with.

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <future>

#include "ServerHttpsSupport.h"

namespace cadro::server::testing {
namespace {

// Drives the HTTPS server's fault rules over real connections. A test posts a JSON rule to
// /_test/faults through Faults, requests the patterned files and compares status, headers and
// bytes with Pattern. The rule lives in the server and not in a connection, so it hits each
// matching request, from whichever local client, until it is used up or cleared; a test that also
// needs a normal answer gives the rule a path or a "times" count. The last test runs its own
// server on all addresses, because it needs a client that does not come from loopback.
constexpr size_t FaultVideoBytes = 1 << 20;
const std::string Video = "/trails/t/video.mp4";

// video.mp4 has 1048576 bytes, the total behind the range and length numbers in the tests.
// other.mp4 is there to show which requests a rule with a path leaves alone.
class ServerHttpsFaults : public HttpsServerTest {
 protected:
  void SetUp() override {
    WriteFile(dir.Path() / "trails" / "t" / "video.mp4", Pattern(FaultVideoBytes));
    WriteFile(dir.Path() / "trails" / "t" / "other.mp4", Pattern(1000));
    StartServer();
  }
};

TEST_F(ServerHttpsFaults, CutClosesTheConnectionAfterTheGivenBytesOnce) {
  ASSERT_EQ(server->Faults(R"({"cut_after": 300000, "times": 1})"), 204);
  std::string got;
  // The receiver gathers the body as it arrives, because a transfer that breaks off ends as an
  // error without a response to read it from.
  auto cut = client->Get(Video.c_str(), [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(cut);  // the announced length never arrives
  EXPECT_EQ(got.size(), 300000u);
  EXPECT_TRUE(got == Pattern(FaultVideoBytes).substr(0, 300000));
  // The rule was for one request: the resume is whole.
  auto resumed = client->Get(Video.c_str(), {{"Range", "bytes=300000-"}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 206);
  // 300000 bytes from the cut and 748576 from the resume make up the 1048576 of the file.
  EXPECT_TRUE(got + resumed->body == Pattern(FaultVideoBytes));
}

TEST_F(ServerHttpsFaults, CutAppliesWithinARangeToo) {
  ASSERT_EQ(server->Faults(R"({"cut_after": 10})"), 204);
  std::string got;
  auto cut = client->Get(Video.c_str(), {{"Range", "bytes=1000-"}}, [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(cut);
  // cut_after counts the body bytes sent, not offsets in the file: a range from 1000 cut after 10
  // yields bytes 1000 to 1009.
  EXPECT_EQ(got, Pattern(FaultVideoBytes).substr(1000, 10));
}

TEST_F(ServerHttpsFaults, StatusAnswersOnlyTheMatchingPath) {
  // The path given is only the beginning of video.mp4's and still matches it, while other.mp4 does
  // not match.
  ASSERT_EQ(server->Faults(R"({"status": 500, "path": "/trails/t/video"})"), 204);
  for (int i = 0; i < 2; ++i) {  // without "times" it stays until cleared
    auto res = client->Get(Video.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(res->body.empty());
  }
  auto head = client->Head(Video.c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 500);
  auto other = client->Get("/trails/t/other.mp4");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  auto clear = client->Delete("/_test/faults");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->status, 204);
  auto after = client->Get(Video.c_str());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerHttpsFaults, IgnoredRangeAnswersTheWholeFileWith200) {
  ASSERT_EQ(server->Faults(R"({"ignore_range": true})"), 204);
  auto res = client->Get(Video.c_str(), {{"Range", "bytes=5000-"}});
  ASSERT_TRUE(res);
  // The status is what tells a resuming client that this body starts at byte 0 and not at 5000;
  // appending it to a partial file would corrupt the file.
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Range"));
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(FaultVideoBytes));
  EXPECT_TRUE(res->body == Pattern(FaultVideoBytes));
}

TEST_F(ServerHttpsFaults, OmittedLengthSendsTheBodyWithoutContentLength) {
  ASSERT_EQ(server->Faults(R"({"omit_length": true})"), 204);
  auto head = client->Head(Video.c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->has_header("Content-Length"));
  auto get = client->Get(Video.c_str(), {{"Range", "bytes=100-"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 206);
  EXPECT_FALSE(get->has_header("Content-Length"));
  // With no length announced, this header still tells how much is due: bytes 100 to 1048575 are
  // 1048476 bytes.
  EXPECT_EQ(get->get_header_value("Content-Range"), "bytes 100-1048575/1048576");
  EXPECT_TRUE(get->body == Pattern(FaultVideoBytes).substr(100));
}

TEST_F(ServerHttpsFaults, OmittedContentRangeLeavesOnlyTheLength) {
  ASSERT_EQ(server->Faults(R"({"omit_content_range": true})"), 204);
  auto res = client->Get(Video.c_str(), {{"Range", "bytes=48576-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_FALSE(res->has_header("Content-Range"));
  // 1048576 - 48576 = 1000000, the length of the range and not of the file.
  EXPECT_EQ(res->get_header_value("Content-Length"), "1000000");
}

TEST_F(ServerHttpsFaults, DelayHoldsTheAnswerUntilStopped) {
  ASSERT_EQ(server->Faults(R"({"delay_ms": 60000, "path": "/trails/t/video", "times": 1})"), 204);
  // A client of its own, since the blocked request would otherwise hold up the one for other.mp4.
  auto slow = server->Client();
  // If an assertion below returns early, the future's destructor waits for the thread. pending is
  // declared after slow and so destroyed first, which keeps slow alive for as long as the thread
  // uses it.
  auto pending = std::async(std::launch::async, [&] { return slow->Get(Video.c_str()); });
  // Without this wait the delayed request might not have reached the server yet, and the checks
  // below would pass without any delay in progress.
  ASSERT_TRUE(server->log.WaitFor("test fault on GET " + Video));
  // Other requests go on meanwhile; the delayed one is still waiting.
  auto other = client->Get("/trails/t/other.mp4");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  // Stopping ends the wait instead of sitting it out; a stopping server sends no file.
  server->Stop();
  auto res = pending.get();
  EXPECT_TRUE(!res || res->body.size() < FaultVideoBytes);
}

TEST_F(ServerHttpsFaults, BadRulesAreRefusedAndChangeNothing) {
  ASSERT_EQ(server->Faults(R"({"status": 503})"), 204);
  // Covers a wrong top-level type, broken JSON, values out of range, wrong value types and a
  // misspelled key. Unknown keys have to be refused, because a typo would otherwise leave a test
  // running with no fault at all.
  const char* bad[] = {
      "[]",
      "not json",
      R"({"status": 700})",
      R"({"status": "500"})",
      R"({"cut_after": -1})",
      R"({"delay_ms": 600000})",
      R"({"omit_length": 1})",
      R"({"path": 3})",
      R"({"stauts": 500})",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    EXPECT_EQ(server->Faults(body), 400);
  }
  auto still = client->Get(Video.c_str());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 503);
  ASSERT_EQ(server->Faults("{}"), 204);  // the empty rule clears
  auto cleared = client->Get(Video.c_str());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
}

// An IPv4 address of this machine that is not loopback, if it has one.
std::string OtherAddress() {
  // An empty result covers both a failed getifaddrs and a machine with nothing but loopback; the
  // caller skips its test for either.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).substr(0, 4) != "127.") found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(ServerHttpsFaultsRemote, OtherAddressesCannotSetOrSufferFaults) {
  std::string address = OtherAddress();
  if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  TempDir dir;
  WriteFile(dir.Path() / "trails" / "t" / "video.mp4", Pattern(1000));
  RunningServer server(dir.Path(), {.test_faults = true, .bind = "0.0.0.0"});
  ASSERT_TRUE(server.ok);
  ASSERT_EQ(server.Faults(R"({"status": 500})"), 204);
  // The certificate names only localhost and 127.0.0.1; this client checks the chain alone.
  httplib::SSLClient remote(address, server.port);
  remote.enable_server_certificate_verification(false);
  remote.set_connection_timeout(HttpsGuard);
  remote.set_read_timeout(HttpsGuard);
  // An accepted "{}" or DELETE would clear the rule, and the final loopback request would then see
  // 200 instead of 500.
  auto set = remote.Post("/_test/faults", "{}", "application/json");
  ASSERT_TRUE(set) << httplib::to_string(set.error());
  EXPECT_EQ(set->status, 403);
  auto del = remote.Delete("/_test/faults");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 403);
  auto get = remote.Get("/trails/t/video.mp4");
  ASSERT_TRUE(get);
  // The rule has no path and so would match this file; the 200 comes from the client's address
  // alone.
  EXPECT_EQ(get->status, 200);
  auto local = server.Client()->Get("/trails/t/video.mp4");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 500);  // the rule set from loopback is still there
}

}  // namespace
}  // namespace cadro::server::testing
