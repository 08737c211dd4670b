// The real app killed (SIGKILL) mid-download against the real server: the next start resumes the
// download where the file on disk ends, to a byte-identical video, and keeps the login, the
// paired sensors and the settings; a download that keeps stopping ends the headless ride.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "account/CadroAccount.h"
#include "app/RideAutomation.h"
#include "platform/Files.h"
#include "platform/SqliteSettingsStore.h"

namespace {

using namespace cadro::e2e;
using cadro::testing::ChildProcess;

constexpr const char* ResumedTrail = "demo/long-climb";
// Well below the smallest demo video of the trail.
constexpr std::uintmax_t CutAfter = 8000;

// A failed read comes back as the error text in angle brackets, so a comparison of two files
// prints the reason in its own message.
std::string ReadAll(const fs::path& path) {
    std::string bytes;
    std::error_code error;
    if (!platform::Files::Read(path, bytes, error)) return "<unreadable: " + error.message() + ">";
    return bytes;
}

TEST(RestartSafety, AKilledDownloadResumesToTheSameFileAndTheLoginStays) {
    platform::testing::TempFolder work;
    DemoServer server;
    {
        // Start answers with an empty text on success and the reason otherwise, so comparing with
        // "" puts the reason into the failure output.
        const std::string failed = server.Start(work.Path() / "srv");
        ASSERT_EQ(failed, "") << "step: start the server";
    }
    const auto env = server.AppEnvironment(work.Path() / "app");
    const fs::path cache = work.Path() / "app" / "data" / "local_cache" / "long-climb";
    // Both runs share `env`, and with it the app's data folder, which is what makes the second a
    // restart of the first. Each has its own log file, so what is searched for in the second run's
    // log can't be found in lines of the first.
    const auto run = [&](const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {"--headless", "--login", server.LoginFile().string(), "--ride", ResumedTrail});
        return std::make_unique<ChildProcess>(CADRO_APP_EXE, std::move(args), env, work.Path() / (name + ".log"));
    };
    // Reads the logs at the moment it is called. It is streamed into assertions, which evaluate it
    // only when they fail.
    const auto why = [&](const ChildProcess& app) { return "\napp log:\n" + app.Log() + "server log:\n" + server.Log(); };

    // Every answer for the trail's videos ends after a few kilobytes.
    ASSERT_EQ(server.Faults(R"({"path": "/trails/long-climb/long-climb_", "cut_after": )" + std::to_string(CutAfter) +
                            "}"),
              204);
    std::uintmax_t onDisk = 0;
    fs::path partial;
    {
        // The process lives as long as this block; the checks after it count on the process being
        // gone.
        auto first = run("first", {});
        SCOPED_TRACE("step: log in and download until the connection is cut");
        const bool cut = platform::testing::WaitUntil(
            [&] {
                for (const auto& file : FilesEndingWith(cache, platform::Files::PartialSuffix)) {
                    std::error_code error;
                    partial = file;
                    onDisk = fs::file_size(file, error);
                }
                // Both are needed before the kill: bytes on disk, so that there is something to
                // resume, and a finished login, so that there is one to keep. The loop also leaves
                // the partial file's path in `partial` for the steps after the kill.
                return onDisk >= CutAfter && first->Logged("Logged in on localhost as ");
            },
            30s, 20ms);
        ASSERT_TRUE(cut) << onDisk << " bytes on disk" << why(*first);
        EXPECT_TRUE(first->Logged("Ride: paired Cadro Sim Trainer")) << why(*first);
    }  // SIGKILL, as a crash would stop it
    // The cut has to be lifted before the next start, or the resumed answer would end early as
    // well.
    ASSERT_EQ(server.Faults("{}"), 204);
    // What the next start finds: what reached the disk before the kill.
    onDisk = fs::file_size(partial);
    // stem() drops only the last extension, so the name without the partial suffix still ends in
    // .mp4: the name the finished video gets.
    const fs::path video = partial.parent_path() / partial.stem();
    // A finished video or an empty partial file would leave nothing to resume, and the offset
    // check below would prove nothing.
    ASSERT_FALSE(fs::exists(video));
    ASSERT_GT(onDisk, 0u);

