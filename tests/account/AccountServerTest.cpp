// The account over the real web client and the desktop secure-store plug-in against the reference
// server: started in this process, and as its own process (the account made with `add-user`).
// A restart of the app is a new account component and a new plug-in over the same settings and
// key file.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "app/SecureStore.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/secure/DesktopSecureStore.h"
#include "platform/testing/SteppedHost.h"
#include "platform/web/CurlWebClient.h"
#include "server/ServerHttpsSupport.h"
#include "server/ServerSpawn.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cadro::CadroAccount;
using cadro::CadroPrefs;
using cadro::SecureStore;
using cadro::server::testing::RunningServer;
using cadro::server::testing::TempDir;

// The in-process sign-up form in ServerUnderTest::Start spells out this email and password again,
// URL-encoded as "gina%40example.org" and "spin+class+42". Change both places together, or the
// logins of the in-process runs fail.
constexpr const char* Email = "gina@example.org";
constexpr const char* Password = "spin class 42";

enum class ServerKind { InProcess, Process };

// The reference server, in this process or as cadro-server, with the account Gina on it.
class ServerUnderTest {
public:
    // Nothing runs until Start. The data folder is kept as a path, so whoever passes it must keep
    // the folder in place until Stop.
    ServerUnderTest(ServerKind kind, const fs::path& data) : kind(kind), data(data) {}
    ~ServerUnderTest() { Stop(); }

    // Empty on success, else what failed.
    std::string Start() {
        if (kind == ServerKind::InProcess) {
            inProcess = std::make_unique<RunningServer>(data);
            if (!inProcess->ok) return inProcess->log.All();
            port = inProcess->port;
            cert = inProcess->cert;
            // Here the server has to be up first, because the account is made through its sign-up
            // page. The other branch makes the account before its server starts.
            auto made = cadro::server::testing::PostSignUp(
                *inProcess->Client(),
                "email=gina%40example.org&name=Gina&password=spin+class+42&password2=spin+class+42");
            return made && made->status == 201 ? "" : "sign-up failed";
        }
        // popen hands this line to a shell, so the data path is quoted to keep one with spaces in
        // a single argument.
        const std::string command = std::string(CADRO_SERVER_EXE) + " add-user --data '" + data.string() +
                                    "' " + Email + " Gina 2>/dev/null";
        // Opened for writing, because add-user reads the password from its standard input, ended
        // by a newline.
        FILE* adding = ::popen(command.c_str(), "w");
        if (!adding) return "cannot start add-user";
        std::fputs(Password, adding);
        std::fputs("\n", adding);
        // pclose waits for add-user to finish, so the account is in the data folder before the
        // server is started over it.
        if (::pclose(adding) != 0) return "add-user failed";
        // Port 0 lets the system choose a free port. The chosen one is read back from the server's
        // log below.
        auto child = cadro::server::testing::Spawn(
            {"https", "--port", "0", "--bind", "127.0.0.1", "--data", data.string(), "--quiet"});
        if (!child) return "cannot start cadro-server";
        process = *child;
        std::string log;
        if (!cadro::server::testing::ReadLogUntil(*process, "as CADRO_CA_FILE", log)) return log;
        port = cadro::server::testing::PortAfter(log, "listening on https://localhost", '/');
        cert = data / "tls" / "cert.pem";
        return port > 0 ? "" : log;
    }

    // Runs again from the destructor after a test has stopped the server itself. Resetting process
    // keeps that second call from signalling the same pid again.
    void Stop() {
        if (inProcess) inProcess->Stop();
        if (process) {
            ::kill(process->pid, SIGTERM);
            cadro::server::testing::Wait(*process);
            process.reset();
        }
    }

    // A client of the server, as another device or the operator would use it.
    std::unique_ptr<httplib::SSLClient> Client() const {
        // The certificate is verified, so the client connects by the name "localhost" and is given
        // the server's own certificate as its CA file.
        auto c = std::make_unique<httplib::SSLClient>("localhost", port);
        c->set_ca_cert_path(cert.c_str());
        c->enable_server_certificate_verification(true);
        return c;
    }

    int port = 0;
    fs::path cert;

private:
    ServerKind kind;
    fs::path data;
    std::unique_ptr<RunningServer> inProcess;
    std::optional<cadro::server::testing::Child> process;
};

