// The secure store's calls with the desktop plug-in over the SQLite settings file, and a trail
// file GET from the reference server while logins hash on its workers, beside the same GET on an
// idle server.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/SecureStore.h"
#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/SqliteSettingsStore.h"
#include "platform/secure/DesktopSecureStore.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "server/Accounts.h"
#include "server/HttpsServer.h"

namespace {

namespace fs = std::filesystem;

// The desktop plug-in (key in a file) over a real settings file.
struct SecureStoreRig {
    SecureStoreRig() {
        std::string error;
        settings = platform::SqliteSettingsStore::Open(folder.Path() / "settings.db", error);
        services = std::make_unique<platform::ScopedServices>(platform::ServiceSet{.log = &log, .settings = settings.get()});
        plugin = std::make_unique<platform::secure::DesktopSecureStore>(
            nullptr, std::make_unique<platform::secure::KeyFile>(folder.Path() / "config" / "secure-store.key"));
        cadro::SecureStore::Install(plugin.get());
    }
    // The store was given a raw pointer, so it is cleared here, before the members and the plug-in
    // among them are destroyed.
    ~SecureStoreRig() { cadro::SecureStore::Install(nullptr); }

    // First member, so destroyed last: the plug-in and the settings database inside the folder are
    // gone before it is.
    platform::testing::TempFolder folder;
    platform::testing::CapturingLog log;
    std::unique_ptr<platform::SqliteSettingsStore> settings;
    std::unique_ptr<platform::ScopedServices> services;
    std::unique_ptr<platform::secure::DesktopSecureStore> plugin;
};

const std::string Token(64, 'f');  // a token's length

void BM_AccountSecureStoreGet(benchmark::State& state) {
    SecureStoreRig rig;
    // The value must exist for Get to measure a real read. After SkipWithError the loop below runs
    // no iterations.
    if (!cadro::SecureStore::Set("auth_token", Token)) state.SkipWithError("cannot seal");
    for (auto _ : state) benchmark::DoNotOptimize(cadro::SecureStore::Get("auth_token"));
}
BENCHMARK(BM_AccountSecureStoreGet);

void BM_AccountSecureStoreSet(benchmark::State& state) {
    SecureStoreRig rig;
    for (auto _ : state) benchmark::DoNotOptimize(cadro::SecureStore::Set("auth_token", Token));
}
BENCHMARK(BM_AccountSecureStoreSet);

constexpr int Riders = 20;
constexpr const char* CoverPath = "/trails/demo/cover.jpg";
constexpr std::size_t CoverBytes = 64 * 1024;  // a cover picture

// The reference server in this process with one account per rider and a trail file.
struct LoginLoad {
    LoginLoad() {
        platform::testing::WriteFile(data.Path() / "trails" / "demo" / "cover.jpg", std::string(CoverBytes, 'c'));
        {
            // The inner scope releases the accounts before the server is created on the same data
            // folder.
            auto opened = cadro::server::OpenAccounts(data.Path());
            for (int i = 0; i < Riders; ++i)
                (void)opened.accounts->Create(Email(i), "Rider " + std::to_string(i), "pedal pedal");
        }
        cadro::server::HttpsConfig config;
        config.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port; Client() asks the server for the actual one.
        config.port = 0;
        config.data_dir = data.Path();
        config.log_requests = false;
        config.log = {};
        config.max_connections_per_address = 4 * Riders;  // every rider here comes from loopback
        server = std::make_unique<cadro::server::HttpsServer>(config);
        // Opened on this thread so that `ok` is settled before the constructor returns; only the
        // serving loop moves to `runner`.
        ok = server->Open();
        if (ok) runner = std::thread([this] { server->Run(); });
    }
    // The login threads use the server, so they are joined before it stops. Stop() must come
    // before the join, which waits for Run() to return. After a failed open there is no thread to
    // join.
    ~LoginLoad() {
        StopLogins();
        server->Stop();
        if (runner.joinable()) runner.join();
    }

    static std::string Email(int i) { return "rider" + std::to_string(i) + "@example.org"; }

    // The server's own certificate serves as the trust root, and verification stays on. Keep-alive
    // lets one connection carry many requests, so the timed GETs need not repeat the TLS
    // handshake.
    std::unique_ptr<httplib::SSLClient> Client() const {
        auto c = std::make_unique<httplib::SSLClient>("localhost", server->Port());
        c->set_ca_cert_path(server->CertificatePath().c_str());
        c->enable_server_certificate_verification(true);
        c->set_keep_alive(true);
        return c;
    }

    // `count` riders log in over and over, each on a connection of its own.
    void StartLogins(int count) {
        for (int i = 0; i < count; ++i) {
            logins.emplace_back([this, i] {
                auto client = Client();
                const std::string body = nlohmann::json{{"email", Email(i)}, {"password", "pedal pedal"}}.dump();
                // Checked only between requests, so StopLogins() waits for a login in flight.
                // Failed or refused logins are retried but not counted in `done`.
                while (!stop) {
                    auto r = client->Post("/api/auth/login.php", body, "application/json");
                    if (r && r->status == 200) ++done;
                }
            });
        }
    }
    void StopLogins() {
        stop = true;
        for (auto& t : logins) t.join();
        logins.clear();
        // Reset only after every thread is joined, or one could miss the signal and carry on. It
        // also lets StartLogins() be used again, and a second call with no threads, as from the
        // destructor, does nothing.
        stop = false;
    }

    platform::testing::TempFolder data;
    std::unique_ptr<cadro::server::HttpsServer> server;
    std::thread runner;
    bool ok = false;
    std::vector<std::thread> logins;
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
};

// range(0): riders logging in at the same time (0: an idle server).
void BM_AccountTrailGetWhileLoggingIn(benchmark::State& state) {
    LoginLoad load;
    if (!load.ok) {
        state.SkipWithError("the server did not open");
        return;
    }
    auto client = load.Client();
    // Opens the connection and proves the file is served before timing starts, so the first timed
    // GET does not include the connection setup.
    if (auto warm = client->Get(CoverPath); !warm || warm->status != 200) {
        state.SkipWithError("no trail file");
        return;
    }
    load.StartLogins(static_cast<int>(state.range(0)));
    if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all hashing
    // Logins finished during the warm-up are subtracted: if `done` goes from 6 to 46 in 2 s, the
    // rate is 20 per second.
    const long before = load.done;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto r = client->Get(CoverPath);
        if (!r || r->status != 200 || r->body.size() != CoverBytes) state.SkipWithError("GET failed");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["logins_per_s"] = static_cast<double>(load.done - before) / seconds;
    load.StopLogins();
}
// Real time is needed because the GET mostly waits for server threads, and that wait would not
// show in this thread's CPU time.
BENCHMARK(BM_AccountTrailGetWhileLoggingIn)->Arg(0)->Arg(Riders)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
