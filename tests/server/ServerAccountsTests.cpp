// The accounts and the sign-up page, their routes called directly with built requests on a
// database in a temporary folder and a clock the test moves.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServerHttpsSupport.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "server/Accounts.h"
#include "server/HttpApi.h"
#include "server/SignUp.h"
#include "server/Store.h"

namespace cadro::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Times in the tests are seconds counted from this moment; the server code reads them through
// `now`.
constexpr int64_t Start = 1'700'000'000;
constexpr int64_t Day = 24 * 3600;

// Builds a form body from plain values: " Cléo " becomes %20Cl%C3%A9o%20. Names are not encoded,
// so they must be plain letters and digits.
std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + '=';
    // The bytes are taken as unsigned: isalnum is undefined for negative values, and a negative
    // one would print as more than two hex digits.
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        body += static_cast<char>(c);
      } else {
        // Room for the percent sign, two digits and the closing NUL.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        body += hex;
      }
    }
  }
  return body;
}

// All rows of one column of a table, as text, for checks on what the database holds.
std::vector<std::string> Column(const fs::path& db, const std::string& sql) {
  // A second, read-only connection, so the checks see what is stored in the file and not what
  // Store reports. A query that cannot run gives an empty list, as does one without rows.
  sqlite3* handle = nullptr;
  std::vector<std::string> values;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        // SQLite returns a null pointer for a NULL column, which cannot be made into a string; it
        // becomes an empty one.
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        values.emplace_back(text ? text : "");
      }
    }
    // The statement goes before the connection, because sqlite3_close refuses while one is still
    // open. Finalizing a null statement does nothing, so a failed prepare may also pass here.
    sqlite3_finalize(s);
  }
  sqlite3_close(handle);
  return values;
}

// Puts the account and sign-up routes into one list and calls their handlers in the test's own
// thread, without a socket. Time stands still unless a test changes `now`. The folder is declared
// before the store and so is destroyed after it.
class ServerAccounts : public ::testing::Test {
 protected:
  ServerAccounts() {
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_EQ(store.Open(DbPath()), "");
    // The clock reads `now` at every call, so a change made by a test counts from the next request
    // on.
    accounts = std::make_shared<Accounts>(store, [this] { return now.load(); });
    ApiContext context{store, dir.Path(), [this](const std::string& line) {
                         // ParallelGuesses calls handlers from several threads at once, and
                         // push_back on a shared vector needs the lock.
                         std::lock_guard guard(log_lock);
                         log.push_back(line);
                       }};
    for (auto& r : AccountRoutes(accounts, context)) routes.push_back(std::move(r));
    for (auto& r : SignUpRoutes(accounts, context)) routes.push_back(std::move(r));
  }

  fs::path DbPath() const { return dir.Path() / "server.db"; }

  // Finds the route by exact method and path and runs its handler. The default address is shared
  // by the calls that name none, so their failed logins add up; tests that need separate counts
  // pass their own addresses.
  HttpResponse Call(const std::string& method, const std::string& path, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string address = "192.0.2.1") {
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.body = std::move(body);
    // Taken from request.body, since `body` has just been moved from.
    request.body_size = request.body.size();
    request.headers = std::move(headers);
    request.remote_address = std::move(address);
    HttpResponse response;
    for (const auto& route : routes) {
      if (route.method == method && route.path == path) {
        route.handle(request, response);
        return response;
      }
    }
    // A wrong path in a test is reported here, and the caller gets a response no handler has
    // touched.
    ADD_FAILURE() << "no route " << method << " " << path;
    return response;
  }

