// The accounts, the sign-up page and the music space against hostile clients over TLS: login
// floods, sign-up sprees, probes for taken emails, cross-site posts, token piles, look-alike
// emails and names, and a server whose music space is full.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <numeric>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "RawTlsClient.h"
#include "ServerHttpsSupport.h"
#include "ServerSpawn.h"
#include "server/Accounts.h"
#include "server/DisplayName.h"
#include "server/Store.h"

namespace cadro::server::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// An MPEG-1 layer III frame header and filler: bytes the music space takes for a track.
std::string Track(size_t bytes) { return std::string("\xFF\xFB\x90\x64", 4) + std::string(bytes - 4, 'U'); }

// Looks the name up in a lower-cased copy of the head, so callers must pass it in lower case
// ("retry-after"). The value is cut from the original and keeps its letter case; lowering goes
// byte by byte, so offsets agree in both strings.
std::string HeaderOf(const std::string& head, std::string name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front ties the match to the start of a header line, so text inside another
  // header's value cannot match.
  name = "\r\n" + name + ":";
  auto at = lower.find(name);
  if (at == std::string::npos) return {};
  at += name.size();
  auto end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  // For an empty or all-blank value the search gives npos, and erasing from 0 to npos leaves the
  // empty string, the same result as for a header that is absent.
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// A kept-alive TLS connection from one loopback address, sending whole requests.
class Connection {
 public:
  // The handshake's outcome is kept in `ok` rather than thrown: tests assert it where they need
  // it, and Send returns nullopt when it is false.
  Connection(uint16_t port, const std::string& source) : tls(port, source) { ok = tls.Handshake(); }

  // Writes one request and then reads one response, so requests on a connection never overlap and
  // a Connection belongs to one thread at a time. nullopt means that the handshake or the write
  // failed, or that no response could be read.
  std::optional<RawTlsClient::Response> Send(const std::string& method, const std::string& path,
                                             const std::string& body = {},
                                             const std::vector<std::string>& headers = {}) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    // Sent for an empty POST body too. On a kept-alive connection the length is what tells the
    // server where the body ends and the next request begins.
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!ok || !tls.Send(request)) return std::nullopt;
    return tls.Read();
  }
  std::optional<RawTlsClient::Response> Login(const std::string& email, const std::string& password) {
    return Send("POST", "/api/auth/login.php", Json{{"email", email}, {"password", password}}.dump(),
                {"Content-Type: application/json"});
  }
  std::optional<RawTlsClient::Response> Me(const std::string& token) {
    return Send("GET", "/api/auth/me.php", {}, {"Authorization: Bearer " + token});
  }
  // The sign-up form as a browser of the page sends it: fetched, then posted with its token.
  std::optional<RawTlsClient::Response> SignUp(const std::string& email, const std::string& password = "pedal power") {
    auto page = Send("GET", "/trails/user_register.html");
    if (!page) return std::nullopt;
    return Send("POST", "/trails/user_register.html",
                "email=" + email + "&name=Rider&password=" + password + "&password2=" + password +
                    "&form_token=" + FormTokenOf(page->body),
                {"Content-Type: application/x-www-form-urlencoded"});
  }

  bool ok = false;

 private:
  RawTlsClient tls;
};

// Tests that need known accounts call MakeAccounts first and start the server on the same folder
// afterwards. The tokens issued directly through Accounts are then presented to that server over
// HTTPS.
class ServerSecurity : public HttpsServerTest {
 protected:
  // Accounts made before the server opens the folder; their tokens from a first login.
  std::map<std::string, std::string> MakeAccounts(const std::vector<std::string>& emails) {
    std::map<std::string, std::string> tokens;
    auto opened = OpenAccounts(dir.Path());
    // EXPECT and not ASSERT, because the fatal macros return without a value and so compile only
    // in functions returning void.
    EXPECT_EQ(opened.error, "");
    for (const auto& email : emails) {
      EXPECT_EQ(opened.accounts->Create(email, "Rider", "a long password").status, Accounts::CreateStatus::Created);
      tokens[email] = opened.accounts->Login(email, "a long password", "192.0.2.9", "test").token;
    }
    return tokens;
  }
  // Sorts its own copy, so the caller's samples keep their order. For an even count it takes the
  // upper middle: of 10 values, index 5, the sixth smallest. The list must not be empty, as index
  // 0 would then be out of range.
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  // Milliseconds of each of `n` me.php calls on one connection.
  std::vector<double> MeLatencies(Connection& c, const std::string& token, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      auto r = c.Me(token);
      // The sample is taken before the check, so it covers the whole round trip but not the
      // assertion. A failed call still adds its time and the loop goes on, so the result always
      // has `n` entries.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      EXPECT_TRUE(r && r->status == 200);
    }
    return ms;
  }
};

