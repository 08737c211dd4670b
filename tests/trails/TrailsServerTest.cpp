// The catalog and the downloader over the real web client against the reference HTTPS server on
// loopback, with the server's failure switches.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "RealCatalogFixture.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/Services.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "platform/web/CurlWebClient.h"
#include "server/ServerHttpsSupport.h"
#include "trails/TrailCatalog.h"
#include "trails/VideoDownloader.h"
#include "voice/AudioChannels.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cadro::CadroPrefs;
using cadro::TrailCatalog;
using cadro::TrailEntry;
using cadro::server::testing::Pattern;
using cadro::server::testing::RunningServer;
using cadro::server::testing::TempDir;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using CacheState = TrailCatalog::VideoCacheState;

// 3 << 20 is 3145728 bytes, large enough to be cut, resumed and measured partway.
constexpr std::size_t VideoBytes = 3 << 20;
const std::string VideoPath = "/trails/stelvio/ride.mp4";

// Serves a small trails folder from the real server. Each test starts the catalog itself, so it
// can first place files or set faults.
class TrailsServer : public trails_test::RealCatalogTest {
protected:
    void SetUp() override {
        if (CadroPrefs::ServerHosts()[0] != "localhost") GTEST_SKIP() << "the first server is not localhost";
        const fs::path trails = data.Path() / "trails";
        // The whole folder is written before the server is created on it, so the first request
        // already finds the list, the cover and the video.
        WriteFile(trails / "stelvio" / "ride.mp4", video);
        WriteFile(trails / "stelvio" / "cover.jpg", "IMG cover");
        WriteFile(trails / "contents.json",
                  nlohmann::json{{"url_base", "https://localhost/trails/"},
                                 {"trails",
                                  {{{"id", "stelvio"},
                                    {"name", "Stelvio"},
                                    {"cover", "cover.jpg"},
                                    {"videos", {{"V_HD", "ride.mp4"}}}}}}}
                      .dump());
        server = std::make_unique<RunningServer>(data.Path());
        // A failed start ends SetUp here with the server's log in the message, before its port is
        // used.
        ASSERT_TRUE(server->ok) << server->log.All();
        ReachServer(server->cert, server->port);
    }

    // The server must answer 204 to accept the switches; "{}" turns them all off again. The
    // assertion leaves only this helper, so a test that calls it carries on after a failure.
    void SetFaults(const std::string& json) { ASSERT_EQ(server->Faults(json), 204) << json; }

    const std::string video = Pattern(VideoBytes);
    // Declared before the server so that it is destroyed after it; the folder being served stays
    // in place until the server is gone.
    TempDir data;
    std::unique_ptr<RunningServer> server;
};

TEST_F(TrailsServer, FetchesTheListAndCoverDownloadsATrailAndPurgesIt) {
    Start();
    ASSERT_EQ(catalog->State(), TrailCatalog::LoadState::Loaded);
    ASSERT_NE(Stelvio(), nullptr);
    EXPECT_TRUE(fs::exists(catalog->SavedListPath("localhost")));
    // The cover arrives separately from the list, so a loaded list does not yet mean there is an
    // image.
    ASSERT_TRUE(StepUntil([&] { return Stelvio()->Cover != nullptr; }));
    EXPECT_EQ(ReadFile(*Stelvio()->CoverPath()), "IMG cover");

    std::string refusal;
    catalog->Download(Stelvio(), [&](const std::string& text) { refusal = text; });
    ASSERT_TRUE(StepUntil([&] { return Idle(); }));
    // The callback is for refusals, so after a good download the text must still be empty.
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(catalog->CacheState(*Stelvio()), CacheState::Cached);
    EXPECT_TRUE(ReadFile(Stelvio()->CachePath()) == video);
    EXPECT_FLOAT_EQ(catalog->Progress(*Stelvio()), 0.0f);  // nothing partial is left

    catalog->Purge(*Stelvio());
    EXPECT_EQ(catalog->CacheState(*Stelvio()), CacheState::NotCached);
    EXPECT_FALSE(fs::exists(Stelvio()->CachePath()));
}