  HttpResponse Login(const std::string& email, const std::string& password, std::string address = "192.0.2.1") {
    Json body = {{"email", email},
                 {"password", password},
                 {"device", {{"name", "Pixel"}, {"platform", "android"}, {"app_version", "1.0"}}}};
    return Call("POST", "/api/auth/login.php", body.dump(), {{"content-type", "application/json"}},
                std::move(address));
  }
  HttpResponse Authorized(const std::string& method, const std::string& path, const std::string& token) {
    return Call(method, path, {}, {{"authorization", "Bearer " + token}});
  }
  // The form posted with the token of a page just fetched, as a browser sends it.
  HttpResponse SignUp(const std::string& form, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string address = "192.0.2.1") {
    // A new page is fetched for every post, so no token is used twice. The form text is passed on
    // unchanged, which lets a test post broken encoding.
    const std::string token = testing::FormTokenOf(Call("GET", "/trails/user_register.html").body);
    headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    return Call("POST", "/trails/user_register.html", form + "&form_token=" + token, std::move(headers),
                std::move(address));
  }
  // Text that is not JSON gives a discarded value instead of an exception. It equals nothing, so a
  // comparison with the expected JSON fails as a normal check.
  static Json Body(const HttpResponse& r) { return Json::parse(r.body, nullptr, false); }
  // Returns void because ASSERT needs it. The first account in a fresh database gets id 1, which
  // the login test relies on.
  void MakeAnn() {
    ASSERT_EQ(accounts->Create("ann@example.org", "Ann", "correct horse").status, Accounts::CreateStatus::Created);
  }

  platform::testing::TempFolder dir;
  Store store;
  // Atomic because handlers read it from the threads of the parallel test.
  std::atomic<int64_t> now{Start};
  std::shared_ptr<Accounts> accounts;
  std::vector<HttpRoute> routes;
  std::mutex log_lock;  // handlers log from the threads that call them
  std::vector<std::string> log;
};

