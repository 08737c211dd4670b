// The catalog and the downloader over the real web client against a server
// that lies: lists that point at local files or off TLS, answers without end, sizes that overflow
// or mean nothing, ranges it will not serve.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RealCatalogFixture.h"
#include "TrailsTestSupport.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/testing/SteppedHost.h"
#include "trails/TrailCatalog.h"
#include "trails/VideoDownloader.h"
#include "web/HostileServer.h"

namespace {

namespace fs = std::filesystem;
using cadro::CadroPrefs;
using cadro::TrailCatalog;
using cadro::TrailEntry;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using trails_test::LoggedMessages;
using webtest::HostileServer;
using Answer = HostileServer::Answer;

const std::string ListPath = "/trails/contents.json";
const std::string VideoPath = "/trails/stelvio/ride.mp4";
const std::string CoverPath = "/trails/stelvio/cover.jpg";

// The innermost braces form the one trail object and the pair around them makes "trails" an array
// of length one, the shape the catalog accepts.
std::string List(const std::string& urlBase, const std::string& cover = "") {
    return nlohmann::json{{"url_base", urlBase},
                          {"trails", {{{"id", "stelvio"}, {"name", "Stelvio"}, {"cover", cover}, {"videos", {{"V_HD", "ride.mp4"}}}}}}}
        .dump();
}

// The length is text, not a number, so that a case can claim a size that overflows or isn't
// numeric at all. No body goes with it.
Answer Head(const std::string& length) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n"};
}

// Each test routes its lies on the server, starts the catalog and then checks three things: the
// state it shows, the files on disk and the exact log line. The base's TearDown drops the web
// client before the server here is destroyed.
class TrailsHostile : public trails_test::RealCatalogTest {
protected:
    void SetUp() override {
        // Only localhost:443 is redirected to the test's server, so with another first host the
        // requests would miss it. TearDown still runs after a skip and copes with the client and
        // catalog never having been made.
        if (CadroPrefs::ServerHosts()[0] != "localhost") GTEST_SKIP() << "the first server is not localhost";
        ReachServer(certificate.certFile, server.Port());
    }
    // Compares whole lines, not parts of them, and reports the failure itself with the full log,
    // so callers can ignore the result.
    bool Logged(const std::string& line) {
        const auto lines = LoggedMessages(stepped);
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
        ADD_FAILURE() << "not logged: " << line << "\n" << trails_test::Join(lines);
        return false;
    }
    std::string Url(const std::string& path) const { return "https://localhost" + path; }

    // The order of these three matters: the certificate is written into the folder and the server
    // is built from the certificate. Destruction runs the other way, so the folder goes last.
    platform::testing::TempFolder folder;
    webtest::Certificate certificate = webtest::MakeCertificate(folder.Path(), "hostile");
    HostileServer server{certificate};
};

TEST_F(TrailsHostile, AListPointingAtLocalFilesOrOffTlsIsRefusedAndNothingIsRead) {
    const fs::path secrets = folder.Path() / "etc";
    WriteFile(secrets / "stelvio" / "passwd", "root:x:0:0");
    WriteFile(secrets / "stelvio" / "ride.mp4", "root:secret");
    // The upper-case scheme catches a check that compares case, and the last base has no scheme at
    // all.
    const std::vector<std::string> bases = {"file://" + secrets.string() + "/", "FILE://" + secrets.string() + "/",
                                            "http://localhost/trails/", "localhost/trails/"};
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        server.Route(ListPath, [&](const auto&) { return Answer::Ok(List(base, "passwd")); });
        // From the second base on this is a restart: the old catalog is destroyed, so State() and
        // Trails() can't be left over from the base before.
        Start();
        EXPECT_EQ(catalog->State(), TrailCatalog::LoadState::Failed);
        EXPECT_TRUE(catalog->Trails().empty());
        Logged("Trail list refused: url_base " + base + " is not an https:// URL");
    }
    // Nothing came into the cache, as a cover, a saved list or a video.
    for (const auto& file : fs::recursive_directory_iterator(stepped.GetPaths().CacheDir())) {
        EXPECT_FALSE(file.is_regular_file()) << file.path();
    }
}

