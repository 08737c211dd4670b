// The accounts and the sign-up page as clients meet them: over TLS from the in-process server,
// with plain requests and with a real headless browser filling in the form.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "HeadlessChromium.h"
#include "ServerHttpsSupport.h"

namespace cadro::server::testing {
namespace {

using Json = nlohmann::json;

// Runs against one server started in SetUp, before each test body, and the requests go out through
// the fixture's `client`. Sign-up, login and the token check are thus exercised with TLS, headers
// and form encoding in place.
class ServerAccountsHttps : public HttpsServerTest {
 protected:
  void SetUp() override { StartServer(); }

  // The Result is empty when no answer came at all, so callers assert it before they read the
  // status.
  httplib::Result Login(const std::string& email, const std::string& password) {
    return client->Post("/api/auth/login.php", Json{{"email", email}, {"password", password}}.dump(), "application/json");
  }
  httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
};

TEST_F(ServerAccountsHttps, SignUpLogInCheckAndLogOutOverTls) {
  auto page = client->Get("/trails/user_register.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy"), "");

  // The body is already form-encoded: %40 stands for @ and + for a space. The password kept is
  // therefore "pedal power", which the JSON login below sends unencoded.
  auto made = PostSignUp(*client, "email=dora%40example.org&name=Dora&password=pedal+power&password2=pedal+power");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201) << made->body;

  auto login = Login("dora@example.org", "pedal power");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  // A missing token becomes an empty string instead of an exception, and the request to me.php
  // then shows the failure.
  const std::string token = Json::parse(login->body).value("token", "");

  auto me = client->Get("/api/auth/me.php", Bearer(token));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(Json::parse(me->body)["user"]["email"], "dora@example.org");

  auto out = client->Post("/api/auth/logout.php", Bearer(token), "", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  // The same token once more: logging out has to end it on the server, not just answer 200.
  auto after = client->Get("/api/auth/me.php", Bearer(token));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(Json::parse(after->body), (Json{{"error", "invalid_token"}}));

  // The path exists but takes another method, hence 405 and not 404.
  auto wrongMethod = client->Get("/api/auth/login.php");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
}

TEST_F(ServerAccountsHttps, TheSixthWrongPasswordIsToldWhenToComeBack) {
  // No account exists for this email, yet its failures count towards the lock.
  for (int i = 0; i < 5; ++i) {
    auto r = Login("eve@example.org", "guess");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  auto locked = Login("eve@example.org", "guess");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  const auto body = Json::parse(locked->body);
  EXPECT_EQ(body["error"], "too_many_attempts");
  // The wait runs until the first failure is 900 s old, so 900 less the seconds since then. The
  // range 891 to 900 leaves the six logins up to nine seconds.
  EXPECT_GT(body["retry_after"].get<int>(), 890);
  EXPECT_LE(body["retry_after"].get<int>(), 900);
  EXPECT_EQ(locked->get_header_value("Retry-After"), std::to_string(body["retry_after"].get<int>()));
}

TEST_F(ServerAccountsHttps, TheSignUpFormWorksInAHeadlessBrowser) {
  if (!HeadlessChromium::Available()) GTEST_SKIP() << HeadlessChromium::Binary << " is not installed";
  const std::string url = "https://localhost:" + std::to_string(server->port) + "/trails/user_register.html";
  struct Outcome {
    std::string html;
    bool ok = false;
  };
  // Each call starts its own browser with a fresh profile and ends it on return. ADD_FAILURE is
  // used because ASSERT macros need a function returning void; callers stop on `ok` instead.
  auto fill = [&](const std::string& email) {
    Outcome o;
    HeadlessChromium browser;
    if (!browser.Started() || !browser.Open(url)) {
      ADD_FAILURE() << "chromium did not open the page\n" << browser.errors << browser.Log();
      return o;
    }
    // The chain stops at the first step that fails. Order matters at the end: Enter goes to the
    // field focused last, password2, and submits its form.
    o.ok = browser.Type("email", email) && browser.Type("name", "Fränzi <3") &&
           browser.Type("password", "über 8 chars") && browser.Type("password2", "über 8 chars") &&
           browser.PressEnterAndWait();
    o.html = browser.Html();
    if (!o.ok) ADD_FAILURE() << "chromium did not submit the form\n" << browser.errors << browser.Log();
    return o;
  };

  Outcome made = fill("franzi@example.org");
  ASSERT_TRUE(made.ok);
  EXPECT_NE(made.html.find("Account created"), std::string::npos) << made.html;
  // Html() serialises the DOM, where a < inside text reads &lt;. Finding it shows that the name
  // arrived as text and did not open a tag.
  EXPECT_NE(made.html.find("Welcome, Fränzi &lt;3!"), std::string::npos) << made.html;

  auto login = Login("franzi@example.org", "über 8 chars");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(Json::parse(login->body)["user"]["name"], "Fränzi <3");

  // Differs from the first email in case alone, so it must hit the same account, while the page
  // repeats it as typed.
  Outcome taken = fill("Franzi@Example.org");
  ASSERT_TRUE(taken.ok);
  EXPECT_NE(taken.html.find("There is already an account for Franzi@Example.org"), std::string::npos) << taken.html;
}

}  // namespace
}  // namespace cadro::server::testing
