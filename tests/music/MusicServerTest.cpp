// My Music over the real web client against the reference HTTPS server on loopback, with real
// accounts and tokens.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MusicTestSupport.h"
#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "app/CadroPrefs.h"
#include "music/MyMusic.h"
#include "platform/Services.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "platform/web/CurlWebClient.h"
#include "platform/web/WebRequest.h"
#include "server/Accounts.h"
#include "server/HttpsServer.h"
#include "server/MusicSpace.h"
#include "server/Store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cadro::MyMusic;
using platform::WebRequest;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using State = MyMusic::State;

// Runs My Music end to end: the fixture fills a data folder with an account, an HTTPS server
// serves it from a background thread, and the tests drive app installs frame by frame through the
// curl client. Start has to come before NewInstall and OnServer, which use the store, server and
// token it sets. Test and server share the data folder, so a track added or a token revoked
// directly shows up in the server's answers. Results are read from the track codes the app shows,
// the files on disk and plain response codes.
constexpr std::uint64_t MiB = 1 << 20;
const std::string Base = "https://localhost/api/music/";

// `bytes` long, starting with an MPEG audio frame header, different at every offset.
std::string Mp3Bytes(std::size_t bytes, unsigned seed = 1) {
    std::string s(bytes, '\0');
    // Multiplying by 131 alone would repeat after 256 bytes; the i / 251 term shifts the pattern
    // so that a block written at the wrong place shows in a comparison. With seed 1 the values
    // before the header goes in begin 1, 132, 7 (263 & 0xff). Another seed gives a different track
    // of the same length.
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xff);
    const char header[] = {'\xFF', '\xFB', '\x90', '\x64'};
    // The min keeps the copy inside strings shorter than the header; for 0 bytes nothing is
    // copied.
    std::copy(header, header + std::min<std::size_t>(4, bytes), s.begin());
    return s;
}

// The HTTPS server in this process on a free port, its log kept.
class Server {
public:
    // When Open fails no thread is started and ok stays false, which the fixture's Start asserts.
    // The thread captures this, so the object has to stay where it was built.
    Server(const fs::path& data, std::uint64_t quota, std::uint64_t maxTrack) : server(Config(data, quota, maxTrack)) {
        ok = server.Open();
        if (ok) runner = std::thread([this] { server.Run(); });
    }
    ~Server() { Stop(); }
    // Runs again from the destructor after a test has stopped the server itself; joinable() is
    // false by then, as it is when Open failed, so there is no second join. The join relies on Run
    // returning once Stop was called.
    void Stop() {
        server.Stop();
        if (runner.joinable()) runner.join();
    }
    std::uint16_t Port() const { return server.Port(); }
    fs::path Certificate() const { return server.CertificatePath(); }
    std::string Log() {
        std::scoped_lock guard(lock);
        return lines;
    }
    bool ok = false;

private:
    cadro::server::HttpsConfig Config(const fs::path& data, std::uint64_t quota, std::uint64_t maxTrack) {
        cadro::server::HttpsConfig c;
        c.bind_address = "127.0.0.1";
        c.port = 0;
        c.data_dir = data;
        c.threads = 4;
        c.music_quota_bytes = quota;
        c.music_max_track_bytes = maxTrack;
        // The callback captures this while the server member is still being built, so it may use
        // just the members declared before it, lock and lines.
        c.log = [this](std::string_view line) {
            std::scoped_lock guard(lock);
            lines.append(line).append("\n");
        };
        return c;
    }
    std::mutex lock;  // guards lines, written by the server's threads
    std::string lines;
    // Declared after lock and lines, so it is destroyed before them and its log callback can't
    // reach members that are gone.
    cadro::server::HttpsServer server;
    std::thread runner;
};