// Takes idle timings first, then starts the flood, waits until it is under way, times me.php again
// beside it, and only then stops and joins the threads and judges the counts.
TEST_F(ServerSecurity, ALoginFloodIsRefusedEarlyAndLeavesTheRestOfTheApiQuick) {
  const std::vector<std::string> flooded = {"f0@x.org", "f1@x.org", "f2@x.org", "f3@x.org"};
  auto tokens = MakeAccounts({"f0@x.org", "f1@x.org", "f2@x.org", "f3@x.org", "rider@x.org"});
  // Each connection waits for its answer before it sends again, so at most 24 flood logins are in
  // flight against a queue of 12. The `tune` lambda captures nothing and can use this value only
  // because it is a constant expression.
  constexpr size_t FloodConnections = 24;
  // A hashing queue shorter than the flood, so that some of it is refused whatever the speed.
  StartServer({.tune = [](HttpsConfig& c) { c.hash_queue = FloodConnections / 2; }});
  Connection rider(server->port, "127.0.0.1");
  ASSERT_TRUE(rider.ok);
  const double idle = Median(MeLatencies(rider, tokens["rider@x.org"], 10));
  const auto login_start = Clock::now();
  ASSERT_EQ(rider.Login("rider@x.org", "a long password")->status, 200);
  const double one_login = std::chrono::duration<double, std::milli>(Clock::now() - login_start).count();

  // 12 addresses, two connections each, looping valid logins.
  std::atomic<bool> stop{false};
  // Guards `statuses`, `refusal_ms` and `refusals_without_retry` while the flood runs. Once the
  // threads are joined, the main thread reads them without it.
  std::mutex mutex;
  std::condition_variable answered;
  std::map<int, int> statuses;
  int refusals_without_retry = 0;
  std::vector<double> refusal_ms;  // how long a refused login took to answer
  std::vector<std::thread> flood;
  for (int i = 0; i < static_cast<int>(FloodConnections); ++i) {
    flood.emplace_back([&, i] {
      Connection c(server->port, "127.0.0." + std::to_string(10 + i % 12));
      while (!stop) {
        const auto sent = Clock::now();
        auto r = c.Login(flooded[static_cast<size_t>(i) % flooded.size()], "a long password");
        // A lost connection ends its thread without being counted; it is not opened again.
        if (!r) break;
        {
          std::scoped_lock lock(mutex);
          ++statuses[r->status];
          if (r->status != 200)
            refusal_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          // A missing header reads as the empty string and so counts here as well.
          if (r->status != 200 && HeaderOf(r->head, "retry-after") != "1") ++refusals_without_retry;
        }
        answered.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    // Eight successful logins show that the flood is really running before anything is timed. The
    // predicate runs with the lock held, which it needs because `statuses[200]` inserts a zero
    // entry when none exists. A timeout is not checked here; the test goes on to the counts below.
    answered.wait_for(lock, HttpsGuard, [&] { return statuses[200] >= 8; });
  }
  const auto flooding = MeLatencies(rider, tokens["rider@x.org"], 20);
  // Set only after the timings are taken, so the flood was not called off during them. A thread
  // sees the flag after its current login is answered, so the joins wait for those answers.
  stop = true;
  for (auto& t : flood) t.join();

  // The guard is needed because Median cannot take an empty list, which is what a flood without
  // refusals would leave.
  const double refusal = refusal_ms.empty() ? 0 : Median(refusal_ms);
  std::printf("me.php median %.1f ms idle, %.1f ms (slowest %.1f ms) under the flood; an idle login %.1f ms, a "
              "refused one %.1f ms; logins: %d ok, %d 429, %d 503\n",
              idle, Median(flooding), *std::max_element(flooding.begin(), flooding.end()), one_login, refusal,
              statuses[200], statuses[429], statuses[503]);
  EXPECT_GT(statuses[200], 0);
  EXPECT_GT(statuses[429] + statuses[503], 0) << "logins past the queue's bound are refused at once";
  // Any other status makes the total larger than the three counts: 40 of 200, 30 of 429, 5 of 503
  // and a single 500 would give 75 against 76.
  EXPECT_EQ(statuses[429] + statuses[503] + statuses[200],
            std::accumulate(statuses.begin(), statuses.end(), 0, [](int n, const auto& s) { return n + s.second; }))
      << "nothing but answers and refusals";
  EXPECT_EQ(refusals_without_retry, 0);
  // Every me.php under the flood was answered (MeLatencies checks each); how fast is for
  // cadro-login-flood to measure, not for a test on a shared machine to assert.
  // A refused login is not a failure: the accounts are not locked out afterwards.
  auto after = rider.Login("f0@x.org", "a long password");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
}

// Logins started together: one account from many addresses, many accounts from one address.
TEST(ServerSecurityLogins, LoginsInFlightAreCappedPerAccountAndPerAddress) {
  // Declared in this order so that they are destroyed in reverse: the accounts first, then the
  // store they were given, then the folder holding its database.
  TempDir dir;
  Store store;
  ASSERT_EQ(store.Open(dir.Path() / "server.db"), "");
  Accounts accounts(store, {}, 16);  // a queue long enough that only the caps refuse
  constexpr int Parallel = 8;
  for (int i = 0; i < Parallel; ++i)
    ASSERT_EQ(accounts.Create("r" + std::to_string(i) + "@x.org", "R", "12345678").status,
              Accounts::CreateStatus::Created);
  using Kind = Accounts::LoginResult::Kind;
  // `same_account` chooses which key the eight logins share; `cap` appears only in the failure
  // message.
  struct Case {
    const char* what;
    bool same_account;
    unsigned cap;
  };
  for (const Case& c : {Case{"one account", true, Accounts::MaxHashesPerAccount},
                        Case{"one address", false, Accounts::MaxHashesPerAddress}}) {
    SCOPED_TRACE(c.what);
    // Every thread blocks until all eight have arrived. Without this the first logins could finish
    // before the last ones start, and the cap might never be reached.
    std::latch start(Parallel);
    std::vector<Accounts::LoginResult> results(Parallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < Parallel; ++i) {
      threads.emplace_back([&, i] {
        const std::string email = "r" + std::to_string(c.same_account ? 0 : i) + "@x.org";
        const std::string address = c.same_account ? "192.0.2." + std::to_string(i + 1) : "192.0.2.99";
        start.arrive_and_wait();
        // Each thread writes its own element and the vector is never resized, so no lock is
        // needed; the joins below make the results visible here.
        results[static_cast<size_t>(i)] = accounts.Login(email, "12345678", address, "");
      });
    }
    for (auto& t : threads) t.join();
    int in = 0, refused = 0;
    for (const auto& r : results) {
      if (r.kind == Kind::LoggedIn) ++in;
      if (r.kind == Kind::TooManyAttempts && r.retry_after == 1) ++refused;
    }
    // Only lower bounds, since the exact split depends on scheduling: a login that finishes early
    // makes room for a late one. The sum below rules out any third outcome.
    EXPECT_GE(in, 1);
    EXPECT_GE(refused, 1) << Parallel << " at once against a cap of " << c.cap;
    EXPECT_EQ(in + refused, Parallel);
  }
}

TEST_F(ServerSecurity, SignUpsPerAddressAreLimitedAndATakenEmailCostsWhatANewOneDoes) {
  StartServer();
  Connection c(server->port, "127.0.0.2");
  ASSERT_TRUE(c.ok);
  // Times the page fetch and the post together, an overhead that new and taken emails share.
  // Without a response the message shows -1.
  auto timed = [&](const std::string& email, int status) {
    auto start = Clock::now();
    auto r = c.SignUp(email);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_TRUE(r && r->status == status) << email << ": " << (r ? r->status : -1);
    return ms;
  };
  const double made = timed("new%40x.org", 201);
  const double taken = timed("NEW%40x.org", 409);
  // A quick 409 would tell a client which emails have accounts. A third leaves room for noise: if
  // the new one took 90 ms, this one must take more than 30.
  EXPECT_GT(taken, made / 3) << "a taken email is hashed too (" << taken << " ms against " << made << " ms)";
  for (const char* email : {"b%40x.org", "c%40x.org", "d%40x.org"}) timed(email, 201);
  auto over = c.SignUp("e%40x.org");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 429);
  // A missing header gives 0 from atoi and fails the lower bound. The bounds stand for an hour
  // less up to 100 seconds already gone by.
  const int retry = std::atoi(HeaderOf(over->head, "retry-after").c_str());
  EXPECT_GT(retry, 3500);
  EXPECT_LE(retry, 3600);
  EXPECT_EQ(Connection(server->port, "127.0.0.1").Login("e@x.org", "pedal power")->status, 401) << "not made";

  // The same email as the refused one, so a 201 also shows that the refusal left nothing behind.
  Connection other(server->port, "127.0.0.3");
  auto elsewhere = other.SignUp("e%40x.org");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 201) << "another address has its own count";
}

TEST_F(ServerSecurity, TheApiTakesOnlyJsonAndTheSignUpFormOnlyFromItsOwnPage) {
  auto tokens = MakeAccounts({"ann@x.org"});
  StartServer();
  const std::string login = Json{{"email", "ann@x.org"}, {"password", "a long password"}}.dump();
  struct Case {
    const char* type;
    int status;
  };
  // The body is a valid login every time, so the type alone decides. The last two show that
  // parameters and letter case do not matter.
  for (const Case& k : {Case{"text/plain", 415}, Case{"", 415}, Case{"application/x-www-form-urlencoded", 415},
                        Case{"application/json; charset=utf-8", 200}, Case{"Application/JSON", 200}}) {
    SCOPED_TRACE(k.type);
    httplib::Headers none;
    auto r = client->Post("/api/auth/login.php", none, login, k.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
  }
  // No a.mp3 was ever uploaded, so 415 shows that the type is judged before the track is looked
  // for.
  auto del = client->Post("/api/music/delete.php", {{"Authorization", "Bearer " + tokens["ann@x.org"]}},
                          R"({"name":"a.mp3"})", "text/plain");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 415);

  // An origin is scheme, host and port, and the port is known only once the server runs.
  const std::string origin = "https://localhost:" + std::to_string(server->port);
  const std::string fields = "email=bo%40x.org&name=Bo&password=pedal+power&password2=pedal+power&form_token=";
  auto post = [&](const std::string& token, const std::string& from) {
    httplib::Headers headers;
    if (!from.empty()) headers.emplace("Origin", from);
    return client->Post("/trails/user_register.html", headers, fields + token, "application/x-www-form-urlencoded");
  };
  auto page = client->Get("/trails/user_register.html");
  ASSERT_TRUE(page);
  const std::string token = FormTokenOf(page->body);
  // Must stop the test here, as `back()` on an empty string below is undefined.
  ASSERT_FALSE(token.empty());
  std::string forged = token;
  // Changes one character and always to a different one: '0' becomes '1', anything else becomes
  // '0'. The length stays right, so only the content is wrong.
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct Post {
    const char* what;
    std::string token, origin;
    int status;
  };
  // Each refused post has a single fault: a bad token with the right origin, or a good token with
  // a wrong one. The good post comes last because it creates the account. Browsers send "null" as
  // the origin of, for example, a sandboxed frame.
  for (const Post& p : {Post{"no token", "", origin, 400}, Post{"a forged token", forged, origin, 400},
                        Post{"a foreign page", token, "https://evil.example", 403},
                        Post{"an opaque origin", token, "null", 403}, Post{"its own page", token, origin, 201}}) {
    SCOPED_TRACE(p.what);
    auto r = post(p.token, p.origin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, p.status);
  }
}

TEST_F(ServerSecurity, AnAccountKeepsOnlyItsNewestTokens) {
  StartServer();
  ASSERT_EQ(PostSignUp(*client, "email=t%40x.org&name=T&password=pedal+power&password2=pedal+power")->status, 201);
  std::vector<std::string> tokens;
  // Two logins more than the limit, one after the other, so exactly the first two tokens should be
  // pushed out. Index 2 is the oldest that must still work, which pins the limit from both sides.
  for (int i = 0; i < Accounts::MaxLiveTokens + 2; ++i) {
    auto r = client->Post("/api/auth/login.php", Json{{"email", "t@x.org"}, {"password", "pedal power"}}.dump(),
                          "application/json");
    ASSERT_TRUE(r && r->status == 200);
    tokens.push_back(Json::parse(r->body)["token"]);
  }
  auto me = [&](const std::string& token) {
    return client->Get("/api/auth/me.php", {{"Authorization", "Bearer " + token}})->status;
  };
  EXPECT_EQ(me(tokens[0]), 401);
  EXPECT_EQ(me(tokens[1]), 401);
  EXPECT_EQ(me(tokens[2]), 200);
  EXPECT_EQ(me(tokens.back()), 200);
}

TEST_F(ServerSecurity, AnUploadOfATrackTheServerHasIsAConflictEvenWhenTheSpaceIsFull) {
  auto tokens = MakeAccounts({"ann@x.org"});
  server = std::make_unique<RunningServer>(dir.Path(), ServerOptions{.tune = [](HttpsConfig& c) {
                                                                         // Room for one track of 100 bytes but not for two,
                                                                         // since 200 is over 150.
                                                                         c.music_quota_bytes = 150;
                                                                       }});
  ASSERT_TRUE(server->ok);
  client = server->Client();
  const httplib::Headers auth = {{"Authorization", "Bearer " + tokens["ann@x.org"]}};
  auto first = client->Post("/api/music/upload.php?name=a.mp3", auth, Track(100), "audio/mpeg");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  // This upload would not fit either, so 409 instead of 507 shows that the name is checked before
  // the space.
  auto again = client->Post("/api/music/upload.php?name=a.mp3", auth, Track(100), "audio/mpeg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << "the head's answer, as the insert's would be";
  auto other = client->Post("/api/music/upload.php?name=b.mp3", auth, Track(100), "audio/mpeg");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 507);
}

// Exact forms of one email, and one email in NFD or another letter case, are one account; an
// older database's rows are folded when it opens.
TEST(ServerSecurityEmails, LookAlikeFormsOfAnEmailAreOneAccount) {
  TempDir dir;
  const std::string nfc = "\xc3\x9cn\xc3\xaf@ex\xc3\xa4mple.org";           // Ünï@exämple.org
  const std::string nfd = "U\xcc\x88ni\xcc\x88@exa\xcc\x88mple.org";        // the same, decomposed
  const std::string upper = "\xc3\x9cN\xc3\x8f@EX\xc3\x84MPLE.ORG";         // ÜNÏ@EXÄMPLE.ORG
  const std::string folded = "\xc3\xbcn\xc3\xaf@ex\xc3\xa4mple.org";        // ünï@exämple.org
  {
    // The inner scope lets go of the accounts before the database file is edited directly below.
    auto opened = OpenAccounts(dir.Path());
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.accounts->Create(nfc, "A", "12345678").status, Accounts::CreateStatus::Created);
    // The last form adds leading blanks, which must be trimmed before the comparison.
    for (const auto& twin : {nfd, upper, "  " + upper})
      EXPECT_EQ(opened.accounts->Create(twin, "B", "12345678").status, Accounts::CreateStatus::EmailTaken);
    for (const auto& form : {nfc, nfd, upper})
      EXPECT_EQ(opened.accounts->Login(form, "12345678", "192.0.2.1", "").kind, Accounts::LoginResult::Kind::LoggedIn);
    EXPECT_EQ(opened.accounts->FindByEmail(upper)->email, folded);
  }
  // As an older server left it: the email as typed, decomposed and in capitals, and a second
  // account that folds to the same email.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.Path() / "server.db").c_str(), &db), SQLITE_OK);
    const std::string old_upper = "U\xcc\x88N\xc3\x8f@EXA\xcc\x88MPLE.ORG";
    // The UPDATE needs no WHERE and the INSERT copies one row, because only one account exists so
    // far. The two emails differ byte for byte until folded. Removing the `emails_folded` mark
    // makes the next opening fold the rows again.
    for (const std::string& sql :
         {"UPDATE users SET email = '" + old_upper + "'",
          "INSERT INTO users (email, name, password_hash, created) SELECT '" + nfc + "', 'Twin', password_hash, 2 "
          "FROM users",
          std::string("DELETE FROM meta WHERE key = 'emails_folded'")})
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  auto opened = OpenAccounts(dir.Path());
  ASSERT_EQ(opened.error, "");
  auto found = opened.accounts->FindByEmail(nfc);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "A") << "the older account keeps the email";
  EXPECT_EQ(found->email, folded);
  // Both rows carry the same password hash, so this login alone could not tell them apart; the
  // name checked above does.
  EXPECT_EQ(opened.accounts->Login(upper, "12345678", "192.0.2.1", "").kind, Accounts::LoginResult::Kind::LoggedIn);
}