    auto next = run("next", {"--seconds", "1"});
    {
        SCOPED_TRACE("step: the next start resumes the download and rides");
        ASSERT_EQ(next->Wait(), 0) << why(*next);
        // The pattern insists on " from " and a number, so a download begun again from the first
        // byte doesn't match.
        const std::regex resumed("Downloading https://localhost/trails/long-climb/" + video.filename().string() +
                                 " from ([0-9]+)");
        std::smatch match;
        // The match keeps iterators into the searched text, so the log needs a variable that
        // outlives it.
        const std::string log = next->Log();
        ASSERT_TRUE(std::regex_search(log, match, resumed)) << "not resumed" << why(*next);
        // Compared with the size measured after the kill and not with CutAfter, as the first run
        // may have asked again and written more in the meantime.
        EXPECT_EQ(std::stoull(match[1]), onDisk) << "resumed where the file on disk ends";
        EXPECT_TRUE(next->Logged("Ride: riding demo/long-climb")) << why(*next);
    }
    {
        SCOPED_TRACE("step: one video, byte for byte the server's, nothing left over");
        EXPECT_EQ(ReadAll(video), ReadAll(server.Trails() / "long-climb" / video.filename()));
        EXPECT_TRUE(FilesEndingWith(cache, platform::Files::PartialSuffix).empty());
        EXPECT_EQ(FilesEndingWith(cache, ".mp4"), std::vector<fs::path>{video});
    }
    {
        SCOPED_TRACE("step: the login, the paired sensors and the settings are as the killed run left them");
        // This run gets `--login` too, so a lost login could be made again from the file and the
        // ride would still succeed. The lines that must be absent rule that out.
        EXPECT_TRUE(next->Logged("Login: logged in already as ")) << why(*next);
        EXPECT_FALSE(next->Logged("Logged in on ")) << "logged in again" << why(*next);
        EXPECT_FALSE(next->Logged("Login expired")) << why(*next);
        EXPECT_FALSE(next->Logged("can't be unsealed")) << why(*next);
        EXPECT_FALSE(next->Logged("Ride: paired")) << "paired again" << why(*next);
        std::string error;
        // Opened only after the app has exited, so the values come from the database on disk and
        // not from a running app.
        auto settings = platform::SqliteSettingsStore::Open(work.Path() / "app" / "data" / "settings.db", error);
        ASSERT_TRUE(settings) << error;
        EXPECT_EQ(settings->GetString(cadro::CadroAccount::EmailKey), "demo@cadro.example");
        EXPECT_EQ(settings->GetString(cadro::CadroAccount::ServerKey), "localhost");
        EXPECT_NE(settings->GetString(cadro::CadroAccount::UserNameKey), "");
    }
}

// A download that keeps stopping is asked again a few times, each resuming where the last one
// ended, then the headless ride gives up with status 1 instead of waiting for ever.
TEST(HeadlessRide, ADownloadThatKeepsStoppingIsAskedAgainThenGivenUp) {
    platform::testing::TempFolder work;
    DemoServer server;
    ASSERT_EQ(server.Start(work.Path() / "srv"), "") << "step: start the server";
    ASSERT_EQ(server.Faults(R"({"path": "/trails/long-climb/long-climb_", "cut_after": )" + std::to_string(CutAfter) +
                            "}"),
              204);
    ChildProcess app(CADRO_APP_EXE, {"--headless", "--ride", ResumedTrail}, server.AppEnvironment(work.Path() / "app"),
                     work.Path() / "app.log");
    ASSERT_EQ(app.Wait(), 1) << app.Log();
    const std::string log = app.Log();
    // The " from " part is optional because the first request starts at the beginning; such a line
    // counts as offset 0 below.
    const std::regex asked("Downloading https://localhost/trails/long-climb/[a-z_-]+\\.mp4( from ([0-9]+))?");
    std::vector<std::uintmax_t> offsets;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), asked); it != std::sregex_iterator(); ++it) {
        offsets.push_back((*it)[2].matched ? std::stoull((*it)[2]) : 0);
    }
    std::vector<std::uintmax_t> expected;
    // The first request plus Retries more, hence `<=`. Each answer brings CutAfter further bytes,
    // so with two retries, say, the offsets would be 0, 8000 and 16000.
    for (int i = 0; i <= cadro::RideAutomation::Retries; ++i) expected.push_back(i * CutAfter);
    EXPECT_EQ(offsets, expected) << log;
    // The line end in the searched text makes sure that nothing follows "paused" in the log line.
    EXPECT_TRUE(app.Logged("Ride: the download of demo/long-climb stopped, paused\n")) << log;
}

}  // namespace