TEST_F(TrailsHostile, EndlessAnswersStopAtTheirLimits) {
    // No Content-Length is sent, so the size can't be judged from the headers; the limit has to
    // act on the bytes as they arrive.
    server.Route(ListPath, [](const auto&) { return Answer{"HTTP/1.1 200 OK\r\n", std::string(65536, '['), true}; });
    server.Route("/api/channels/list.php",
                 [](const auto&) { return Answer{"HTTP/1.1 200 OK\r\n", std::string(65536, '{'), true}; });
    Start();
    EXPECT_EQ(catalog->State(), TrailCatalog::LoadState::Failed);
    Logged("Trail list: " + Url(ListPath) + ": 200 Answer too large: more than " +
           std::to_string(TrailCatalog::MaxListBytes) + " bytes");
    // The channel list's limit is written out here, unlike the two catalog limits, so changing it
    // means changing this text.
    const std::string channels = "Channels from localhost: 200 Answer too large: more than 1048576 bytes";
    // Start() waits for the catalog's fetch alone; the channel answer may hit its limit some
    // frames later.
    ASSERT_TRUE(StepUntil([&] {
        const auto lines = LoggedMessages(stepped);
        return std::find(lines.begin(), lines.end(), channels) != lines.end();
    })) << channels;

    server.Route(ListPath, [](const auto&) { return Answer::Ok(List("https://localhost/trails/", "cover.jpg")); });
    server.Route(CoverPath, [](const auto&) { return Answer{"HTTP/1.1 200 OK\r\n", std::string(65536, 'c'), true}; });
    catalog->Refresh();
    // The request for the cover shows that the new list was taken, so Stelvio() is not null below.
    // The cover itself may still be running, hence the second wait, on its log line.
    ASSERT_TRUE(StepUntil([&] { return server.Count(CoverPath) == 1 && !catalog->Fetching(); }));
    const std::string line = "Cover: " + Url(CoverPath) + ": Answer too large: more than " +
                             std::to_string(TrailCatalog::MaxCoverBytes) + " bytes";
    ASSERT_TRUE(StepUntil([&] {
        const auto lines = LoggedMessages(stepped);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    })) << line;
    EXPECT_FALSE(fs::exists(*Stelvio()->CoverPath()));
    EXPECT_EQ(Stelvio()->Cover, nullptr);
}

TEST_F(TrailsHostile, ASizeThatIsNoSizeIsRefusedWithItsReason) {
    server.Route(ListPath, [](const auto&) { return Answer::Ok(List("https://localhost/trails/")); });
    Start();
    ASSERT_NE(Stelvio(), nullptr);
    const std::string unusable =
        "The server gave no usable size for this video, so it can't be downloaded. Try again later.";
    struct Case {
        std::string length;
        bool readByTheClient;  // else the web layer already refuses the answer, with its own reason
    };
    // The first is 2^63 - 1, the largest signed 64-bit value, to which nothing can be added
    // without overflow; the second is 2^40 + 1. Both parse as numbers, as does 0, and are still
    // refused as sizes.
    const std::vector<Case> cases = {{"9223372036854775807", true}, {"1099511627777", true}, {"0", true},
                                     {"-5", false}, {"lots", false}};
    for (const auto& [length, readByTheClient] : cases) {
        SCOPED_TRACE(length);
        server.Route(VideoPath, [&](const auto&) { return Head(length); });
        std::string refusal;
        catalog->Download(Stelvio(), [&](const std::string& text) { refusal = text; });
        ASSERT_TRUE(StepUntil([&] { return !refusal.empty(); }));
        EXPECT_EQ(refusal, unusable);
        if (readByTheClient) {
            Logged("Video size: " + Url(VideoPath) + ": unusable Content-Length \"" + length + "\"");
        } else {
            // The rest of this line is the web layer's own wording, so only the start is checked.
            const auto lines = LoggedMessages(stepped);
            EXPECT_TRUE(trails_test::Join(lines).find("Video size: " + Url(VideoPath) + ": ") != std::string::npos);
        }
        EXPECT_EQ(catalog->CacheState(*Stelvio()), CacheState::NotCached);
    }
    EXPECT_EQ(server.Count(VideoPath), 5);  // a HEAD each, never a GET
}

TEST_F(TrailsHostile, ADownloadNeverPassesTheSizeItWasCheckedAt) {
    server.Route(ListPath, [](const auto&) { return Answer::Ok(List("https://localhost/trails/")); });
    Start();
    ASSERT_NE(Stelvio(), nullptr);
    // HEAD says 1000 bytes; the GET never ends.
    server.Route(VideoPath, [](const HostileServer::Request& request) {
        if (request.method == "HEAD") return Head("1000");
        // The first block of 65536 bytes already exceeds the 1000 that HEAD promised.
        return Answer{"HTTP/1.1 200 OK\r\n", std::string(65536, 'v'), true};
    });
    std::string refusal;
    catalog->Download(Stelvio(), [&](const std::string& text) { refusal = text; });
    ASSERT_TRUE(StepUntil([&] { return catalog->CacheState(*Stelvio()) == CacheState::Paused; }))
        << trails_test::Join(LoggedMessages(stepped));
    // The callback stays silent here: a download that fails after its size check shows as Paused
    // and in the log.
    EXPECT_EQ(refusal, "");
    // The bytes up to the promised size are kept and the excess is never written.
    EXPECT_EQ(fs::file_size(Stelvio()->PartialPath()), 1000u);
    EXPECT_FALSE(fs::exists(Stelvio()->CachePath()));
    Logged("Download failed: " + Url(VideoPath) + ": HTTP 200 Answer too large: " + Stelvio()->PartialPath().string() +
           " would grow past 1000 bytes");
}

