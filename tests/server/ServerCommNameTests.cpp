// The names riders give the communication server: what other riders are shown of them.

#include "ServerTestClient.h"

namespace cadro::server::testing {
namespace {

class ServerCommNames : public ServerFixture {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(ServerCommNames, AHelloNameIsCleanedToTheDisplayNameRuleOrRefused) {
  struct Case {
    const char* what;
    std::string sent;
    std::optional<std::string> shown;  // nullopt: refused
  };
  const std::string astronaut = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x9a\x80";  // woman, ZWJ, rocket
  const Case cases[] = {
      {"plain", "Ann", "Ann"},
      {"control characters", "A\x01nn\x7f\n", "Ann"},
      {"a C1 control", "An\xc2\x85n", "Ann"},
      {"a bidi override", "Evil\xe2\x80\xaegnp.exe", "Evilgnp.exe"},
      {"an isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "x"},
      {"a line separator", "Ann\xe2\x80\xa8" "Forged", "AnnForged"},
      {"a byte-order mark", "\xef\xbb\xbf" "Ann", "Ann"},
      {"decomposed", "Cafe\xcc\x81", "Caf\xc3\xa9"},
      {"outer blanks", "  Ann  ", "Ann"},
      {"an emoji sequence", astronaut, astronaut},
      {"over the length cap", std::string(80, 'n'), std::string(64, 'n')},
      {"only zero-width characters", "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d", std::nullopt},
      {"only controls", "\x01\x02", std::nullopt},
      {"blank", "   ", std::nullopt},
  };
  Rider a = Connect();
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new user id each time, so every accepted name is a change the server announces.
    const std::string head = R"({"user_id":"u)" + std::to_string(++serial) + R"(","user_domain":"x","user_name":)";
    a.tcp->Send("update_user", head + json(c.sent).dump() + "}");
    auto m = a.tcp->Next();
    ASSERT_TRUE(m);
    if (!c.shown) {
      EXPECT_EQ(m->action, "error");
      continue;
    }
    ASSERT_EQ(m->action, "member_updated") << m->raw;
    EXPECT_EQ(m->body["member"]["user_name"], *c.shown);
  }
}

}  // namespace
}  // namespace cadro::server::testing