class AccountServer : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        // The connection is redirected for localhost alone, so with another first server the
        // account's requests would not reach the server under test.
        if (CadroPrefs::ServerHosts()[0] != "localhost") GTEST_SKIP() << "the first server is not localhost";
        cadro::AppLog::pending().Clear();
        server = std::make_unique<ServerUnderTest>(GetParam(), data.Path());
        const std::string failed = server->Start();
        // A failed start ends SetUp here and skips the test body, but TearDown still runs. It
        // copes, since object is still null and the pointers it resets may be empty.
        ASSERT_EQ(failed, "");
        curl = std::make_unique<platform::CurlWebClient>(platform::CurlWebClient::Options{
            .extraCaFile = server->cert, .connectTo = "localhost:443:127.0.0.1:" + std::to_string(server->port)});
        installed = std::make_unique<platform::testing::PolledService>(stepped, &platform::ServiceSet::web, *curl);
    }

    // The order matters: the app goes first while the web service is still installed, then the
    // service, which holds a reference to the client, and then the client.
    void TearDown() override {
        StopApp();
        installed.reset();
        curl.reset();
        SecureStore::Install(nullptr);
    }

    // A start of the app: a fresh plug-in over the key file, a fresh account over the settings.
    CadroAccount& StartApp() {
        StopApp();
        // The plug-in must be installed before the account's Init, which already takes up the
        // stored login: tests expect IsLoggedIn to be true with no frame stepped in between.
        plugin = std::make_unique<platform::secure::DesktopSecureStore>(
            nullptr, std::make_unique<platform::secure::KeyFile>(config.Path() / "cadro" / "secure-store.key"));
        SecureStore::Install(plugin.get());
        object = &stepped.GetHost().CreateObject("CadroApp");
        account = &object->AddComponent<CadroAccount>();
        account->Init(nullptr);
        // Subscribed after Init, so the counters miss whatever Init itself raises. They are not
        // reset by a restart and add up over the whole test.
        account->SessionExpired.Subscribe([this] { ++expired; });
        account->Changed.Subscribe([this] { ++changed; });
        return *account;
    }
    void StopApp() {
        if (!object) return;
        stepped.GetHost().Destroy(*object);
        // One more frame runs after Destroy while the plug-in is still installed. The plug-in is
        // freed last, once SecureStore no longer points to it.
        stepped.Step();
        object = nullptr;
        account = nullptr;
        SecureStore::Install(nullptr);
        plugin.reset();
    }

    template <typename Done>
    bool StepUntil(Done done) {
        return stepped.StepUntil(done, 1.0 / 60, 30s, 1ms);
    }

    // Logs in and waits for done; the message it was given.
    std::optional<std::string> LogIn(const std::string& password) {
        // The outer optional tells whether done was called, the inner one is its message, where
        // nullopt means success. Without an answer in time the result is "no answer", which can't
        // be taken for a success.
        std::optional<std::optional<std::string>> result;
        account->Login(Email, password, [&](const std::optional<std::string>& m) { result = m; });
        EXPECT_TRUE(StepUntil([&] { return result.has_value(); }));
        return result.value_or("no answer");
    }
    // Drops the 7 characters of "Bearer ". Call it only while logged in, because substr(7) of the
    // empty fallback throws std::out_of_range.
    std::string Token() const { return account->AuthorizationHeader().value_or("").substr(7); }
    // Asks the server directly, past the app, whether it still accepts the token. The result is -1
    // when no answer came at all.
    int MeStatus(const std::string& token) {
        auto r = server->Client()->Get("/api/auth/me.php", {{"Authorization", "Bearer " + token}});
        return r ? r->status : -1;
    }

    TempDir data;
    platform::testing::TempFolder config;
    platform::testing::SteppedHost stepped;
    std::unique_ptr<ServerUnderTest> server;
    std::unique_ptr<platform::CurlWebClient> curl;
    std::unique_ptr<platform::testing::PolledService> installed;
    std::unique_ptr<platform::secure::DesktopSecureStore> plugin;
    platform::SceneObject* object = nullptr;
    CadroAccount* account = nullptr;
    int expired = 0;
    int changed = 0;
};