TEST_F(ServerAccounts, ALoginAnswersATokenThatIsKeptOnlyAsItsHash) {
  MakeAnn();
  auto r = Login(" Ann@Example.org ", "correct horse");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = Body(r);
  const std::string token = body.value("token", "");
  EXPECT_EQ(token.size(), 64u) << "32 random bytes in hex";
  EXPECT_EQ(body["user"], (Json{{"id", 1}, {"name", "Ann"}, {"email", "ann@example.org"}}));

  // Comparing the whole column also proves that there is just one row. The token itself exists
  // only in the answer.
  EXPECT_EQ(Column(DbPath(), "SELECT hash FROM tokens"), std::vector<std::string>{Accounts::TokenHash(token)});
  const auto hashes = Column(DbPath(), "SELECT password_hash FROM users");
  ASSERT_EQ(hashes.size(), 1u);
  // rfind with position 0 tests for a prefix: it can match at the very start or not at all.
  EXPECT_EQ(hashes[0].rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(hashes[0].find("correct horse"), std::string::npos);
  for (const auto& line : log) {
    EXPECT_EQ(line.find(token), std::string::npos) << "the token is never logged";
    EXPECT_EQ(line.find("correct horse"), std::string::npos);
  }

  auto second = Body(Login("ann@example.org", "correct horse"));
  EXPECT_NE(second.value("token", ""), token) << "a new token per login";
}

// Status and body must match to the byte, or the answer would tell a caller which emails have
// accounts.
TEST_F(ServerAccounts, AWrongPasswordAndAnUnknownEmailLookTheSame) {
  MakeAnn();
  auto wrong = Login("ann@example.org", "wrong horse");
  auto unknown = Login("nobody@example.org", "correct horse");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  EXPECT_EQ(Body(wrong), (Json{{"error", "invalid_credentials"}}));
  // The unknown email is recorded as well, so guessing at names without an account also runs into
  // the limit.
  EXPECT_EQ(Column(DbPath(), "SELECT count(*) FROM login_attempts WHERE settled = 1"), std::vector<std::string>{"2"})
      << "both count as failures";
}

TEST_F(ServerAccounts, AMissingOrMalformedBodyIsABadRequest) {
  MakeAnn();
  // Covers no JSON, the wrong top-level type, text that breaks off, a missing field, a field of
  // the wrong type and fields left blank. An email of spaces alone is blank once trimmed.
  const char* bodies[] = {
      "",
      "null",
      "[]",
      "{\"email\":",
      R"({"email":"ann@example.org"})",
      R"({"password":"correct horse"})",
      R"({"email":5,"password":"correct horse"})",
      R"({"email":"ann@example.org","password":null})",
      R"({"email":"   ","password":"correct horse"})",
      R"({"email":"ann@example.org","password":""})",
  };
  for (const char* body : bodies) {
    auto r = Call("POST", "/api/auth/login.php", body, {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Body(r), (Json{{"error", "bad_request"}})) << body;
  }
  // Well formed and for an existing account, so the length of the password is the reason for the
  // 400.
  Json overlong = {{"email", "ann@example.org"}, {"password", std::string(2000, 'x')}};
  EXPECT_EQ(Call("POST", "/api/auth/login.php", overlong.dump(), {{"content-type", "application/json"}}).status, 400);
  // Malformed requests leave no row and therefore cannot lock an email or an address.
  EXPECT_TRUE(Column(DbPath(), "SELECT id FROM login_attempts").empty()) << "bad requests are not attempts";
}

// The lock covers a sliding window of 900 s with a limit of five failures, counted once per email
// and once per address. Either count alone is enough to refuse.
TEST_F(ServerAccounts, FiveFailuresLockTheEmailAndTheAddressForFifteenMinutes) {
  MakeAnn();
  ASSERT_EQ(accounts->Create("bob@example.org", "Bob", "bobs password").status, Accounts::CreateStatus::Created);
  // The failures fall at Start to Start + 4, all from the default address, so Ann's count and the
  // address's count both reach five.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Login("ann@example.org", "guess " + std::to_string(i)).status, 401) << i;
    now += 1;
  }
  // The first failure leaves the window at Start + 900. Ten seconds after Start that is 890 s
  // away, the value in both body and header.
  now = Start + 10;
  auto locked = Login("ann@example.org", "correct horse");
  EXPECT_EQ(locked.status, 429) << "the right password too";
  EXPECT_EQ(Body(locked), (Json{{"error", "too_many_attempts"}, {"retry_after", 890}}));
  ASSERT_EQ(locked.headers.size(), 1u);
  EXPECT_EQ(locked.headers[0], (std::pair<std::string, std::string>{"Retry-After", "890"}));

  // Three combinations separate the two counts: Ann's email is locked from an unused address, Bob
  // is refused at the locked address without a failure of his own, and Bob from the unused address
  // meets neither lock.
  EXPECT_EQ(Login("ann@example.org", "correct horse", "198.51.100.7").status, 429) << "the email from elsewhere";
  EXPECT_EQ(Login("bob@example.org", "bobs password").status, 429) << "another email from the address";
  EXPECT_EQ(Login("bob@example.org", "bobs password", "198.51.100.7").status, 200);

  now = Start + 900;  // the first failure leaves the window
  // Four failures are left in the window, one under the limit, for the email as well as for the
  // address.
  EXPECT_EQ(Login("ann@example.org", "correct horse").status, 200);
}

// The email's count starts again after a successful login, while the address's count goes on.
// Otherwise one valid account would let an address reset its own limit and keep guessing at
// others.
TEST_F(ServerAccounts, ASuccessForgivesTheEmailsFailuresButNotTheAddresss) {
  MakeAnn();
  // Each guess comes from another address, so only the count of Ann's email grows.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("ann@example.org", "guess", "198.51.100." + std::to_string(i)).status, 401);
  EXPECT_EQ(Login("ann@example.org", "correct horse", "198.51.100.9").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("ann@example.org", "guess", "203.0.113." + std::to_string(i)).status, 401);
  EXPECT_EQ(Login("ann@example.org", "correct horse", "203.0.113.9").status, 200) << "four, not eight";

  // Now the reverse: four different emails from one address, so only the address's count grows.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("x" + std::to_string(i) + "@example.org", "guess").status, 401);
  EXPECT_EQ(Login("ann@example.org", "correct horse").status, 200);
  // The fifth failure from the address. Ann's login in between has not cleared the earlier four,
  // so the next one is refused although her own email has none outstanding.
  EXPECT_EQ(Login("y@example.org", "guess").status, 401);
  EXPECT_EQ(Login("ann@example.org", "correct horse").status, 429) << "the address's five failures stand";
}

// Twelve logins at once must not all pass the limit before the first failure is recorded. A count
// that is read first and written after the password check would let more than five through.
TEST_F(ServerAccounts, ParallelGuessesAtOneEmailGetNoMoreThanFiveChecks) {
  MakeAnn();
  std::atomic<int> refused{0};
  std::atomic<int> locked{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 12; ++i) {
    // `i` is copied because the loop changes it while the threads run. The separate addresses
    // leave the email's count as the only one that can lock.
    guessers.emplace_back([&, i] {
      int status = Login("ann@example.org", "guess", "198.51.100." + std::to_string(i)).status;
      if (status == 401) ++refused;
      if (status == 429) ++locked;
    });
  }
  for (auto& t : guessers) t.join();
  // Timing may leave fewer than five refusals, so this is an upper bound. The sum below checks
  // that every request got one of the two expected answers.
  EXPECT_LE(refused.load(), 5);
  EXPECT_EQ(refused + locked, 12);
}

TEST_F(ServerAccounts, MeAnswersTheUserOfALiveTokenAndTokensExpireAfterNinetyIdleDays) {
  MakeAnn();
  const std::string token = Body(Login("ann@example.org", "correct horse")).value("token", "");
  auto me = Authorized("GET", "/api/auth/me.php", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(Body(me)["user"]["name"], "Ann");

  // No header, an empty token, another scheme, a token with a character added, and the stored
  // hash. The last shows that what the database holds cannot itself be used to log in.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"authorization", "Bearer "}}, {{"authorization", "Basic abc"}},
           {{"authorization", "Bearer " + token + "x"}}, {{"authorization", "Bearer " + Accounts::TokenHash(token)}}}) {
    auto r = Call("GET", "/api/auth/me.php", {}, headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Body(r), (Json{{"error", "invalid_token"}}));
  }

  // Two steps of 89 days make 178 since the login, far over the limit, yet the token lives because
  // each use restarts the 90 days.
  now += 89 * Day;
  EXPECT_EQ(Authorized("GET", "/api/auth/me.php", token).status, 200) << "use renews it";
  now += 89 * Day;
  EXPECT_EQ(Authorized("GET", "/api/auth/me.php", token).status, 200);
  // Exactly 90 idle days are already too many, so the limit itself counts as expired.
  now += 90 * Day;
  EXPECT_EQ(Authorized("GET", "/api/auth/me.php", token).status, 401);
  // The refused request deletes the row; no separate cleanup is called here.
  EXPECT_TRUE(Column(DbPath(), "SELECT hash FROM tokens").empty()) << "an expired token is removed";
}

