// The cadro-server executable: "comm" serves in the foreground and ends cleanly on SIGTERM.

#include "ServerSpawn.h"
#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

// Spawns the executable in its comm mode, reads the two ports it chose from its log, expects a
// channel reply over them and an exit code of 0 after SIGTERM; bad command lines must exit with 2.
TEST(ServerMain, CommServesUntilSigterm) {
  auto child = Spawn({"comm", "--port", "0", "--bind", "127.0.0.1"});
  if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
  std::string log;
  const int port = ReadPort(*child, "comm", log, Guard);
  const int udp = ReadPort(*child, "udp", log, Guard);
  EXPECT_GT(port, 0) << log;
  EXPECT_GT(udp, 0) << log;
  if (port > 0 && udp > 0) ExpectChannelReply(static_cast<uint16_t>(port), static_cast<uint16_t>(udp));
  kill(child->pid, SIGTERM);
  EXPECT_EQ(Wait(*child), 0);
}

TEST(ServerMain, BadCommandLinesAreRefused) {
  // No arguments at all is a case too, and 70000 is above the largest port, 65535.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"nonsense"}, {"comm", "--port", "70000"},
                                        {"comm", "--port"}, {"comm", "--colour", "red"}}) {
    auto child = Spawn(args);
    if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
    EXPECT_EQ(Wait(*child), 2);
  }
}

}  // namespace
}  // namespace cadro::server::testing