TEST_P(AccountServer, ALoginSurvivesARestartSealedOnDiskAndTheStartCheckRefreshesIt) {
    StartApp();
    ASSERT_EQ(LogIn(Password), std::nullopt);
    const std::string token = Token();
    ASSERT_EQ(token.size(), 64u);
    const std::string sealed = stepped.Settings().GetString("secure_auth_token");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find(token), std::string::npos) << "never stored in the clear";
    EXPECT_EQ(account->UserName(), "Gina");
    EXPECT_GT(account->UserId(), 0);

    // Spoils the stored name between the runs, so that "Gina" below can only have come from the
    // server's answer.
    stepped.Settings().SetString("auth_user_name", "stale name");
    CadroAccount& restarted = StartApp();
    EXPECT_TRUE(restarted.IsLoggedIn()) << "the token unsealed from the store";
    EXPECT_EQ(Token(), token);
    ASSERT_TRUE(StepUntil([&] { return restarted.UserName() == "Gina"; })) << "the check at start refreshes the user";
    EXPECT_EQ(expired, 0);
    EXPECT_EQ(restarted.CurrentIdentity().name, "Gina");
}

TEST_P(AccountServer, LogoutRevokesTheTokenOnTheServer) {
    StartApp();
    ASSERT_EQ(LogIn(Password), std::nullopt);
    const std::string token = Token();
    EXPECT_EQ(MeStatus(token), 200);
    account->Logout();
    EXPECT_FALSE(account->IsLoggedIn());
    // Logout tells the server in the background, so the token may still be accepted for a few
    // frames.
    EXPECT_TRUE(StepUntil([&] { return MeStatus(token) == 401; }));
}

TEST_P(AccountServer, ALoginRevokedOnTheServerExpiresAtTheNextStart) {
    StartApp();
    ASSERT_EQ(LogIn(Password), std::nullopt);
    const std::string token = Token();
    // Revoked from outside the app, which still has the token stored and can't know of it until it
    // asks.
    auto revoked = server->Client()->Post("/api/auth/logout.php", {{"Authorization", "Bearer " + token}}, "", "");
    ASSERT_TRUE(revoked);
    ASSERT_EQ(revoked->status, 200);

    CadroAccount& restarted = StartApp();
    EXPECT_TRUE(restarted.IsLoggedIn()) << "trusted until the check answers";
    ASSERT_TRUE(StepUntil([&] { return expired > 0; }));
    EXPECT_FALSE(restarted.IsLoggedIn());
    EXPECT_FALSE(stepped.Settings().HasKey("secure_auth_token"));
    EXPECT_EQ(restarted.CurrentIdentity().domain, "cadro") << "a guest again";
}

TEST_P(AccountServer, WrongPasswordsAreToldAndTheSixthIsToldWhenToComeBack) {
    StartApp();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(LogIn("not it"), "Wrong email or password.") << i;
    // The sixth attempt uses the right password, so its refusal comes from the lock and not from
    // the password. The lock stays within this test, as each test has its own data folder.
    const auto sixth = LogIn(Password);
    EXPECT_EQ(sixth, "Too many attempts. Try again in 15 minutes.") << "the right password too, while locked";
    EXPECT_FALSE(account->IsLoggedIn());
}

TEST_P(AccountServer, APasswordPastTheServersLengthLimitIsToldAsWrong) {
    StartApp();
    EXPECT_EQ(LogIn(std::string(4096, 'p')), "Wrong email or password.") << "the rider did type both";
    EXPECT_FALSE(account->IsLoggedIn());
}

TEST_P(AccountServer, AnUnreachableServerIsSaidSo) {
    StartApp();
    // Stopped after the app has started, so it is the login request itself that finds nobody
    // listening.
    server->Stop();
    EXPECT_EQ(LogIn(Password), "Can't reach localhost. Check the connection and try again.");
}

INSTANTIATE_TEST_SUITE_P(Servers, AccountServer, ::testing::Values(ServerKind::InProcess, ServerKind::Process),
                         [](const ::testing::TestParamInfo<ServerKind>& p) { return p.param == ServerKind::InProcess ? "InProcess" : "Process"; });

}  // namespace