TEST_F(ServerAccounts, LogoutRevokesTheTokenOnce) {
  MakeAnn();
  const std::string a = Body(Login("ann@example.org", "correct horse")).value("token", "");
  // A second login adds a token and leaves the first valid, so each can be revoked without the
  // other.
  const std::string b = Body(Login("ann@example.org", "correct horse")).value("token", "");
  auto out = Authorized("POST", "/api/auth/logout.php", a);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(Body(out), Json::object());
  EXPECT_EQ(Authorized("GET", "/api/auth/me.php", a).status, 401);
  EXPECT_EQ(Authorized("POST", "/api/auth/logout.php", a).status, 401) << "unknown now";
  EXPECT_EQ(Authorized("GET", "/api/auth/me.php", b).status, 200) << "the other device stays logged in";
  EXPECT_EQ(Call("POST", "/api/auth/logout.php").status, 401);
  // Token b was last used before this jump, so it has been idle for 91 days. Logging out checks
  // expiry just as me.php does.
  now += 91 * Day;
  EXPECT_EQ(Authorized("POST", "/api/auth/logout.php", b).status, 401) << "an expired token is unknown";
}

TEST_F(ServerAccounts, TheSignUpPageCreatesAnAccountThatLogsIn) {
  auto page = Call("GET", "/trails/user_register.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  for (const char* part : {"<form method=\"post\" action=\"/trails/user_register.html\"", "name=\"email\"",
                           "name=\"name\"", "name=\"password\"", "name=\"password2\""})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  EXPECT_EQ(page.body.find("<script"), std::string::npos);

  // Email and name are trimmed and the email is put in lower case, while the name keeps its case.
  // The password has letters outside ASCII and must work unchanged in the JSON login below.
  auto made = SignUp(Form({{"email", " Cleo@Example.org "}, {"name", " Cléo "}, {"password", "pässwörd"},
                           {"password2", "pässwörd"}}));
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find("Account created"), std::string::npos);
  auto login = Login("cleo@example.org", "pässwörd");
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(Body(login)["user"], (Json{{"id", 1}, {"name", "Cléo"}, {"email", "cleo@example.org"}}));

  // The duplicate check ignores case, but the message repeats the email as it was entered.
  auto again = SignUp(Form({{"email", "CLEO@example.org"}, {"name", "Other"}, {"password", "12345678"},
                            {"password2", "12345678"}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("There is already an account for CLEO@example.org"), std::string::npos);
}

TEST_F(ServerAccounts, TheSignUpPageSaysWhatToMendAndEscapesWhatItEchoes) {
  struct Case {
    std::string form;
    std::string message;
  };
  const std::string ok = "12345678";
  // Most cases break one rule and leave the other fields valid. Missing password fields count as a
  // password that is too short, and the broken %ZZ makes the whole body unreadable, so no single
  // field is named.
  const std::vector<Case> cases = {
      {Form({{"email", "no-at-sign"}, {"name", "A"}, {"password", ok}, {"password2", ok}}), "valid email"},
      {Form({{"email", "a@localhost"}, {"name", "A"}, {"password", ok}, {"password2", ok}}), "valid email"},
      {Form({{"email", "a@b.org"}, {"name", "  "}, {"password", ok}, {"password2", ok}}), "1 to 64 characters"},
      {Form({{"email", "a@b.org"}, {"name", std::string(65, 'n')}, {"password", ok}, {"password2", ok}}),
       "1 to 64 characters"},
      {Form({{"email", "a@b.org"}, {"name", "A"}, {"password", "1234567"}, {"password2", "1234567"}}),
       "at least 8 characters"},
      {Form({{"email", "a@b.org"}, {"name", "A"}, {"password", ok}, {"password2", ok + "9"}}), "not the same"},
      {Form({{"email", "a@b.org"}, {"name", "A"}}), "at least 8 characters"},
      {"email=a%ZZ@b.org&name=A", "did not arrive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // SignUp adds a token from a fresh page, so a missing token cannot be the cause of the 400.
    auto r = SignUp(c.form);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<form"), std::string::npos) << "the form again";
  }
  EXPECT_TRUE(Column(DbPath(), "SELECT id FROM users").empty());

  // Invalid input brings the form back with the values filled in. The email starts with a quote
  // and > in order to close the attribute it is echoed into.
  auto hostile = SignUp(Form({{"email", "\"><script>alert(1)</script>@x.org"},
                              {"name", "<img src=x onerror=alert(2)>"},
                              {"password", "short"},
                              {"password2", "short"}}));
  EXPECT_EQ(hostile.status, 400);
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos);
  EXPECT_EQ(hostile.body.find("<img"), std::string::npos);
  // The escaped text must be present too; a page that merely dropped the value would pass the two
  // checks above.
  EXPECT_NE(hostile.body.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;@x.org"), std::string::npos);

  // Goes through Call because SignUp would add the form content type.
  auto typeless = Call("POST", "/trails/user_register.html", Form({{"email", "a@b.org"}}), {{"content-type", "text/plain"}});
  EXPECT_EQ(typeless.status, 400);

  // The longest name allowed, next to the 65 characters refused above.
  const std::string exactly64(64, 'n');
  auto longest = SignUp(Form({{"email", "n@b.org"}, {"name", exactly64}, {"password", ok}, {"password2", ok}}));
  EXPECT_EQ(longest.status, 201);
  std::string wide;
  // Each é takes two bytes in UTF-8, so this name has 64 characters in 128 bytes.
  for (int i = 0; i < 64; ++i) wide += "é";
  auto multibyte = SignUp(Form({{"email", "w@b.org"}, {"name", wide}, {"password", ok}, {"password2", ok}}));
  EXPECT_EQ(multibyte.status, 201) << "64 characters, not bytes";

  bool headersFound = false;
  // Scripts fall back to default-src when the policy has no script-src, so 'none' blocks them only
  // if both conditions hold.
  for (const auto& [name, value] : longest.headers)
    if (name == "Content-Security-Policy") headersFound = value.find("script-src") == std::string::npos &&
                                                       value.find("default-src 'none'") != std::string::npos;
  EXPECT_TRUE(headersFound) << "no script may run on the page";
}

TEST(ServerAccountsRules, EmailsNamesAndText) {
  for (const char* good : {"a@b.org", "first.last+tag@sub.example.co.uk", "ünï@exämple.org", "x_y-z@a-b.io"})
    EXPECT_TRUE(Accounts::ValidEmail(good)) << good;
  // Among these are missing or repeated @ signs, dots at an edge or doubled, hyphens at the edge
  // of a domain label, and a line break at the end, which a loose pattern match can let pass.
  for (const char* bad : {"", "a", "a@", "@b.org", "a@b", "a@@b.org", "a@b@c.org", "a b@c.org", "a@b..org",
                          ".a@b.org", "a.@b.org", "a..b@c.org", "a@-b.org", "a@b-.org", "a@.b.org", "a@b.org.",
                          "a\"b@c.org", "a<b@c.org", "a@b_c.org", "a\n@b.org", "a@b.org\r"})
    EXPECT_FALSE(Accounts::ValidEmail(bad)) << bad;
  // 60 + 1 + 200 + 4 makes 265 characters, while the part before the @ stays within its own limit
  // of 64.
  EXPECT_FALSE(Accounts::ValidEmail(std::string(60, 'a') + "@" + std::string(200, 'b') + ".org")) << "over 254";
  // Only 71 characters in all, so the total length is not what fails here.
  EXPECT_FALSE(Accounts::ValidEmail(std::string(65, 'a') + "@b.org")) << "a local part over 64";
  EXPECT_FALSE(Accounts::ValidEmail("a@b.o\xff")) << "not UTF-8";

  EXPECT_EQ(Accounts::CharCount("abc"), 3u);
  // Two and four bytes, counted as two characters.
  EXPECT_EQ(Accounts::CharCount("é😀"), 2u);
  // Invalid UTF-8 has no count at all. The last entry begins with a valid letter and still gives
  // nullopt, not 1.
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "a\xe2\x82"})
    EXPECT_EQ(Accounts::CharCount(bad), std::nullopt) << ::testing::PrintToString(std::string(bad));

  using Status = Accounts::CreateStatus;
  // CheckNewAccount applies the rules without a store; Created here means that the values pass,
  // not that an account was made.
  EXPECT_EQ(Accounts::CheckNewAccount("a@b.org", "tab\there", "12345678"), Status::InvalidName);
  EXPECT_EQ(Accounts::CheckNewAccount("a@b.org", "A", "1234567é"), Status::Created) << "8 characters";
  EXPECT_EQ(Accounts::CheckNewAccount("a@b.org", "A", "123456é"), Status::InvalidPassword) << "8 bytes, 7 characters";

  // The & of an entity just written must not be escaped again, or < would come out as &amp;lt;.
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // A + becomes a space, and %26 is decoded after the split, so it stays inside the value. The
  // empty piece between && is skipped, a name without = gets an empty value, and an empty name is
  // kept.
  auto form = ParseFormBody("a=1+2&b=%C3%A9%26&&c&=v");
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, (std::vector<std::pair<std::string, std::string>>{{"a", "1 2"}, {"b", "é&"}, {"c", ""}, {"", "v"}}));
  // One bad escape refuses the whole body; no half-decoded pairs are returned.
  for (const char* bad : {"a=%", "a=%4", "a=%G0", "%zz=1"}) EXPECT_EQ(ParseFormBody(bad), std::nullopt) << bad;
}