TEST(ServerSecurityNames, OneDisplayNameRuleForSignUps) {
  const std::string astronaut = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x9a\x80";  // woman, ZWJ, rocket
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> stored;  // nullopt: refused
  };
  // Some literals are split, as in "\x9b" "B", because a hex escape takes in every hex digit that
  // follows, and B and A are such digits. The zero-width joiner is accepted inside the emoji
  // sequence but not in a name made of zero-width characters alone.
  const Case cases[] = {
      {"plain", "Ann", "Ann"},
      {"outer blanks", "  Ann ", "Ann"},
      {"decomposed", "Cafe\xcc\x81", "Caf\xc3\xa9"},
      {"an emoji sequence", astronaut, astronaut},
      {"64 characters", std::string(64, 'n'), std::string(64, 'n')},
      {"65 characters", std::string(65, 'n'), std::nullopt},
      {"a tab", "A\tB", std::nullopt},
      {"a C1 control", "A\xc2\x9b" "B", std::nullopt},
      {"a bidi override", "Evil\xe2\x80\xaegnp.exe", std::nullopt},
      {"a bidi isolate", "A\xe2\x81\xa7" "B", std::nullopt},
      {"a line separator", "A\xe2\x80\xa8" "B", std::nullopt},
      {"a paragraph separator", "A\xe2\x80\xa9" "B", std::nullopt},
      {"a byte-order mark", "\xef\xbb\xbf" "Ann", std::nullopt},
      {"only zero-width characters", "\xe2\x80\x8b\xe2\x80\x8d\xe2\x81\xa0", std::nullopt},
      {"blank", " \xc2\xa0 ", std::nullopt},
  };
  TempDir dir;
  auto opened = OpenAccounts(dir.Path());
  ASSERT_EQ(opened.error, "");
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rule is checked directly and then through Create, so the two cannot drift apart.
    EXPECT_EQ(CheckDisplayName(c.name), c.stored);
    // A new email for each case, so that a taken email cannot be the reason for a refusal.
    const std::string email = "n" + std::to_string(++serial) + "@x.org";
    auto made = opened.accounts->Create(email, c.name, "12345678");
    EXPECT_EQ(made.status, c.stored ? Accounts::CreateStatus::Created : Accounts::CreateStatus::InvalidName);
    if (c.stored) {
      EXPECT_EQ(opened.accounts->FindByEmail(email)->name, *c.stored);
    }
  }
}

