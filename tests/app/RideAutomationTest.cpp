// End to end: the reference server with small demo trails, one download, then two headless rides
// of the real app at once: one rides its seconds and quits, the other is killed mid-ride and its
// file is finished by the next start. Both files go through the format owner's decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/Wait.h"
#include "ride/FitWriter.h"
#include "ride/RideMode.h"
#include "ride/RideRecorder.h"
#include "tests/ride/FitDecode.h"
#include "tests/voice/AppProcess.h"

namespace {

namespace fs = std::filesystem;
using cadro::RideRecorder;
using cadro::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* TrailId = "demo/long-climb";
// Passed to each app as the simulated trainer's constant power, and expected back in the decoded
// files.
constexpr int Watts = 200;
// The long trail's 120 seconds of video at 1.33 speed last about 90 seconds, which leaves room for
// these 70.
constexpr int RideSeconds = 70;  // past the minute a ride needs to be kept

// A folder that is missing or can't be read gives an empty list instead of an exception. The
// extension is the part from the last dot, so a name ending in ".fit" plus the part suffix is not
// found under ".fit".
std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == extension) found.push_back(it->path());
    }
    return found;
}

// Also called on a file another process is still writing, so callers must expect an empty result
// and read the finished flag.
std::optional<cadro::fit::Parsed> ParseFile(const fs::path& path) {
    std::string bytes;
    std::error_code error;
    if (!platform::Files::Read(path, bytes, error)) return std::nullopt;
    return cadro::fit::Parse(bytes);
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class AppRide : public ::testing::Test {
protected:
    // A skip or failed assertion here keeps the test body from running, but TearDown still runs,
    // possibly without a server.
    void SetUp() override {
        if (!fs::exists(CADRO_APP_EXE) || !fs::exists(CADRO_SERVER_EXE)) GTEST_SKIP() << "the app or server is not built";
        // The long trail repeats a short rendered stretch, so two minutes of video cost seconds;
        // at 200 W the video plays at 1.33 and lasts the whole ride.
        ChildProcess demo(CADRO_SERVER_EXE,
                          {"demo-data", (work.Path() / "srv").string(), "--short-seconds", "1", "--long-seconds",
                           "120", "--small"},
                          {}, work.Path() / "demo.log");
        // The server is given this same folder, so the demo data has to be complete before it
        // starts.
        ASSERT_EQ(demo.Wait(), 0) << demo.Log();
        // Port 0 lets the system pick a free port, so parallel runs don't collide; the number is
        // then read from the server's log.
        server = std::make_unique<ChildProcess>(
            CADRO_SERVER_EXE,
            std::vector<std::string>{"https", "--data", (work.Path() / "srv").string(), "--port", "0", "--bind",
                                     "127.0.0.1"},
            std::map<std::string, std::string>{}, work.Path() / "server.log");
        const std::regex listening("listening on https://localhost:([0-9]+)/");
        ASSERT_TRUE(platform::testing::WaitUntil(
            [&] {
                std::smatch match;
                const std::string log = server->Log();
                // The match points into the local log string, so the port is copied out before
                // that string goes away.
                if (std::regex_search(log, match, listening)) port = match[1];
                return !port.empty();
            },
            10s, 10ms))
            << server->Log();
    }

    void TearDown() override {
        if (server) {
            // Waiting after the signal makes sure the process has ended before the work folder is
            // removed.
            server->Terminate();
            server->Wait();
        }
    }

    // Starts the app headless. Runs given the same data name share a data folder, which is how a
    // later start finds an earlier run's files; name sets only the log file. The environment
    // points localhost:443 at the port the server got and supplies the certificate from the
    // server's folder.
    std::unique_ptr<ChildProcess> App(const std::string& name, const std::string& data,
                                      std::vector<std::string> args) {
        // The arguments are taken by value, so this insert never changes the caller's list.
        args.insert(args.begin(), "--headless");
        return std::make_unique<ChildProcess>(
            CADRO_APP_EXE, std::move(args),
            std::map<std::string, std::string>{{"CADRO_DATA_DIR", (work.Path() / data).string()},
                                               {"CADRO_TEMP_DIR", (work.Path() / (data + "-tmp")).string()},
                                               {"QT_QPA_PLATFORM", "offscreen"},
                                               {"CADRO_CA_FILE", (work.Path() / "srv" / "tls" / "cert.pem").string()},
                                               {"CADRO_CONNECT_TO", "localhost:443:127.0.0.1:" + port},
                                               {"CADRO_SIM_PROFILE", "constant:" + std::to_string(Watts)}},
            work.Path() / (name + ".log"));
    }

    // Declared first and so destroyed last, after the server object whose files live in it.
    platform::testing::TempFolder work;
    std::unique_ptr<ChildProcess> server;
    std::string port;
};

// Both rides in one test: each has to last past a minute of real time, so they run side by side.
TEST_F(AppRide, AHeadlessRideIsRecordedAndAKilledOneIsFinishedAtTheNextStart) {
    {
        // Downloaded, then a ride too short to keep.
        auto download = App("download", "done", {"--ride", TrailId, "--seconds", "0"});
        // Waiting for the exit also means the data folder is at rest when it is copied below.
        ASSERT_EQ(download->Wait(), 0) << download->Log();
        ASSERT_TRUE(download->Logged("Ride: " + std::string(TrailId) + " is on the phone")) << download->Log();
    }
    // Each ride gets its own folder with the trail already in it, so the two processes running at
    // once share no files.
    fs::copy(work.Path() / "done", work.Path() / "killed", fs::copy_options::recursive);
    const fs::path doneRides = work.Path() / "done" / "rides";
    const fs::path killedRides = work.Path() / "killed" / "rides";

    auto done = App("ride", "done", {"--ride", TrailId, "--seconds", std::to_string(RideSeconds)});
    // Without --seconds this ride has no end of its own and goes on until it is killed.
    auto killed = App("killed", "killed", {"--ride", TrailId});

    // The refusal meanwhile: a trail not in the list.
    {
        // Uses a fresh data folder, so the check for ride files below can't pick up those of the
        // other runs.
        auto refused = App("refused", "refused", {"--ride", "demo/nowhere", "--seconds", "30"});
        EXPECT_EQ(refused->Wait(), 1);
        EXPECT_TRUE(refused->Logged("Ride: no trail demo/nowhere in the list")) << refused->Log();
        EXPECT_TRUE(FilesIn(work.Path() / "refused" / "rides", ".fit").empty());
    }

    // Killed once its growing file holds the ride's seconds.
    fs::path part;
    // Kept outside the lambda so that the failure message can tell how far the file got.
    std::size_t onDisk = 0;
    const bool grown = platform::testing::WaitUntil(
        [&] {
            const auto parts = FilesIn(killedRides, std::string(RideRecorder::PartSuffix));
            // Until the recorder has created its file there is nothing to parse; the poll tries
            // again.
            if (parts.size() != 1) return false;
            part = parts[0];
            const auto parsed = ParseFile(part);
            onDisk = parsed ? parsed->records.size() : 0;
            // The count comes from the file and not from elapsed time, so slow start-up only
            // delays the kill, within the 120-second limit.
            return onDisk >= static_cast<std::size_t>(RideSeconds);
        },
        120s, 100ms);
    ASSERT_TRUE(grown) << onDisk << " seconds on disk\n" << killed->Log();
    killed.reset();  // SIGKILL, as a crash would stop it
    // Taken after the process is gone, so the ridden time can come out slightly long but not
    // short.
    const std::int64_t killedAt = UnixNow();
    const auto left = ParseFile(part);
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->finished);
    // With 75 seconds ridden and 70 records on disk, 5 seconds are lost, which must not exceed the
    // flush interval plus 2 seconds of slack for rounding and the kill itself.
    const std::int64_t ridden = killedAt - left->info.startUnix;
    EXPECT_LE(ridden - static_cast<std::int64_t>(left->records.size()), RideRecorder::FlushSeconds + 2)
        << "at most the seconds waiting in memory are lost";

    // Same data folder as the killed ride and no --ride: finishing the leftover file is part of
    // starting up, not of riding.
    auto next = App("next", "killed", {"--seconds", "3"});
    EXPECT_EQ(next->Wait(), 0) << next->Log();
    fs::path finished = part;
    // Without an argument this drops the last extension, here the part suffix, which leaves the
    // final file name.
    finished.replace_extension();
    EXPECT_TRUE(next->Logged("Ride recorder: finished the interrupted ride " + finished.filename().string()))
        << next->Log();
    // Comparing whole lists also rules out a second ride file beside the finished one.
    EXPECT_EQ(FilesIn(killedRides, ".fit"), std::vector<fs::path>{finished});
    EXPECT_TRUE(FilesIn(killedRides, std::string(RideRecorder::PartSuffix)).empty());

    ASSERT_EQ(done->Wait(), 0) << done->Log();
    EXPECT_TRUE(done->Logged("Ride: riding demo/long-climb in single-rider mode")) << done->Log();
    const auto kept = FilesIn(doneRides, ".fit");
    ASSERT_EQ(kept.size(), 1u) << done->Log();
    EXPECT_TRUE(FilesIn(doneRides, std::string(RideRecorder::PartSuffix)).empty());

    // The results follow the order of the paths, so index 0 is the ride that ended by itself and
    // index 1 the killed one.
    const auto decoded = ride_test::DecodeFit(std::vector{kept[0], finished});
    ASSERT_EQ(decoded.size(), 2u);
    for (const bool wasKilled : {false, true}) {
        SCOPED_TRACE(wasKilled ? "killed" : "ridden to its end");
        const auto& m = decoded[wasKilled ? 1 : 0]["messages"];
        const auto& records = m["recordMesgs"];
        const auto& session = m["sessionMesgs"][0];
        std::size_t moving = 0;
        for (const auto& record : records) {
            // Standing seconds are left out of the power and mode checks and of the moving count,
            // which is compared with the timer time below.
            if (record["speed"].get<double>() == 0) continue;
            ++moving;
            EXPECT_EQ(record["power"], Watts);
            EXPECT_EQ(record["developerFields"]["ride_mode"], static_cast<int>(cadro::RideMode::SingleRider));
        }
        if (wasKilled) {
            // Finishing the file neither drops a record nor invents one for the seconds lost in
            // memory.
            EXPECT_EQ(records.size(), left->records.size()) << "every second on disk is kept";
        } else {
            EXPECT_NEAR(static_cast<double>(records.size()), RideSeconds, 1.0);
        }
        // There is one record per second, so 70 records mean an elapsed time of 70 seconds.
        EXPECT_EQ(session["totalElapsedTime"].get<double>(), static_cast<double>(records.size()));
        // The video loads and the trainer connects within the first seconds; the rest is moving.
        EXPECT_EQ(session["totalTimerTime"].get<double>(), static_cast<double>(moving));
        // Allows at most 10 standing seconds: of 70 records, 60 or more must be moving.
        EXPECT_GE(moving + 10, records.size());
        // Would drop below 200 if seconds without power were averaged in: 65 seconds at 200 W and
        // 5 at zero give about 186.
        EXPECT_EQ(session["avgPower"], Watts);
        EXPECT_EQ(session["maxPower"], Watts);
        // Holds for the killed ride too, whose process had no chance to close its own file.
        EXPECT_EQ(m["eventMesgs"].back()["eventType"], "stopAll");
    }
}

}  // namespace
