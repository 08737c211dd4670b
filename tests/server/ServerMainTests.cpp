// The cadro-server executable: "comm" serves in the foreground and ends cleanly on SIGTERM.

#include "ServerSpawn.h"
#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

namespace fs = std::filesystem;

// Reads the child's log until the listening line and returns the TCP port in it.
int ListeningPort(const Child& c) {
  std::string log;
  const std::string line = "listening on TCP ";
  auto until = std::chrono::steady_clock::now() + Guard;
  while (std::chrono::steady_clock::now() < until) {
    size_t at = log.find(line);
    size_t colon = at == std::string::npos ? at : log.find(':', at + line.size());
    if (colon != std::string::npos && log.find(',', colon) != std::string::npos)
      return std::atoi(log.c_str() + colon + 1);
    if (!Readable(c.err, 100ms)) continue;
    char buf[512];
    ssize_t n = read(c.err, buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  ADD_FAILURE() << "no listening line in:\n" << log;
  return -1;
}

TEST(ServerMain, CommServesUntilSigterm) {
  auto child = Spawn({"comm", "--port", "0", "--bind", "127.0.0.1"});
  if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
  int port = ListeningPort(*child);
  if (port > 0) {
    TcpClient c(static_cast<uint16_t>(port));
    c.Send("create_udp_channel", "");
    c.Expect("create_udp_channel");
  }
  kill(child->pid, SIGTERM);
  EXPECT_EQ(Wait(*child), 0);
}

TEST(ServerMain, BadCommandLinesAreRefused) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"nonsense"}, {"comm", "--port", "70000"},
                                        {"comm", "--port"}, {"comm", "--colour", "red"}}) {
    auto child = Spawn(args);
    if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
    EXPECT_EQ(Wait(*child), 2);
  }
}

}  // namespace
}  // namespace cadro::server::testing