// One install of the app: its own data folder, the real web client, My Music on a logged-in
// account of the server.
class Install {
public:
    Install(const Server& server, const std::string& token, std::int64_t userId)
        : curl(platform::CurlWebClient::Options{.extraCaFile = server.Certificate(),
                                                .connectTo = "localhost:443:127.0.0.1:" + std::to_string(server.Port())}),
          installed(stepped, &platform::ServiceSet::web, curl) {
        account.loggedIn = true;
        account.server = "localhost";
        account.userId = userId;
        account.token = token;
    }
    // The component is destroyed and one more frame is run while the account and the web client
    // still exist, since members go after this body.
    ~Install() {
        if (music) stepped.GetHost().Destroy(music->Object());
        stepped.Step();
    }
    // Files that the first load should find have to be in Dir() before this call, because Settle
    // waits here until that load is over.
    MyMusic& Start() {
        music = &stepped.GetHost().CreateObject("CadroApp").AddComponent<MyMusic>();
        music->Init(account);
        Settle();
        return *music;
    }
    // Steps frames until nothing is loading or moving; the bound only turns a hang into a failure.
    bool Settle() {
        // Deletes are checked through the tracks' Deleting flag, next to the transfer count.
        // Before Start music is null, so the condition can't hold and the wait runs to its bound.
        return stepped.StepUntil([&] { return music && !music->Loading() && music->Transfers() == 0 && !Deleting(); },
                                 1.0 / 60, 30s, 2ms);
    }
    bool Deleting() const {
        for (const auto& t : music->Tracks())
            if (t->Deleting) return true;
        return false;
    }
    MyMusic::TrackPtr Find(const std::string& name) const {
        for (const auto& t : music->Tracks())
            if (t->Name == name) return t;
        return nullptr;
    }
    std::vector<std::string> Shown() const {
        std::vector<std::string> out;
        // The first letter of a code stands for the server side and the second for the phone: "-C"
        // is on the phone alone, "S-" on the server alone, "SC" on both.
        for (const auto& t : music->Tracks()) out.push_back(t->Name + " " + std::string(MyMusic::Code(t->State)));
        return out;
    }
    fs::path Dir() const { return MyMusic::MusicDir(); }
    // One request through this install's client, with or without the account's token.
    std::shared_ptr<WebRequest> Send(std::shared_ptr<WebRequest> request, bool authorized = true) {
        if (authorized) request->SetHeader("Authorization", "Bearer " + account.token);
        request->Send();
        stepped.StepUntil([&] { return request->IsDone(); }, 1.0 / 60, 30s, 2ms);
        return request;
    }

    music_test::FakeAccount account;  // outlives the component
    platform::testing::SteppedHost stepped;
    platform::CurlWebClient curl;
    // Built from stepped and curl, so it is declared after them and destroyed before them.
    platform::testing::PolledService installed;
    MyMusic* music = nullptr;
};

class MusicServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Base is fixed to localhost, so the tests make sense only if the app's own first server
        // is that host too. A skip in SetUp keeps the test body from running.
        if (cadro::CadroPrefs::ServerHosts()[0] != "localhost") GTEST_SKIP() << "the first server is not localhost";
        cadro::AppLog::pending().Clear();
    }
    // The server, and a rider with a live token.
    void Start(std::uint64_t quota = 1ull << 30, std::uint64_t maxTrack = 64 * MiB) {
        // The account and token are made before the server opens the same folder. The ASSERTs end
        // this helper but not the calling test.
        auto opened = cadro::server::OpenAccounts(data.Path());
        ASSERT_EQ(opened.error, "");
        store = std::move(opened.store);
        accounts = std::move(opened.accounts);
        auto created = accounts->Create("rider@cadro.example", "Rider", "a long password");
        ASSERT_EQ(created.status, cadro::server::Accounts::CreateStatus::Created);
        userId = created.user.id;
        token = Login();
        server = std::make_unique<Server>(data.Path(), quota, maxTrack);
        ASSERT_TRUE(server->ok) << server->Log();
    }
    std::string Login() {
        // EXPECT, since an ASSERT can't be used in a function that returns a value.
        auto login = accounts->Login("rider@cadro.example", "a long password", "127.0.0.1", "test");
        EXPECT_FALSE(login.token.empty());
        return login.token;
    }
    std::unique_ptr<Install> NewInstall() { return std::make_unique<Install>(*server, token, userId); }
    // A track put into the rider's space behind the app's back.
    void OnServer(const std::string& name, const std::string& bytes) {
        // The "put-" prefix keeps the source file apart from the other files in the data folder.
        // AddMusicTrack answers with an error text, empty on success.
        const fs::path file = data.Path() / ("put-" + name);
        WriteFile(file, bytes);
        ASSERT_EQ(cadro::server::AddMusicTrack(*store, data.Path(), userId, name, file), "");
    }

    // Declared first, so the folder is removed after the server, accounts and store that work in
    // it are gone.
    platform::testing::TempFolder data;
    std::unique_ptr<cadro::server::Store> store;
    std::unique_ptr<cadro::server::Accounts> accounts;
    std::unique_ptr<Server> server;
    std::int64_t userId = 0;
    std::string token;
};

