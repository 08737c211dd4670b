/*
 * Runs CadroAccount frame by frame against scripted web answers and a fake or scripted key store,
 * and checks its state, stored settings, events and log lines. AccountRig holds these parts
 * together: a test may first write a login as an earlier run left it, then makes the account,
 * which reads those settings at once, and then steps frames so that requests end. Answers are
 * scripted before the frames that need them, and a held URL gives its answer only once released,
 * which lets a test act in the middle of a request. Making the account again on the same rig
 * stands for the next start of the app.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "app/CadroPrefs.h"
#include "app/SecureStore.h"
#include "account/FakeSecureStore.h"
#include "account/ScriptedKeyring.h"
#include "platform/Host.h"
#include "platform/secure/DesktopSecureStore.h"
#include "platform/testing/SteppedHost.h"

namespace {

using cadro::AppLog;
using cadro::CadroAccount;
using cadro::CadroPrefs;
using account_test::FakeSecureStore;
using cadro::SecureStore;
using platform::testing::ScriptedAnswer;

// The URL helpers below default to this host, so a test that selects another server must name it
// when it scripts answers.
const std::string& Host0() { return CadroPrefs::ServerHosts()[0]; }
std::string LoginUrl(const std::string& host = Host0()) { return CadroAccount::ApiUrl(host, "login.php"); }
std::string MeUrl(const std::string& host = Host0()) { return CadroAccount::ApiUrl(host, "me.php"); }
std::string LogoutUrl(const std::string& host = Host0()) { return CadroAccount::ApiUrl(host, "logout.php"); }

constexpr const char* Ann = R"({"token":"tok-ann","user":{"id":7,"name":"Ann","email":"ann@example.org"}})";

// A stepped host with the fake plug-in installed and, once Make() ran, the account on its object
// as the root adds it. Everything the account stores is in the host's settings.
class AccountRig {
public:
    // SecureStore is given a pointer to a member, so the destructor takes it out again. Its body
    // runs before the members are destroyed, and no pointer to a dead plug-in is left for the next
    // test.
    AccountRig() {
        AppLog::pending().Clear();
        SecureStore::Install(&plugin);
    }
    ~AccountRig() { SecureStore::Install(nullptr); }

    // Can be called again for another start over the same settings. The earlier object is not
    // destroyed, account then points to the newest one, and events from both land in the same
    // list. Subscribing after Init means that events raised by Init itself are not recorded.
    CadroAccount& Make() {
        account = &stepped.GetHost().CreateObject("CadroApp").AddComponent<CadroAccount>();
        account->Init(nullptr);
        account->Changed.Subscribe([this] { events.push_back("Changed"); });
        account->SessionExpired.Subscribe([this] { events.push_back("SessionExpired"); });
        return *account;
    }

    // A login as an earlier run left it: the sealed token and the user.
    void StoreLogin(const std::string& token, int id, const std::string& server = Host0()) {
        auto& settings = stepped.Settings();
        // Marks the install as one that has run before. Without this key the account takes the
        // token for a leftover and forgets it, as AFreshInstallForgetsATokenLeftBehind shows.
        settings.SetInt(SecureStore::InitializedKey, 1);
        settings.SetString("secure_auth_token", FakeSecureStore::Sealed(token));
        settings.SetInt("auth_user_id", id);
        settings.SetString("auth_user_name", "Ann");
        settings.SetString("auth_user_email", "ann@example.org");
        settings.SetString("auth_server", server);
    }

    // Logs in with the scripted answer and runs the request to its end; the message given to done.
    std::optional<std::string> LoginWith(ScriptedAnswer answer, std::string email = "ann@example.org",
                                         std::string password = "secret-pw") {
        // The answer is scripted for the first host only, so the login must be made while that
        // server is selected.
        stepped.Web().Answer(LoginUrl(), std::move(answer));
        // Starts as "not called" because nullopt already means success; a done that never runs
        // would otherwise look like a good login.
        std::optional<std::string> message = "not called";
        account->Login(email, password, [&message](const std::optional<std::string>& m) { message = m; });
        Frames();
        return message;
    }

    // Four frames are enough for the requests in these tests to be sent, answered and handled,
    // unless their URL is held.
    void Frames(int n = 4) {
        for (int i = 0; i < n; ++i) stepped.Step();
    }
    std::vector<std::string> Log() { return applog_test::LoggedMessages(stepped); }
    bool Logged(const std::string& line) {
        auto lines = Log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // True only when all five keys are gone, so a single one left behind fails the test.
    bool StoredUserGone() {
        auto& settings = stepped.Settings();
        for (const char* key : {"auth_user_id", "auth_user_name", "auth_user_email", "auth_server", "secure_auth_token"})
            if (settings.HasKey(key)) return false;
        return true;
    }
    // The guest as it is before a guest name is set: the install's id, the device's name and the
    // domain "cadro". It reads the device name at each call, so it follows a change made by the
    // test.
    CadroAccount::Identity Guest() {
        return {CadroPrefs::InstallId(), stepped.System().deviceName, "cadro"};
    }

    platform::testing::SteppedHost stepped;
    account_test::FakeSecureStore plugin;
    CadroAccount* account = nullptr;
    std::vector<std::string> events;
};

TEST(AccountLogin, StoresTheSealedTokenAndTheUserAndHandsOnTheIdentity) {
    AccountRig rig;
    CadroAccount& account = rig.Make();
    EXPECT_EQ(account.CurrentIdentity(), rig.Guest());

    // The blanks around the email must be trimmed before sending, while those around the password
    // belong to it and must reach the server.
    EXPECT_EQ(rig.LoginWith({.status = 200, .body = Ann}, "  ann@example.org\t", "  pass word "), std::nullopt);

    EXPECT_TRUE(account.IsLoggedIn());
    EXPECT_FALSE(account.Busy());
    EXPECT_EQ(account.AuthorizationHeader(), "Bearer tok-ann");
    EXPECT_EQ(account.UserId(), 7);
    EXPECT_EQ(account.UserName(), "Ann");
    EXPECT_EQ(account.Email(), "ann@example.org");
    EXPECT_EQ(account.Server(), Host0());
    EXPECT_EQ(rig.stepped.Settings().GetString("secure_auth_token"), FakeSecureStore::Sealed("tok-ann"))
        << "the token is only stored as the plug-in sealed it";
    EXPECT_EQ(account.CurrentIdentity(), (CadroAccount::Identity{"7", "Ann", Host0()}));
    EXPECT_EQ(rig.events, std::vector<std::string>{"Changed"});
    EXPECT_TRUE(rig.Logged("Logged in on " + Host0() + " as Ann (#7)"));

    const auto* sent = rig.stepped.Web().LastTo(LoginUrl());
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->method, platform::WebMethod::Post);
    EXPECT_EQ(sent->headers.Get("Content-Type"), "application/json");
    const auto body = nlohmann::ordered_json::parse(sent->body);
    // Compared as text from an ordered_json, which keeps the order of insertion, so the order of
    // the keys is checked as well. The app version is copied from the body itself, so any value
    // passes here, and the line below only asks that it is not empty.
    EXPECT_EQ(body.dump(), nlohmann::ordered_json({{"email", "ann@example.org"},
                                                   {"password", "  pass word "},
                                                   {"device",
                                                    {{"name", "Test Phone"},
                                                     {"platform", "editor"},
                                                     {"app_version", body["device"]["app_version"]}}}})
                               .dump())
        << "email trimmed, password as typed, keys in order";
    EXPECT_FALSE(body["device"]["app_version"].get<std::string>().empty());
}

TEST(AccountLogin, ASecondLoginWhileTheFirstRunsDoesNothing) {
    AccountRig rig;
    CadroAccount& account = rig.Make();
    rig.stepped.Web().Respond(LoginUrl(), 200, Ann);
    // Holding the answer keeps the first login running, so that the second one really meets a busy
    // account.
    rig.stepped.Web().Hold(LoginUrl());
    int firstCalls = 0;
    int secondCalls = 0;
    account.Login("ann@example.org", "pw", [&](const auto&) { ++firstCalls; });
    EXPECT_TRUE(account.Busy());
    // A login refused for being busy does not call its done at all, so a caller can't count on
    // hearing back from it.
    account.Login("bob@example.org", "pw", [&](const auto&) { ++secondCalls; });
    rig.Frames();
    rig.stepped.Web().Release(LoginUrl());
    rig.Frames();

    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(rig.stepped.Web().CountOf(LoginUrl()), 1u);
    EXPECT_FALSE(account.Busy());
    EXPECT_TRUE(account.IsLoggedIn());
}

TEST(AccountLogin, ALoginStartedFromTheLastOnesDoneIsBusyUntilItEnds) {
    AccountRig rig;
    CadroAccount& account = rig.Make();
    // The two answers are used up in this order: the 401 goes to the first login, the 200 to the
    // one started from its done.
    rig.stepped.Web().Answer(LoginUrl(), {.status = 401, .body = R"({"error":"invalid_credentials"})"});
    rig.stepped.Web().Answer(LoginUrl(), {.status = 200, .body = Ann});
    int retries = 0;
    account.Login("ann@example.org", "typo", [&](const auto&) {
        // Held only from here on, when the first answer has already come through, so it is the
        // retry that stays open.
        rig.stepped.Web().Hold(LoginUrl());
        account.Login("ann@example.org", "pw", [&](const auto&) { ++retries; });
    });
    rig.Frames();
    // The account has to stop being busy before it calls done. Were the flag cleared afterwards,
    // that would wipe out the flag of the login just started inside done, and the next call would
    // go through.
    EXPECT_TRUE(account.Busy());
    account.Login("bob@example.org", "pw", [&](const auto&) { ++retries; });
    rig.stepped.Web().Release(LoginUrl());
    rig.Frames();
    EXPECT_EQ(rig.stepped.Web().CountOf(LoginUrl()), 2u);
    // Only the retry's done ran. The login for Bob was turned away, which is also why no third
    // request was counted.
    EXPECT_EQ(retries, 1);
    EXPECT_FALSE(account.Busy());
}

TEST(AccountLogin, FailuresGiveTheRiderOneSentenceAndChangeNothing) {
    // An empty logged leaves the log unchecked. Most cases use the default email and password;
    // those about blank input replace them.
    struct Case {
        const char* what;
        ScriptedAnswer answer;
        std::string message;
        std::string logged;
        std::string email = "ann@example.org";
        std::string password = "secret-pw";
    };
    auto tooMany = [](long long seconds) {
        return ScriptedAnswer{.status = 429,
                              .body = R"({"error":"too_many_attempts","retry_after":)" + std::to_string(seconds) + "}"};
    };
    // Seconds become minutes rounded up, and never less than 1: 0, 30 and 60 give 1, 61 gives 2,
    // 900 gives 15. LLONG_MAX is 153722867280912930 minutes and 7 seconds, so it gives ...931.
    // Rounding by adding 59 before the division would overflow there.
    const std::string one = "Too many attempts. Try again in 1 minute.";
    const std::string problem = "Server problem. Try again later.";
    // The message for a 400 depends on what was typed: with both fields filled it is a wrong
    // login, with a blank one a request to fill it in. A 200 without a token or a user with an id
    // other than 0 counts as a server problem. The log takes the error code from the body, or the
    // status text when there is none, so "Login failed: 200 " ends in a space.
    const std::vector<Case> cases = {
        {"unreachable", {.connectionError = true, .error = "Could not connect"},
         "Can't reach " + Host0() + ". Check the connection and try again.", "Login failed: 0 Could not connect"},
        {"wrong password", {.status = 401, .body = R"({"error":"invalid_credentials"})"}, "Wrong email or password.",
         "Login failed: 401 invalid_credentials"},
        {"retry_after 0", tooMany(0), one, "Login failed: 429 too_many_attempts"},
        {"retry_after 30", tooMany(30), one, ""},
        {"retry_after 60", tooMany(60), one, ""},
        {"retry_after 61", tooMany(61), "Too many attempts. Try again in 2 minutes.", ""},
        {"retry_after 900", tooMany(900), "Too many attempts. Try again in 15 minutes.", ""},
        {"retry_after at the top of the range", tooMany(LLONG_MAX),
         "Too many attempts. Try again in 153722867280912931 minutes.", ""},
        {"too many without retry_after", {.status = 429, .body = R"({"error":"too_many_attempts"})"}, one, ""},
        // The server's own refusal of what was typed, such as a password past its length limit.
        {"bad request for an email and a password", {.status = 400, .body = R"({"error":"bad_request"})"},
         "Wrong email or password.", "Login failed: 400 bad_request"},
        {"bad request without a password", {.status = 400, .body = R"({"error":"bad_request"})"},
         "Enter your email and password.", "", "ann@example.org", ""},
        {"bad request with a blank email", {.status = 400, .body = R"({"error":"bad_request"})"},
         "Enter your email and password.", "", " \t", "secret-pw"},
        {"user id 0", {.status = 200, .body = R"({"token":"t","user":{"id":0,"name":"X"}})"}, problem,
         "Login failed: 200 "},
        {"no user", {.status = 200, .body = R"({"token":"t"})"}, problem, ""},
        {"no token", {.status = 200, .body = R"({"user":{"id":3}})"}, problem, ""},
        {"malformed body", {.status = 200, .body = "<html>oops"}, problem, ""},
        {"server error without body", {.status = 502}, problem, "Login failed: 502 Bad Gateway"},
        {"unknown error code", {.status = 403, .body = R"({"error":"banned"})"}, problem, "Login failed: 403 banned"},
        {"a reply far too large",
         {.status = 200,
          .body = R"({"token":"t","user":{"id":3,"name":")" + std::string(100'000, 'x') + R"("}})"},
         problem, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, so that no setting, event or log line of one case can satisfy
        // the checks of the next.
        AccountRig rig;
        CadroAccount& account = rig.Make();
        EXPECT_EQ(rig.LoginWith(c.answer, c.email, c.password), c.message);
        EXPECT_FALSE(account.IsLoggedIn());
        EXPECT_FALSE(account.Busy());
        EXPECT_TRUE(rig.StoredUserGone());
        EXPECT_TRUE(rig.events.empty());
        // A failed login must leave the guest as it was, with no event, since listeners have
        // nothing new to show.
        EXPECT_EQ(account.CurrentIdentity(), rig.Guest());
        if (!c.logged.empty()) {
            EXPECT_TRUE(rig.Logged(c.logged)) << ::testing::PrintToString(rig.Log());
        }
    }
}

TEST(AccountLogin, ATokenThePlugInCannotSealHoldsForThisRunOnly) {
    AccountRig rig;
    // The login itself must still succeed. The token then lives in memory only, and the log tells
    // why the next start will be a guest's.
    rig.plugin.canEncrypt = false;
    CadroAccount& account = rig.Make();
    EXPECT_EQ(rig.LoginWith({.status = 200, .body = Ann}), std::nullopt);
    EXPECT_TRUE(account.IsLoggedIn());
    EXPECT_FALSE(rig.stepped.Settings().HasKey("secure_auth_token"));
    EXPECT_TRUE(rig.Logged("Login: the token couldn't be stored securely; logged in for this run only"));
}

TEST(AccountLogin, ALoginWhoseTokenCannotBeSealedDropsTheOlderLoginsToken) {
    AccountRig rig;
    rig.StoreLogin("tok-old", 7);
    // Keeps the start check of the old token unanswered, so that it can't refresh or end the login
    // while Bob logs in.
    rig.stepped.Web().Hold(MeUrl());
    rig.Make();
    rig.plugin.canEncrypt = false;
    constexpr const char* Bob = R"({"token":"tok-bob","user":{"id":9,"name":"Bob","email":"bob@example.org"}})";
    EXPECT_EQ(rig.LoginWith({.status = 200, .body = Bob}, "bob@example.org"), std::nullopt);
    EXPECT_EQ(rig.account->AuthorizationHeader(), "Bearer tok-bob");
    // Storing Bob's user while keeping the older sealed token would make the next start act as Bob
    // with Ann's token. When the new token can't be sealed, the old one therefore has to go too.
    EXPECT_FALSE(rig.stepped.Settings().HasKey("secure_auth_token"));

    // The next start: no token to pair with Bob's stored identity.
    CadroAccount& restarted = rig.Make();
    EXPECT_FALSE(restarted.IsLoggedIn());
    EXPECT_EQ(restarted.CurrentIdentity(), rig.Guest());
}

TEST(AccountLogin, TheLoginIsMadeOnTheServerSelectedWhenItStarts) {
    AccountRig rig;
    CadroAccount& account = rig.Make();
    const std::string other = CadroPrefs::ServerHosts()[1];
    // When the first two entries are the same there is no second server to switch to, and the test
    // would prove nothing.
    if (other == Host0()) GTEST_SKIP() << "the build lists one server only";
    rig.stepped.Web().Respond(LoginUrl(other), 200, Ann);
    CadroPrefs::SetServerHost(other);
    // The empty done shows that a caller may leave the callback out. The host is fixed at this
    // call, so the change below must affect neither the request nor the server kept with the
    // login.
    account.Login("ann@example.org", "pw", {});
    CadroPrefs::SetServerHost(Host0());  // a change while the request runs does not move it
    rig.Frames();
    EXPECT_EQ(account.Server(), other);
    EXPECT_EQ(account.CurrentIdentity().domain, other);
}

TEST(AccountLogout, ClearsAtOnceAndTellsTheServerInTheBackground) {
    AccountRig rig;
    rig.StoreLogin("tok-old", 7);
    // The logout request fails on purpose: the rider must end up logged out whether or not the
    // server can be told.
    rig.stepped.Web().FailConnection(LogoutUrl());
    rig.stepped.Web().Hold(MeUrl());
    CadroAccount& account = rig.Make();
    ASSERT_TRUE(account.IsLoggedIn());

    // No frame is stepped between this call and the checks that follow, so the clearing, the event
    // and the log line must all happen within Logout itself.
    account.Logout();

    EXPECT_FALSE(account.IsLoggedIn());
    EXPECT_EQ(account.AuthorizationHeader(), std::nullopt);
    EXPECT_TRUE(rig.StoredUserGone());
    EXPECT_EQ(account.CurrentIdentity(), rig.Guest());
    EXPECT_EQ(rig.events, std::vector<std::string>{"Changed"});
    EXPECT_TRUE(rig.Logged("Logged out"));
    rig.Frames();
    const auto* sent = rig.stepped.Web().LastTo(LogoutUrl());
    ASSERT_NE(sent, nullptr) << "sent even though the answer does not matter";
    EXPECT_EQ(sent->method, platform::WebMethod::Post);
    // The request goes out with the token the account has already dropped, because the server
    // needs it to know which login to end.
    EXPECT_EQ(sent->headers.Get("Authorization"), "Bearer tok-old");
    EXPECT_FALSE(account.IsLoggedIn());

    account.Logout();  // a guest: nothing
    EXPECT_EQ(rig.stepped.Web().CountOf(LogoutUrl()), 1u);
}

TEST(AccountCheck, TheStartUpCheckRefreshesTheUser) {
    AccountRig rig;
    rig.StoreLogin("tok-ann", 7);
    // Name and email both differ from what StoreLogin wrote, so the values checked after the
    // frames can only come from this answer.
    rig.stepped.Web().Respond(MeUrl(), 200, R"({"user":{"id":7,"name":"Ann B.","email":"annb@example.org"}})");
    CadroAccount& account = rig.Make();
    EXPECT_TRUE(account.IsLoggedIn()) << "trusted before the check answers";
    EXPECT_EQ(account.CurrentIdentity(), (CadroAccount::Identity{"7", "Ann", Host0()}));
    rig.Frames();
    EXPECT_EQ(rig.stepped.Web().LastTo(MeUrl())->headers.Get("Authorization"), "Bearer tok-ann");
    EXPECT_EQ(account.UserName(), "Ann B.");
    EXPECT_EQ(account.Email(), "annb@example.org");
    EXPECT_EQ(account.CurrentIdentity(), (CadroAccount::Identity{"7", "Ann B.", Host0()}));
    EXPECT_EQ(rig.events, std::vector<std::string>{"Changed"});
}

// A server in trouble or a lost connection says nothing about the token, so only a 401 may cost
// the rider the login. The other answers must leave the login, the stored user and the events
// untouched.
TEST(AccountCheck, A401ExpiresTheLoginAndOtherAnswersOnlyLog) {
    struct Case {
        ScriptedAnswer answer;
        bool expires;
        std::string logged;
    };
    // The 200 with user id 0 is an answer without a usable user. It is logged like a failure, with
    // nothing after the status, and must not overwrite the stored id 7.
    const Case cases[] = {
        {{.status = 401, .body = R"({"error":"invalid_token"})"}, true, "Login expired"},
        {{.status = 500, .body = R"({"error":"server_error"})"}, false, "Login check: 500 server_error"},
        {{.status = 200, .body = R"({"user":{"id":0}})"}, false, "Login check: 200 "},
        {{.connectionError = true, .error = "Timeout"}, false, "Login check: 0 Timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        AccountRig rig;
        rig.StoreLogin("tok-ann", 7);
        rig.stepped.Web().Answer(MeUrl(), c.answer);
        CadroAccount& account = rig.Make();
        rig.Frames();
        EXPECT_EQ(account.IsLoggedIn(), !c.expires);
        EXPECT_EQ(rig.StoredUserGone(), c.expires);
        EXPECT_TRUE(rig.Logged(c.logged)) << ::testing::PrintToString(rig.Log());
        // The order is part of the check: Changed comes first, so by the time listeners hear
        // SessionExpired the account is already a guest.
        const std::vector<std::string> expected =
            c.expires ? std::vector<std::string>{"Changed", "SessionExpired"} : std::vector<std::string>{};
        EXPECT_EQ(rig.events, expected);
        if (c.expires) {
            EXPECT_EQ(account.CurrentIdentity(), rig.Guest());
        }
    }
}

TEST(AccountCheck, AnAnswerArrivingAfterALogoutChangesNothing) {
    // Both late answers could do harm: a 200 could bring the user back as "Late", a 401 could
    // report an expired login to a rider who logged out by choice.
    for (long status : {200L, 401L}) {
        SCOPED_TRACE(status);
        AccountRig rig;
        rig.StoreLogin("tok-ann", 7);
        rig.stepped.Web().Respond(MeUrl(), status, R"({"user":{"id":7,"name":"Late"}})");
        rig.stepped.Web().Hold(MeUrl());
        rig.stepped.Web().FailConnection(LogoutUrl());
        CadroAccount& account = rig.Make();
        // Lets the start check go out before the logout, so that its answer is truly on its way
        // when the account changes.
        rig.Frames();
        account.Logout();
        // Drops the Changed event of the logout, so that anything in the list afterwards comes
        // from the late answer.
        rig.events.clear();
        rig.stepped.Web().Release(MeUrl());
        rig.Frames();
        EXPECT_FALSE(account.IsLoggedIn());
        EXPECT_TRUE(rig.StoredUserGone());
        EXPECT_TRUE(rig.events.empty());
        EXPECT_FALSE(rig.Logged("Login expired"));
    }
}

TEST(AccountStart, AStoredTokenWithoutAUserIdIsDiscarded) {
    AccountRig rig;
    // The token can be unsealed, but id 0 is no user, so the pair is useless. The account clears
    // all of it and does not ask the server about it.
    rig.StoreLogin("tok-ann", 0);
    CadroAccount& account = rig.Make();
    EXPECT_FALSE(account.IsLoggedIn());
    EXPECT_TRUE(rig.StoredUserGone());
    rig.Frames();
    EXPECT_EQ(rig.stepped.Web().CountOf(MeUrl()), 0u) << "no check for a discarded login";
    EXPECT_EQ(account.CurrentIdentity(), rig.Guest());
}

TEST(AccountStart, ATokenThatCannotBeUnsealedStartsAGuest) {
    AccountRig rig;
    rig.StoreLogin("tok-ann", 7);
    // The stored token is there but can't be read, so there is nothing to send and no start check
    // may go out.
    rig.plugin.canDecrypt = false;
    CadroAccount& account = rig.Make();
    rig.Frames();
    EXPECT_FALSE(account.IsLoggedIn());
    EXPECT_EQ(rig.stepped.Web().CountOf(MeUrl()), 0u);
}

TEST(AccountStart, ATokenNoKeyWillOpenIsLoggedAndClearedOneOutOfReachIsKept) {
    // The two cases differ in whether the key may come back. If it is gone for good, the stored
    // login is dead weight and is cleared; if it is only out of reach, clearing would throw away a
    // login that the next run could still open.
    struct Case {
        bool keyUnreachable;
        std::string logged;
    };
    const Case cases[] = {
        {false, "Login: the stored token can't be unsealed (the scripted key is gone); logged out"},
        {true, "Login: the stored token can't be unsealed in this run (the scripted key is out of reach); a guest "
               "until it can"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        AccountRig rig;
        rig.StoreLogin("tok-ann", 7);
        // Held so that the second start, which may be logged in, stays as it was read from the
        // settings and gets no answer from the server.
        rig.stepped.Web().Hold(MeUrl());
        rig.plugin.canDecrypt = false;
        rig.plugin.keyUnreachable = c.keyUnreachable;
        CadroAccount& account = rig.Make();
        EXPECT_FALSE(account.IsLoggedIn());
        EXPECT_EQ(account.CurrentIdentity(), rig.Guest());
        EXPECT_EQ(rig.StoredUserGone(), !c.keyUnreachable) << "the old account settings";
        EXPECT_TRUE(rig.Logged(c.logged)) << ::testing::PrintToString(rig.Log());

        // The next start, the key back.
        rig.plugin.canDecrypt = true;
        // A second start on the same settings: the login returns exactly when it was kept. Where
        // it was cleared, a working key has nothing left to open.
        EXPECT_EQ(rig.Make().IsLoggedIn(), c.keyUnreachable);
    }
}

// Runs of the app with the desktop plug-in over one key file and one scripted keyring, whose
// answer changes between (and within) runs.
TEST(AccountStart, AKeyringOutageNeverCostsTheLoginOfTheRunAfterIt) {
    using Found = platform::secure::KeyKeeper::Found;
    constexpr const char* Bob = R"({"token":"tok-bob","user":{"id":9,"name":"Bob","email":"bob@example.org"}})";
    // answerAtThatLogin is what the keyring says at the time of the login during the outage and is
    // not used when there is none. tokenAfter is the token expected once the keyring is back, with
    // nullopt for a guest.
    struct Case {
        const char* what;
        bool loginDuringTheOutage;
        Found answerAtThatLogin;
        std::optional<std::string> tokenAfter;
    };
    const Case cases[] = {
        {"no login while it is out", false, Found::Unavailable, "tok-ann"},
        {"a login once its prompt is answered", true, Found::Yes, "tok-bob"},
        // Sealed nowhere, and Ann's token gone with it: nothing is paired with Bob.
        {"a login while it is still out", true, Found::Unavailable, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountRig rig;
        platform::testing::TempFolder config;
        const auto keyFile = config.Path() / "cadro" / "secure-store.key";
        account_test::KeyringScript keyring;
        std::unique_ptr<platform::secure::DesktopSecureStore> plugin;
        // Each run gets a new plug-in, so nothing an earlier one learned about the key carries
        // over. The settings, the key file's path and the keyring script stay the same between the
        // runs.
        auto run = [&]() -> CadroAccount& {
            plugin = std::make_unique<platform::secure::DesktopSecureStore>(
                std::make_unique<account_test::ScriptedKeyring>(keyring),
                std::make_unique<platform::secure::KeyFile>(keyFile));
            SecureStore::Install(plugin.get());
            return rig.Make();
        };
        rig.stepped.Web().Hold(MeUrl());

        run();
        // Ann's token is sealed while the script still gives its first answer. The checks on
        // keyFile below show that the key does not end up in the file.
        ASSERT_EQ(rig.LoginWith({.status = 200, .body = Ann}), std::nullopt);

        keyring.answer = Found::Unavailable;
        CadroAccount& outage = run();
        EXPECT_FALSE(outage.IsLoggedIn());
        // During the outage the plug-in must not fall back to making a key in the file. Tokens
        // sealed with such a key would depend on which of the two keys a later run happened to
        // find.
        EXPECT_FALSE(std::filesystem::exists(keyFile)) << "no second key";
        if (c.loginDuringTheOutage) {
            // Changed within the run, with the same plug-in: in the second case the keyring is
            // reachable by the time Bob logs in, so his token can be sealed and is found by the
            // run after it.
            keyring.answer = c.answerAtThatLogin;
            // Takes away the answer scripted for Ann's login, so that Bob's login gets his own.
            rig.stepped.Web().ClearAnswers();
            EXPECT_EQ(rig.LoginWith({.status = 200, .body = Bob}, "bob@example.org"), std::nullopt);
        }

        keyring.answer = Found::Yes;
        CadroAccount& back = run();
        if (c.tokenAfter) {
            EXPECT_EQ(back.AuthorizationHeader(), "Bearer " + *c.tokenAfter);
        } else {
            EXPECT_FALSE(back.IsLoggedIn());
            EXPECT_EQ(back.CurrentIdentity(), rig.Guest());
        }
        EXPECT_FALSE(std::filesystem::exists(keyFile));
        // The plug-in is local to this pass and is destroyed before the rig, so it has to be
        // uninstalled here and not left to the rig's destructor.
        SecureStore::Install(nullptr);
    }
}

TEST(AccountStart, AFreshInstallForgetsATokenLeftBehind) {
    AccountRig rig;
    rig.StoreLogin("tok-ann", 7);
    rig.stepped.Settings().DeleteKey(SecureStore::InitializedKey);  // settings restored from a backup
    CadroAccount& account = rig.Make();
    EXPECT_FALSE(account.IsLoggedIn());
    // The start sets the marker itself, so a login made from now on is kept by the next start.
    EXPECT_EQ(rig.stepped.Settings().GetInt(SecureStore::InitializedKey), 1);
}

TEST(AccountStart, TheLoginsServerBecomesTheSelectedServer) {
    const std::string other = CadroPrefs::ServerHosts()[1];
    if (other == Host0()) GTEST_SKIP() << "the build lists one server only";
    AccountRig rig;
    rig.StoreLogin("tok-ann", 7, other);
    rig.stepped.Web().Respond(MeUrl(other), 200, R"({"user":{"id":7,"name":"Ann"}})");
    CadroAccount& account = rig.Make();
    // The stored login decides the selected server. Otherwise the app would offer one server while
    // the rider's token belongs to another.
    EXPECT_EQ(CadroPrefs::ServerHost(), other);
    EXPECT_EQ(account.SignUpUrl(), "https://" + other + "/trails/user_register.html");
    rig.Frames();
    // Counted on the login's own host, which shows that the token was sent to the server that
    // issued it.
    EXPECT_EQ(rig.stepped.Web().CountOf(MeUrl(other)), 1u);
    CadroPrefs::SetServerHost(Host0());
}

TEST(AccountExpire, BringsTheRiderBackToAGuestOnce) {
    AccountRig rig;
    rig.StoreLogin("tok-ann", 7);
    rig.stepped.Web().Hold(MeUrl());
    CadroAccount& account = rig.Make();
    account.Expire();
    // The second call meets a guest and must do nothing. Several requests may each report the same
    // dead token, and the rider should be told once.
    account.Expire();
    EXPECT_FALSE(account.IsLoggedIn());
    EXPECT_TRUE(rig.StoredUserGone());
    EXPECT_EQ(rig.events, (std::vector<std::string>{"Changed", "SessionExpired"}));
}

TEST(AccountGuest, TheGuestNameIsTrimmedAndEmptyMeansTheDevicesName) {
    AccountRig rig;
    CadroAccount& account = rig.Make();
    account.SetGuestName("  Bob \t");
    EXPECT_EQ(account.GuestName(), "Bob");
    EXPECT_EQ(account.CurrentIdentity(), (CadroAccount::Identity{CadroPrefs::InstallId(), "Bob", "cadro"}));
    // Changed between the two names, so that "Pixel 9" shows the device's name is read when the
    // blank name is set and not when the account was made.
    rig.stepped.System().deviceName = "Pixel 9";
    account.SetGuestName("   ");
    EXPECT_EQ(rig.stepped.Settings().GetString("user_name"), "Pixel 9") << "stored, not left to the default";
    EXPECT_EQ(account.CurrentIdentity().name, "Pixel 9");
    // Both calls raise Changed, including the one that falls back to the device's name.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"Changed", "Changed"}));
}

TEST(AccountGuest, ALoggedInRiderKeepsTheAccountIdentityWhenTheGuestNameChanges) {
    AccountRig rig;
    rig.StoreLogin("tok-ann", 7);
    rig.stepped.Web().Hold(MeUrl());
    CadroAccount& account = rig.Make();
    // The guest name is stored even while an account is in use, though it doesn't show until the
    // login ends, as the last check proves.
    account.SetGuestName("Bob");
    EXPECT_EQ(account.CurrentIdentity(), (CadroAccount::Identity{"7", "Ann", Host0()}));
    account.Expire();
    EXPECT_EQ(account.CurrentIdentity().name, "Bob");
}

TEST(AccountReply, ReadsAnySubsetOfTheKeys) {
    // userId tells a reply without a user (nullopt) from one whose user has no usable id (0). For
    // a body that is not parsed, the fields after parsed are not looked at.
    struct Case {
        const char* body;
        bool parsed;
        std::string token;
        std::optional<int> userId;
        std::string error;
        long long retryAfter;
    };
    // Values of the wrong type count as missing and do not spoil the rest: null and 7 leave token,
    // user and error empty, and the id "5" as a string gives 0. A fraction is cut, 30.7 to 30, and
    // 1e300 is held at LLONG_MAX. A leading UTF-8 byte order mark is skipped, while an empty,
    // unfinished or non-object body gives no reply.
    const Case cases[] = {
        {R"({"token":"t","user":{"id":5,"name":"N","email":"e"},"extra":[1]})", true, "t", 5, "", 0},
        {R"({"error":"too_many_attempts","retry_after":90})", true, "", std::nullopt, "too_many_attempts", 90},
        {R"({"retry_after":30.7})", true, "", std::nullopt, "", 30},
        {R"({"retry_after":1e300})", true, "", std::nullopt, "", LLONG_MAX},
        {R"({"token":null,"user":null,"error":7})", true, "", std::nullopt, "", 0},
        {R"({"user":{"id":"5"}})", true, "", 0, "", 0},
        {"\xEF\xBB\xBF{\"token\":\"bom\"}", true, "bom", std::nullopt, "", 0},
        {"", false, "", std::nullopt, "", 0},
        {"[1,2]", false, "", std::nullopt, "", 0},
        {"{\"token\":", false, "", std::nullopt, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = CadroAccount::ParseReply(c.body);
        ASSERT_EQ(reply.has_value(), c.parsed);
        if (!reply) continue;
        EXPECT_EQ(reply->token, c.token);
        // Compares the ids as optionals, so that a missing user and a user with id 0 can't pass
        // for each other.
        EXPECT_EQ(reply->user ? std::optional<int>(reply->user->id) : std::nullopt, c.userId);
        EXPECT_EQ(reply->error, c.error);
        EXPECT_EQ(reply->retry_after, c.retryAfter);
    }
}

TEST(AccountUrls, SignUpAndApiFollowTheSelectedServer) {
    AccountRig rig;
    CadroAccount& account = rig.Make();
    EXPECT_EQ(account.SignUpUrl(), "https://" + Host0() + "/trails/user_register.html");
    // ApiUrl takes the host as given, without regard to the selected server, which is what lets a
    // login keep using its own.
    EXPECT_EQ(CadroAccount::ApiUrl("h.example", "me.php"), "https://h.example/api/auth/me.php");
}

}  // namespace
