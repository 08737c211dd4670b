// The cadro-server executable's HTTPS modes: alone, combined with the communication server, and
// its command line.

#include "ServerHttpsSupport.h"
#include "ServerSpawn.h"
#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

// Runs the cadro-server executable as a child process and judges it from outside, by its log, its
// answers and its exit code. Spawn starts it, ReadPort picks the chosen port out of the log, a
// client talks to that port, and SIGTERM followed by Wait yields the exit code. The port has to be
// read before ChannelsAnswer is called, because the certificate it loads from the fresh data
// folder is made by the starting server.
bool ChannelsAnswer(int port, const fs::path& data) {
  httplib::SSLClient c("localhost", port);
  c.set_ca_cert_path((data / "tls" / "cert.pem").c_str());
  c.enable_server_certificate_verification(true);
  c.set_read_timeout(HttpsGuard);
  auto res = c.Get("/api/channels/list.php");
  return res && res->status == 200;
}

TEST(ServerHttpsMain, HttpsServesUntilSigterm) {
  TempDir dir;
  auto child = Spawn({"https", "--port", "0", "--bind", "127.0.0.1", "--data", dir.Path().string(), "--quiet"});
  if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
  std::string log;
  int port = ReadPort(*child, "https", log);
  // Does not return on failure, so the child still gets its signal and is waited for.
  EXPECT_GT(port, 0) << log;
  if (port > 0) {
    EXPECT_TRUE(ChannelsAnswer(port, dir.Path()));
  }
  kill(child->pid, SIGTERM);
  ReadLogUntil(*child, "https: stopped", log);
  EXPECT_EQ(Wait(*child), 0) << log;
}

TEST(ServerHttpsMain, PlainDataRunsBothServersUntilSigterm) {
  TempDir dir;
  auto child = Spawn({"--data", dir.Path().string(), "--https-port", "0", "--comm-port", "0", "--bind", "127.0.0.1"});
  if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
  std::string log;
  // Port 0 lets the system choose, so the real numbers are known only from the log.
  int https_port = ReadPort(*child, "https", log);
  int comm_port = ReadPort(*child, "comm", log);
  int udp_port = ReadPort(*child, "udp", log);
  ASSERT_GT(https_port, 0) << log;
  ASSERT_GT(comm_port, 0) << log;
  ASSERT_GT(udp_port, 0) << log;
  EXPECT_TRUE(ChannelsAnswer(https_port, dir.Path()));
  ExpectChannelReply(static_cast<uint16_t>(comm_port), static_cast<uint16_t>(udp_port));
  kill(child->pid, SIGTERM);
  EXPECT_EQ(Wait(*child), 0);
}

TEST(ServerHttpsMain, BadCommandLinesAreRefused) {
  TempDir dir;
  const std::string d = dir.Path().string();
  // 65536 is one past the largest port number.
  const std::vector<std::string> cases[] = {
      {"https"},  // no data folder
      {"https", "--data"},
      {"https", "--data", d, "--port", "x"},
      {"https", "--data", d, "--port", "65536"},
      {"https", "--data", d, "--colour", "red"},
      {"--data"},
      {"--https-port", "0"},  // no data folder
      {"--data", d, "--port", "1"},  // the combined mode names its ports
      {"demo-data"},
      {"demo-data", d, "--short-seconds", "-1"},
      {"demo-data", d, "--long-seconds", "many"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "" : args.back());
    auto child = Spawn(args);
    if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
    // 2 marks a refused command line, as opposed to the 0 of --help and of a clean stop.
    EXPECT_EQ(Wait(*child), 2);
  }
  EXPECT_FALSE(fs::exists(dir.Path() / "trails"));  // refused before doing anything
  auto help = Spawn({"--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(Wait(*help), 0);
}

}  // namespace
}  // namespace cadro::server::testing