TEST(ServerAccountsStore, AnOlderDatabaseUpgradesInPlaceAndKeepsItsRows) {
  platform::testing::TempFolder dir;
  const fs::path file = dir.Path() / "server.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The old tables are written out by hand, so the starting point stays the same when Store's
    // own schema changes.
    for (const char* sql : {"CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
                            "CREATE TABLE request_stats (route TEXT NOT NULL, status INTEGER NOT NULL, "
                            "count INTEGER NOT NULL, PRIMARY KEY (route, status))",
                            "INSERT INTO meta VALUES ('created_at', '1')", "PRAGMA user_version = 1"})
      ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  Store store;
  ASSERT_EQ(store.Open(file), "");
  EXPECT_EQ(store.Meta("created_at"), "1");
  Accounts accounts(store);
  // Works only if the upgrade has added the tables that accounts need, as the old database had
  // none of them.
  EXPECT_EQ(accounts.Create("a@b.org", "A", "12345678").status, Accounts::CreateStatus::Created);
  store.Close();
  EXPECT_EQ(Column(file, "PRAGMA user_version"), std::vector<std::string>{std::to_string(Store::SchemaVersion)});
}

// These functions take the folder and open the database there themselves, so each call sees what
// the earlier ones left.
TEST(ServerAccountsAdmin, AddUserAndTheDemoAccount) {
  platform::testing::TempFolder dir;
  EXPECT_EQ(AddUser(dir.Path(), "ops@example.org", "Ops", "long enough"), "");
  EXPECT_EQ(AddUser(dir.Path(), "OPS@example.org", "Ops", "long enough"), "there is already an account for that email");
  EXPECT_EQ(AddUser(dir.Path(), "ops2@example.org", "Ops", "short"), "the password must have at least 8 characters");
  EXPECT_EQ(AddUser(dir.Path(), "ops", "Ops", "long enough"), "that is not an email address");

  std::vector<std::string> lines;
  // The line is copied because a string_view may not outlive the call.
  auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(MakeDemoAccount(dir.Path(), log));
  const fs::path file = dir.Path() / std::string(DemoLoginFile);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask removes the file type bits. Only the owner may read or write the file, as it holds
  // the password in plain text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(lines.back().find(file.string()), std::string::npos) << "says where the login is";
  const std::string text = platform::testing::ReadFile(file);
  const std::string prefix = "email: " + std::string(DemoEmail) + "\npassword: ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The password runs from the end of the prefix to the last character, a line end, which the - 1
  // leaves out.
  const std::string password = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  EXPECT_EQ(password.size(), 20u);
  for (const auto& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << "never printed";

  // Stays open while MakeDemoAccount runs twice more, so the last login must notice a password
  // changed outside this object.
  auto opened = OpenAccounts(dir.Path());
  ASSERT_EQ(opened.error, "");
  EXPECT_EQ(opened.accounts->Login(DemoEmail, password, "127.0.0.1", "").kind, Accounts::LoginResult::Kind::LoggedIn);

  ASSERT_TRUE(MakeDemoAccount(dir.Path(), log));
  EXPECT_EQ(platform::testing::ReadFile(file), text) << "a second run keeps the login";
  // The password cannot be recovered from its hash, so a lost file means setting a new one on the
  // existing account. The old password must then fail, as the last check shows.
  fs::remove(file);
  ASSERT_TRUE(MakeDemoAccount(dir.Path(), log));
  EXPECT_NE(platform::testing::ReadFile(file), text) << "a lost file gets a new password";
  EXPECT_EQ(opened.accounts->Login(DemoEmail, password, "127.0.0.1", "").kind,
            Accounts::LoginResult::Kind::InvalidCredentials);
}

}  // namespace
}  // namespace cadro::server
