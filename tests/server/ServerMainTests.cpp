// The cadro-server executable: "comm" serves in the foreground and ends cleanly on SIGTERM.

#include "ServerSpawn.h"
#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

// Reads the child's log until the listening line and returns the TCP port in it.
int ListeningPort(const Child& c) {
  std::string log;
  if (ReadLogUntil(c, ", UDP ", log, Guard)) return PortAfter(log, "listening on TCP ", ',');
  ADD_FAILURE() << "no listening line in:\n" << log;
  return -1;
}

TEST(ServerMain, CommServesUntilSigterm) {
  auto child = Spawn({"comm", "--port", "0", "--bind", "127.0.0.1"});
  if (!child) GTEST_SKIP() << "cadro-server not built beside the tests";
  int port = ListeningPort(*child);
  if (port > 0) ExpectChannelReply(static_cast<uint16_t>(port));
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