TEST_F(TrailsServer, ADownloadCutMidwayResumesFromThePartialFileAfterARestart) {
    Start();
    ASSERT_NE(Stelvio(), nullptr);
    // Naming the path limits the cut to the video; the list and the cover are still served whole.
    SetFaults(R"({"path": ")" + VideoPath + R"(", "cut_after": 1000000})");
    catalog->Download(Stelvio(), nullptr);
    ASSERT_TRUE(StepUntil([&] { return Idle(); }));
    ASSERT_EQ(catalog->CacheState(*Stelvio()), CacheState::Paused);
    EXPECT_EQ(fs::file_size(Stelvio()->PartialPath()), 1000000u);
    // 1000000 of 3145728 bytes is a progress of about 0.318, measured against the full size and
    // not against what this connection delivered.
    EXPECT_NEAR(catalog->Progress(*Stelvio()), 1000000.0 / VideoBytes, 1e-6);

    // The fault must be cleared before the restart, or the resumed transfer would run into it as
    // well.
    SetFaults("{}");
    Start();  // the saved list's load queues the partial file again
    ASSERT_NE(Stelvio(), nullptr);
    ASSERT_TRUE(StepUntil([&] { return catalog->CacheState(*Stelvio()) == CacheState::Cached; }));
    EXPECT_TRUE(ReadFile(Stelvio()->CachePath()) == video);
    EXPECT_FALSE(fs::exists(Stelvio()->PartialPath()));
}

// The ways a server answers a resume, each ending with exactly the video in place.
TEST_F(TrailsServer, EveryResumeAnswerEndsWithTheWholeVideo) {
    struct Case {
        const char* name;
        std::string partial;
        std::string faults;
    };
    // In the first two cases 2445728 bytes are still to come after the 700000 on disk. The '?'
    // bytes would spoil the video if any were kept. The last two files begin their range at or
    // past the end, which gives the 416: one is already complete, the other is 8 bytes too long
    // and must not be accepted as it is.
    const std::vector<Case> cases = {
        {"206 with Content-Range", video.substr(0, 700000), "{}"},
        {"206 with only Content-Length", video.substr(0, 700000), R"({"omit_content_range": true})"},
        // A whole video on a resumed request replaces the partial bytes, whatever they are.
        {"200 with the whole video", std::string(700000, '?'), R"({"ignore_range": true})"},
        {"416, the file was whole", video, "{}"},
        {"416, the file was longer", video + "trailing", "{}"},
    };
    Start();
    ASSERT_NE(Stelvio(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the finished video here, which would make this download
        // pointless. On the first pass there is nothing to remove, and fs::remove allows that.
        fs::remove(Stelvio()->CachePath());
        WriteFile(Stelvio()->PartialPath(), c.partial);
        SetFaults(c.faults);
        catalog->Download(Stelvio(), nullptr);
        ASSERT_TRUE(StepUntil([&] { return Idle(); }));
        EXPECT_EQ(catalog->CacheState(*Stelvio()), CacheState::Cached);
        EXPECT_TRUE(ReadFile(Stelvio()->CachePath()) == video);
    }
}

TEST_F(TrailsServer, AServerErrorKeepsThePartialFileUntilTheAppReturns) {
    Start();
    ASSERT_NE(Stelvio(), nullptr);
    WriteFile(Stelvio()->PartialPath(), video.substr(0, 5000));
    SetFaults(R"({"path": ")" + VideoPath + R"(", "status": 500})");
    // Download is not called in this test; pausing and resuming the app is what makes the catalog
    // pick up the partial file.
    stepped.GetHost().SetPaused(true);
    stepped.GetHost().SetPaused(false);
    stepped.Step();
    ASSERT_TRUE(StepUntil([&] { return Idle(); }));
    EXPECT_EQ(catalog->CacheState(*Stelvio()), CacheState::Paused);
    // The 500 must leave the partial file byte for byte as it was; an error body added to it would
    // corrupt a later resume.
    EXPECT_EQ(ReadFile(Stelvio()->PartialPath()), video.substr(0, 5000));

    SetFaults("{}");
    stepped.GetHost().SetPaused(true);
    stepped.GetHost().SetPaused(false);
    // The second return finds the server working and continues from the same 5000 bytes to the
    // whole video.
    ASSERT_TRUE(StepUntil([&] { return catalog->CacheState(*Stelvio()) == CacheState::Cached; }));
    EXPECT_TRUE(ReadFile(Stelvio()->CachePath()) == video);
}

TEST_F(TrailsServer, ASizeCheckWithoutContentLengthIsRefused) {
    Start();
    ASSERT_NE(Stelvio(), nullptr);
    // The video is there and the server answers, but without a length there is no size to check
    // the download against.
    SetFaults(R"({"path": ")" + VideoPath + R"(", "omit_length": true})");
    std::string refusal;
    catalog->Download(Stelvio(), [&](const std::string& text) { refusal = text; });
    ASSERT_TRUE(StepUntil([&] { return !refusal.empty(); }));
    // A missing length is reported like an unreachable server, not with the message for a size
    // that was sent but is unusable.
    EXPECT_EQ(refusal, "Couldn't reach the server to check the video's size. Try again when online.");
    EXPECT_EQ(catalog->CacheState(*Stelvio()), CacheState::NotCached);
}

}  // namespace