TEST_F(MusicServer, AddedOnOneInstallDownloadedOnAnotherAndDeletedOnEitherSide) {
    Start();
    const std::string tune = Mp3Bytes(300 * 1024);
    {
        auto a = NewInstall();
        WriteFile(a->Dir() / "crash.mp3.downloading", "partial");
        a->Start();
        EXPECT_FALSE(fs::exists(a->Dir() / "crash.mp3.downloading"));
        // The upper-case extension is cleaned on adding, so the track is listed as "Tune.mp3". As
        // the rider is logged in, Add also uploads it, and it ends as "SC".
        const fs::path picked = a->stepped.GetPaths().TempDir() / "picked_music" / "Tune.MP3";
        WriteFile(picked, tune);
        a->music->Add({picked.string()});
        ASSERT_TRUE(a->Settle());
        EXPECT_EQ(a->Shown(), (std::vector<std::string>{"Tune.mp3 SC"}));
        EXPECT_EQ(a->music->Status(), "");
    }
    auto b = NewInstall();
    b->Start();
    ASSERT_EQ(b->Shown(), (std::vector<std::string>{"Tune.mp3 S-"}));
    EXPECT_EQ(b->Find("Tune.mp3")->Size, static_cast<std::int64_t>(tune.size()));
    b->music->Download(b->Find("Tune.mp3"));
    ASSERT_TRUE(b->Settle());
    EXPECT_EQ(b->Find("Tune.mp3")->State, State::Both);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 300 KiB of binary data.
    EXPECT_TRUE(ReadFile(b->Dir() / "Tune.mp3") == tune);

    b->music->DeleteFromServer(b->Find("Tune.mp3"), false);
    ASSERT_TRUE(b->Settle());
    EXPECT_EQ(b->Shown(), (std::vector<std::string>{"Tune.mp3 -C"}));
    // A fresh list from the server shows that the track is gone there as well, not just in the
    // app's own list.
    b->music->Load();
    ASSERT_TRUE(b->Settle());
    EXPECT_EQ(b->Shown(), (std::vector<std::string>{"Tune.mp3 -C"}));
    b->music->DeleteFromPhone(b->Find("Tune.mp3"));
    EXPECT_TRUE(b->Shown().empty());
    EXPECT_FALSE(fs::exists(b->Dir() / "Tune.mp3"));
}