TEST_F(TrailsHostile, RangesTheServerWillNotServeEndWithAReason) {
    server.Route(ListPath, [](const auto&) { return Answer::Ok(List("https://localhost/trails/")); });
    Start();
    ASSERT_NE(Stelvio(), nullptr);
    const std::string video(1000, 'v');
    struct Case {
        const char* name;
        HostileServer::Handler get;
        bool cached;
        std::string logged;
    };
    const std::vector<Case> cases = {
        // The server's file was replaced by one that its ranges no longer reach.
        {"416 while the partial file is short",
         [&](const HostileServer::Request& request) {
             // The 300 bytes on disk make the first GET ask from 300, which gets the 416. The
             // restart then asks from 0 and receives all 1000 bytes.
             if (request.range == "bytes=0-") return Answer::Ok(video);
             return Answer{"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n"};
         },
         true, "Download restarts from byte 0: " + Url(VideoPath) + ": the server refused the range from 300 of 1000"},
        {"a negative range total",
         [&](const HostileServer::Request&) {
             // Range and length agree, 300 to 999 being 700 bytes, so the negative total is the
             // one thing wrong.
             return Answer{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 300-999/-5\r\nContent-Length: 700\r\n",
                           video.substr(300)};
         },
         false, "Download failed: " + Url(VideoPath) + ": unusable size in Content-Range \"bytes 300-999/-5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 'o' where the server's video is all 'v', so any old byte surviving the
        // restart would fail the comparison below.
        WriteFile(Stelvio()->PartialPath(), std::string(300, 'o'));
        server.Route(VideoPath, [&](const HostileServer::Request& request) {
            return request.method == "HEAD" ? Head("1000") : c.get(request);
        });
        catalog->Download(Stelvio(), nullptr);
        // Idle() is also true of a download that has not begun, so a frame passes before it is
        // asked.
        stepped.Step();
        ASSERT_TRUE(StepUntil([&] { return Idle(); }));
        EXPECT_EQ(catalog->CacheState(*Stelvio()), c.cached ? CacheState::Cached : CacheState::Paused);
        if (c.cached) {
            EXPECT_TRUE(ReadFile(Stelvio()->CachePath()) == video);
        }
        Logged(c.logged);
        // The cases share one catalog and one trail; a video left cached by the first would spoil
        // the second.
        catalog->Purge(*Stelvio());
    }
}

TEST_F(TrailsHostile, AListOfTheWrongShapeSaysWhatIsWrong) {
    // The url_base is valid, so the refusal can come only from "trails" being an object.
    server.Route(ListPath, [](const auto&) { return Answer::Ok(R"({"url_base": "https://localhost/trails/", "trails": {}})"); });
    Start();
    EXPECT_EQ(catalog->State(), TrailCatalog::LoadState::Failed);
    Logged("Trail list unreadable: no \"trails\" array");
}

TEST_F(TrailsHostile, ThousandsOfCoversLoadAFewAtATimeAndQuittingDropsThem) {
    nlohmann::json trails = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "t" + std::to_string(i);
        // Each trail has its own id and so its own cover URL, which lets the requests be counted
        // one by one.
        trails.push_back({{"id", id}, {"cover", "cover.jpg"}, {"videos", {{"V_HD", "ride.mp4"}}}});
        // Each cover answers its head and then waits for the server's end.
        server.Route("/trails/" + id + "/cover.jpg", [](const auto&) {
            Answer answer = Answer::Ok("IMG");
            answer.held = true;
            return answer;
        });
    }
    const std::string list = nlohmann::json{{"url_base", "https://localhost/trails/"}, {"trails", trails}}.dump();
    server.Route(ListPath, [&](const auto&) { return Answer::Ok(list); });
    Start();
    ASSERT_EQ(catalog->Trails().size(), 3000u);
    auto covers = [&] {
        int sum = 0;
        for (int i = 0; i < 3000; ++i) sum += server.Count("/trails/t" + std::to_string(i) + "/cover.jpg");
        return sum;
    };
    // Held covers never finish and so free no place for the next; the count can reach the limit
    // but must not pass it.
    ASSERT_TRUE(StepUntil([&] { return covers() == TrailCatalog::MaxCoverDownloads; }));
    // Quitting: the catalog goes, then the web client; both end what runs and drop the rest.
    stepped.GetHost().Destroy(catalog->Object());
    stepped.Step();
    // TearDown would otherwise destroy the catalog a second time. The service is then dropped
    // before the client it was installed with, the same order as in TearDown.
    catalog = nullptr;
    installed.reset();
    curl.reset();
    // An unchanged count shows that ending the running covers did not let waiting ones start.
    EXPECT_EQ(covers(), TrailCatalog::MaxCoverDownloads);
}

}  // namespace