// All riders' tracks together stay within --music-total.
TEST(ServerSecurityMain, TheServersMusicTotalComesFromTheCommandLine) {
  TempDir dir;
  const std::string d = dir.Path().string();
  std::map<std::string, std::string> tokens;
  {
    auto opened = OpenAccounts(dir.Path());
    ASSERT_EQ(opened.error, "");
    for (const char* email : {"a@x.org", "b@x.org"}) {
      opened.accounts->Create(email, "Rider", "a long password");
      tokens[email] = opened.accounts->Login(email, "a long password", "127.0.0.1", "test").token;
    }
  }
  // Does two jobs: a total that is not a number must end the program with status 2, and a failed
  // spawn shows that the binary is absent, which skips the test.
  auto bad = Spawn({"https", "--data", d, "--music-total", "lots"});
  if (!bad) GTEST_SKIP() << "cadro-server not built beside the tests";
  EXPECT_EQ(Wait(*bad), 2);
  // Port 0 lets the system pick a free port, which ReadPort then finds in the program's output.
  auto child = Spawn({"https", "--port", "0", "--bind", "127.0.0.1", "--data", d, "--quiet", "--music-total", "150"});
  ASSERT_TRUE(child);
  std::string log;
  const int port = ReadPort(*child, "https", log);
  ASSERT_GT(port, 0) << log;
  httplib::SSLClient client("localhost", port);
  // The certificate in the server's own data folder serves as the trusted root, so verification
  // can stay on. It is read only after the port is known, when the server is up.
  client.set_ca_cert_path((dir.Path() / "tls" / "cert.pem").c_str());
  client.enable_server_certificate_verification(true);
  auto upload = [&](const std::string& email) {
    auto r = client.Post("/api/music/upload.php?name=a.mp3", {{"Authorization", "Bearer " + tokens[email]}},
                         Track(100), "audio/mpeg");
    return r ? r->status : -1;
  };
  EXPECT_EQ(upload("a@x.org"), 201);
  // Both riders use the name a.mp3, so a name counts per account and gives no conflict. The total
  // decides: 100 bytes are stored, and another 100 would make 200 against 150.
  EXPECT_EQ(upload("b@x.org"), 507) << "within b's own quota, over the server's";
  kill(child->pid, SIGTERM);
  // SIGTERM must lead to an orderly exit with status 0, not to death by the signal.
  EXPECT_EQ(Wait(*child), 0);
}

}  // namespace
}  // namespace cadro::server::testing