TEST_F(MusicServer, TheServerRefusesBadUploadsAndTheAppExplainsThem) {
    // With a 4 MiB quota and a 2 MiB track limit, big.mp3 (3 MiB) breaks the track limit. a.mp3
    // and b.mp3 take 1.5 MiB each, 3 MiB together; c.mp3 would make 4.5 MiB and finds the space
    // full. The cases therefore have to run in this order.
    Start(4 * MiB, 2 * MiB);
    auto app = NewInstall();
    WriteFile(app->Dir() / "fake.mp3", "<html>not music</html>");
    WriteFile(app->Dir() / "big.mp3", Mp3Bytes(3 * MiB));
    WriteFile(app->Dir() / "a.mp3", Mp3Bytes(1536 * 1024, 1));
    WriteFile(app->Dir() / "b.mp3", Mp3Bytes(1536 * 1024, 2));
    WriteFile(app->Dir() / "c.mp3", Mp3Bytes(1536 * 1024, 3));
    WriteFile(app->Dir() / "taken.mp3", Mp3Bytes(1000, 4));
    app->Start();
    EXPECT_EQ(app->music->MaxTrackBytes(), static_cast<std::int64_t>(2 * MiB));

    struct Case {
        std::string name, status;
        State state;
    } cases[] = {
        {"fake.mp3", "fake isn't an MP3.", State::PhoneOnly},
        {"big.mp3", "big is over the server's 2 MB limit.", State::PhoneOnly},
        {"a.mp3", "", State::Both},
        {"b.mp3", "", State::Both},
        {"c.mp3", "Your music space on the server is full.", State::PhoneOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->music->Upload(app->Find(c.name));
        ASSERT_TRUE(app->Settle());
        EXPECT_EQ(app->Find(c.name)->State, c.state);
        if (!c.status.empty()) {
            EXPECT_EQ(app->music->Status(), c.status);
        }
    }
    OnServer("taken.mp3", Mp3Bytes(1000, 5));  // from another install meanwhile
    // The app still lists the track as phone only, as it hasn't reloaded. The server refuses the
    // second copy with 409, and the app takes that as being on both sides.
    app->music->Upload(app->Find("taken.mp3"));
    ASSERT_TRUE(app->Settle());
    EXPECT_EQ(app->Find("taken.mp3")->State, State::Both);

    // What the app never sends, sent anyway.
    const auto post = [&](const std::string& name, const fs::path& file, bool authorized = true) {
        // Escaping turns "../x.mp3" into "..%2Fx.mp3", so the slash arrives as part of the name
        // parameter and it is the server that has to refuse it.
        auto request = WebRequest::Create(WebRequest::Method::Post, Base + "upload.php?name=" + MyMusic::EscapeUriData(name));
        request->SetBodyFile(file).SetHeader("Content-Type", "audio/mpeg");
        return app->Send(request, authorized)->ResponseCode();
    };
    EXPECT_EQ(post("big.mp3", app->Dir() / "big.mp3"), 413);
    EXPECT_EQ(post("../x.mp3", app->Dir() / "taken.mp3"), 400);
    EXPECT_EQ(post("x.mp3", app->Dir() / "taken.mp3", false), 401);
    EXPECT_EQ(post("taken.mp3", app->Dir() / "taken.mp3"), 409);
    EXPECT_EQ(app->Send(WebRequest::Get(Base + "file.php?name=nothing.mp3"))->ResponseCode(), 404);
    EXPECT_EQ(app->Send(WebRequest::Post(Base + "delete.php", "{}", "application/json"))->ResponseCode(), 400);
    EXPECT_EQ(app->Send(WebRequest::Get(Base + "list.php"), false)->ResponseCode(), 401);
}

TEST_F(MusicServer, ATokenRevokedBetweenTwoUploadsExpiresTheLogin) {
    Start();
    auto app = NewInstall();
    WriteFile(app->Dir() / "one.mp3", Mp3Bytes(200 * 1024, 1));
    WriteFile(app->Dir() / "two.mp3", Mp3Bytes(200 * 1024, 2));
    app->Start();
    bool revoked = false;
    app->music->Changed.Subscribe([&] {
        auto one = app->Find("one.mp3");
        // Revoking inside the change that reports the first upload as done puts it before the
        // second upload's answer. The flag stops further calls once a revoke has succeeded.
        if (!revoked && one && one->State == State::Both) revoked = accounts->Revoke(token);
    });
    app->music->Upload(app->Find("one.mp3"));
    app->music->Upload(app->Find("two.mp3"));
    ASSERT_TRUE(app->Settle());
    EXPECT_TRUE(revoked);
    EXPECT_EQ(app->account.expired, 1);
    EXPECT_FALSE(app->account.loggedIn);
    EXPECT_EQ(app->Shown(), (std::vector<std::string>{"one.mp3 -C", "two.mp3 -C"}));
    EXPECT_FALSE(fs::exists(MyMusic::SavedListPath()));
}

TEST_F(MusicServer, OfflineTheSavedListServesTheSameRiderOnly) {
    Start();
    OnServer("remote.mp3", Mp3Bytes(5000));
    auto app = NewInstall();
    WriteFile(app->Dir() / "mine.mp3", Mp3Bytes(100));
    app->Start();
    ASSERT_EQ(app->Shown(), (std::vector<std::string>{"mine.mp3 -C", "remote.mp3 S-"}));
    // Stopping the server makes the next load fail to connect, so the list saved by the first load
    // is used.
    server->Stop();

    app->music->Load();
    ASSERT_TRUE(app->Settle());
    EXPECT_EQ(app->Shown(), (std::vector<std::string>{"mine.mp3 -C", "remote.mp3 S-"}));
    EXPECT_EQ(app->music->Status(), "Offline: the server's list from last time.");

    // The saved list belongs to userId, so the next id must not see remote.mp3. LogIn raises
    // Changed, which makes the component load again without a call here.
    app->account.LogIn("localhost", userId + 1);
    ASSERT_TRUE(app->Settle());
    EXPECT_EQ(app->Shown(), (std::vector<std::string>{"mine.mp3 -C"}));
    EXPECT_EQ(app->music->Status(), "Offline: phone tracks only.");
}

TEST_F(MusicServer, TrackNamesThatCouldLeaveTheMusicFolderAreLeftOut) {
    Start();
    OnServer("ok.mp3", Mp3Bytes(100));
    // Rows no upload could make, as from a server that is broken or not ours.
    ASSERT_TRUE(store->Transact([](cadro::server::Store::Session& session) {
        for (const char* name : {"../../evil.mp3", "sub/dir.mp3", ".hidden.mp3", "back\\slash.mp3"}) {
            // Copies the row of ok.mp3 under another name, so the new rows have a real file and
            // size and differ just in the name under test.
            const std::string sql = std::string("INSERT INTO music_tracks SELECT user_id, '") + name +
                                    "', file, size, created FROM music_tracks WHERE name = 'ok.mp3'";
            if (!session.Run(sql.c_str())) return false;
        }
        return true;
    }));
    auto app = NewInstall();
    app->Start();
    EXPECT_EQ(app->Shown(), (std::vector<std::string>{"ok.mp3 S-"}));
    const auto lines = applog_test::LoggedMessages(app->stepped);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("My music list: left out"); }),
              4);
    EXPECT_FALSE(fs::exists(app->stepped.GetPaths().CacheDir() / ".." / ".." / "evil.mp3"));
}

}  // namespace
