/*
 * Rides simulated seconds through the real session, trainer input and recorder, then compares what
 * the recorder kept with what was ridden. A ride starts with BeginRide, gets its seconds from
 * RideStretches, which returns the expected value of each one, and is closed by EndRide, which
 * waits for the writes. The results are read three ways: the live summary, the listing of a
 * recorder made later on the same folder, and the decoded FIT files. Other tests cover
 * back-to-back rides, the one-minute minimum, and part files that a new recorder has to finish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "app/CadroPrefs.h"
#include "platform/Files.h"
#include "ride/FitWriter.h"
#include "ride/RideRecorder.h"
#include "tests/ride/FitDecode.h"
#include "tests/ride/RideFixture.h"

namespace {

namespace fs = std::filesystem;
using cadro::RideRecorder;
using cadro::RideSummary;

// A stretch of a ride: `seconds` at `watts`, the video paused or not.
struct Stretch {
    // Also the number of samples: one second of a stretch gives one record in the file.
    int seconds;
    int watts;
    // A paused stretch still sends its power, so watts can be high while no moving time may be
    // counted.
    bool paused = false;
};

// One second as the test rides it, and what the file must say of it.
struct Second {
    // Expected in the record even when the second is held, as power is recorded whether or not the
    // video moves.
    int watts;
    int heartRate;
    // False for a paused video or too little power. Such a second has speed 0 and lies outside the
    // timer's start and stop events.
    bool moving;
};

// Adds a recorder and a heart rate strap to the ride fixture. The base constructor has already
// made the session, trainer, sensors and player, so the recorder can be given them at once.
class RideRecorderTest : public ride_test::RideFixture {
protected:
    RideRecorderTest() { recorder = NewRecorder(RideRecorder::DefaultFolder()); }

    // Each recorder gets its own scene object, named by a running number (Recorder1, Recorder2),
    // and stays in the host until the fixture goes. A second one on the same folder stands for the
    // next start of the app; one on another folder leaves the ride's own files alone.
    RideRecorder* NewRecorder(const fs::path& folder) {
        auto& object = stepped.GetHost().CreateObject("Recorder" + std::to_string(++recorders));
        auto* made = &object.AddComponent<RideRecorder>();
        made->Init({session, trainer, sensors, player}, folder);
        return made;
    }

    // Same order as ConnectTrainer: pair, one frame, then the connected event and another frame to
    // deliver it, so that heart rate packets queued later belong to a connected device.
    void ConnectMonitor() {
        cadro::BleDevice device;
        device.Id = "H1";
        device.Name = "Strap";
        sensors->Pair(cadro::SensorKind::HeartRate, device);
        Frame();
        ble.Queue({"conn", "H1", "connected"});
        Frame();
    }

    // The mode is set before Begin, and the video is prepared first. Connecting the two sensors
    // then takes four frames of 1/60 s, about 0.07 s, before the first ridden second.
    void BeginRide() {
        cadro::CadroPrefs::SetRideMode(static_cast<int>(cadro::RideMode::SingleRider));
        PreparedVideo();
        session->Begin(ride_test::Trail("t1"));
        ConnectTrainer();
        ConnectMonitor();
    }

    // Rides the stretches: each second its packets first, then four frames, so the recorder's
    // sample of that second sees them. `kmh` > 0: the trainer reports its own speed.
    std::vector<Second> RideStretches(const std::vector<Stretch>& stretches, int kmh = 0) {
        std::vector<Second> seconds;
        for (const Stretch& stretch : stretches) {
            if (stretch.paused) player->Pause();
            for (int s = 0; s < stretch.seconds; ++s) {
                // Runs from 110 to 139 and repeats, so neighbouring seconds differ and a record
                // shifted by one second shows up as a wrong heart rate.
                const int bpm = 110 + static_cast<int>(seconds.size() % 30);
                if (kmh > 0) {
                    // Values go low byte first: 30 km/h is sent as 3000, which is "b80b". The 180
                    // is cadence in half turns, read back as 90. The speed stays in the packet at
                    // 0 W too, so a held second must be recognised without its help.
                    ble.Queue({"data", "T1", "2ad2", "4400" + Hex16(kmh * 100) + Hex16(180) + Hex16(stretch.watts)});
                } else {
                    PowerPacket(stretch.watts);
                }
                // The heart rate is a single byte, so only the first two digits of Hex16 are used:
                // 110 gives "6e00" and "6e" is sent.
                ble.Queue({"data", "H1", "2a37", "00" + Hex16(bpm).substr(0, 2)});
                for (int f = 0; f < 4; ++f) Frame(0.25);
                // Below 8 W the picture holds, so the 5 W stretch of the "paused" profile is not
                // moving although the video is not paused there.
                seconds.push_back({stretch.watts, bpm, !stretch.paused && stretch.watts >= 8});
            }
            if (stretch.paused) player->Resume();
        }
        return seconds;
    }

    // End comes first, then a frame in which the components can act on it. Files and summaries are
    // looked at only after the wait, because the writes may still be under way when End returns.
    void EndRide() {
        session->End();
        Frame();
        recorder->WaitForWrites();
    }

    // Lists whatever is in the folder, part files included, so a leftover part fails a comparison.
    // A folder that does not exist gives an empty list instead of an exception. Directory order is
    // unspecified, hence the sort.
    std::vector<fs::path> RideFiles(const fs::path& folder = RideRecorder::DefaultFolder()) const {
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    RideRecorder* recorder = nullptr;
    int recorders = 0;
};

// The flat road's power balance: drag and rolling resistance take what the rider gives.
TEST_F(RideRecorderTest, VirtualSpeedBalancesThePowerOnAFlatRoad) {
    // Puts the speed back into the force equation instead of repeating the solver. The tolerance
    // is relative: 0.0015 W at 1500 W, a millionth of a watt at 1 W.
    for (const int watts : {1, 50, 100, 200, 300, 600, 1500}) {
        const double v = RideRecorder::VirtualSpeed(watts);
        const double needed = v * (RideRecorder::Rolling * RideRecorder::MassKg * 9.81 +
                                   0.5 * RideRecorder::AirDensity * RideRecorder::DragArea * v * v);
        EXPECT_NEAR(needed, watts, 1e-6 * watts) << watts;
    }
    EXPECT_NEAR(RideRecorder::VirtualSpeed(200) * 3.6, 34.6, 0.1);
    // Zero and negative power must give exactly 0, with no rounding residue and no backward speed.
    EXPECT_EQ(RideRecorder::VirtualSpeed(0), 0.0);
    EXPECT_EQ(RideRecorder::VirtualSpeed(-20), 0.0);
}

// Every second of a ride is a record; held seconds (no power, paused video) are not moving time
// and sit between stop and start events; the live summary, the file's session and a new
// recorder's listing of the file agree with what was ridden.
TEST_F(RideRecorderTest, ARideRecordsEverySecondAndItsSummaryMatchesWhatWasRidden) {
    struct Profile {
        const char* name;
        std::vector<Stretch> stretches;
        int kmh = 0;
    };
    std::vector<Stretch> ramp;
    // 100 W to 338 W in steps of 2 makes 120 stretches of one second. Every profile here lasts
    // more than a minute, as a shorter ride would leave no file to compare.
    for (int w = 100; w < 340; w += 2) ramp.push_back({1, w});
    const Profile profiles[] = {
        {"constant", {{90, 200}}},
        {"ramp", ramp},
        {"stop and go", {{40, 180}, {15, 0}, {30, 250}, {10, 0}, {20, 150}}},
        {"paused", {{30, 200}, {12, 220, true}, {30, 200}, {5, 5}, {10, 180}}},
        {"trainer speed", {{50, 160}, {10, 0}, {20, 170}}, 30},
    };
    std::vector<fs::path> files;
    std::vector<std::vector<Second>> ridden;
    std::vector<RideSummary> summaries;
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.name);
        BeginRide();
        ridden.push_back(RideStretches(profile.stretches, profile.kmh));
        EndRide();
        const std::vector<Second>& seconds = ridden.back();
        const auto& summary = recorder->LastRide();
        ASSERT_TRUE(summary);
        ASSERT_TRUE(platform::Files::IsFile(summary->path));
        EXPECT_EQ(summary->path.parent_path(), RideRecorder::DefaultFolder());
        EXPECT_EQ(summary->trailId, "t1");
        EXPECT_EQ(summary->trailName, "Trail t1");

        const auto n = static_cast<std::uint32_t>(seconds.size());
        const auto moving = static_cast<std::uint32_t>(std::count_if(seconds.begin(), seconds.end(),
                                                                     [](const Second& s) { return s.moving; }));
        // Average power counts moving seconds only, while work and heart rate count all of them.
        // "stop and go" has 17700 J in 90 moving seconds, so its average is 197 W, not the 154 W
        // of all 115 seconds.
        long movingWatts = 0, allWatts = 0, bpm = 0;
        double meters = 0;
        for (const Second& s : seconds) {
            allWatts += s.watts;
            bpm += s.heartRate;
            if (!s.moving) continue;
            movingWatts += s.watts;
            meters += profile.kmh > 0 ? profile.kmh / 3.6 : RideRecorder::VirtualSpeed(s.watts);
        }
        EXPECT_EQ(summary->durationSeconds, n);
        EXPECT_EQ(summary->movingSeconds, moving);
        EXPECT_EQ(summary->avgPower, std::lround(static_cast<double>(movingWatts) / moving));
        EXPECT_EQ(summary->avgHeartRate, std::lround(static_cast<double>(bpm) / n));
        EXPECT_DOUBLE_EQ(summary->kilojoules, allWatts / 1000.0);
        // Allows one centimetre of rounding for each second, 0.9 m for a ride of 90 s.
        EXPECT_NEAR(summary->distanceMeters, meters, 0.01 * n);
        files.push_back(summary->path);
        summaries.push_back(*summary);
    }
    // Only the finished files: no part left behind.
    EXPECT_EQ(RideFiles(), [&] {
        // A sorted copy: files itself keeps the order of riding, which the checks below use to
        // pair it with ridden and summaries by index.
        auto sorted = files;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }());

    // A new recorder lists the same figures from the files, newest first.
    auto* later = NewRecorder(RideRecorder::DefaultFolder());
    const auto listed = later->Rides();
    ASSERT_EQ(listed.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The listing runs backwards through the rides: with five files, entry 0 is summary 4. The
        // figures are compared exactly, so the live summary has to carry the same rounding as the
        // file.
        const RideSummary& live = summaries[files.size() - 1 - i];
        EXPECT_EQ(listed[i].path, live.path);
        EXPECT_EQ(listed[i].startUnix, live.startUnix);
        EXPECT_EQ(listed[i].durationSeconds, live.durationSeconds);
        EXPECT_EQ(listed[i].movingSeconds, live.movingSeconds);
        EXPECT_DOUBLE_EQ(listed[i].distanceMeters, live.distanceMeters);
        EXPECT_EQ(listed[i].avgPower, live.avgPower);
        EXPECT_EQ(listed[i].avgHeartRate, live.avgHeartRate);
        EXPECT_DOUBLE_EQ(listed[i].kilojoules, live.kilojoules);
        EXPECT_EQ(listed[i].trailName, live.trailName);
    }

    const auto decoded = ride_test::DecodeFit(files);
    ASSERT_EQ(decoded.size(), files.size());
    for (std::size_t p = 0; p < files.size(); ++p) {
        SCOPED_TRACE(profiles[p].name);
        const auto& m = decoded[p]["messages"];
        const std::vector<Second>& seconds = ridden[p];
        const RideSummary& summary = summaries[p];
        // FIT times count from their own epoch, so the Unix start is moved by the offset before it
        // is compared.
        const std::int64_t start = summary.startUnix - cadro::fit::EpochOffset;

        ASSERT_EQ(m["fileIdMesgs"].size(), 1u);
        EXPECT_EQ(m["fileIdMesgs"][0]["type"], "activity");
        EXPECT_EQ(m["fileIdMesgs"][0]["manufacturer"], "development");
        EXPECT_EQ(m["fileIdMesgs"][0]["timeCreated"], start);

        const auto& records = m["recordMesgs"];
        ASSERT_EQ(records.size(), seconds.size());
        double lastDistance = 0;
        for (std::size_t i = 0; i < seconds.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& r = records[i];
            // A record is stamped at the end of its second: the first at start + 1, the last at
            // start + n, which is also the time of the final stop event.
            EXPECT_EQ(r["timestamp"], start + static_cast<std::int64_t>(i) + 1);
            EXPECT_EQ(r["power"], seconds[i].watts);
            EXPECT_EQ(r["heartRate"], seconds[i].heartRate);
            EXPECT_EQ(r["developerFields"]["ride_mode"], 1);
            EXPECT_EQ(r["developerFields"]["trainer_speed"], profiles[p].kmh > 0 ? 1 : 0);
            const double speed = r["speed"].get<double>();
            if (!seconds[i].moving) {
                // Holds for the "trainer speed" profile as well, where the trainer goes on
                // reporting 30 km/h during the ten seconds at 0 W.
                EXPECT_EQ(speed, 0.0);
            } else if (profiles[p].kmh > 0) {
                EXPECT_NEAR(speed, profiles[p].kmh / 3.6, 0.001);
                EXPECT_EQ(r["cadence"], 90);
            } else {
                EXPECT_NEAR(speed, RideRecorder::VirtualSpeed(seconds[i].watts), 0.001);
            }
            // One record covers one second, so the step in distance equals the speed. The margin
            // leaves room for half a centimetre of rounding in that step.
            EXPECT_NEAR(r["distance"].get<double>() - lastDistance, speed, 0.006);
            lastDistance = r["distance"].get<double>();
        }

        // The timer's events: start, a stop at each held stretch and a start after it, a stop
        // at the end; the time they enclose is the moving time.
        const auto& events = m["eventMesgs"];
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front()["eventType"], "start");
        EXPECT_EQ(events.front()["timestamp"], start);
        EXPECT_EQ(events.back()["eventType"], "stopAll");
        EXPECT_EQ(events.back()["timestamp"], start + static_cast<std::int64_t>(seconds.size()));
        // A runningSince of -1 means the timer stands still, so two starts or two stops in a row
        // fail. "stop and go" runs from 0 to 40, 55 to 85 and 95 to 115, which adds up to its 90
        // moving seconds.
        std::int64_t timer = 0, runningSince = -1, stops = 0;
        for (const auto& e : events) {
            EXPECT_EQ(e["event"], "timer");
            const std::int64_t at = e["timestamp"].get<std::int64_t>();
            if (e["eventType"] == "start") {
                EXPECT_EQ(runningSince, -1);
                runningSince = at;
            } else {
                EXPECT_EQ(e["eventType"], "stopAll");
                ASSERT_NE(runningSince, -1);
                timer += at - runningSince;
                runningSince = -1;
                ++stops;
            }
        }
        EXPECT_EQ(timer, summary.movingSeconds);
        std::int64_t heldStretches = 0;
        for (std::size_t i = 0; i < seconds.size(); ++i) {
            // Counts only the first second of each held run; the check for i == 0 keeps the look
            // back inside the vector.
            if (!seconds[i].moving && (i == 0 || seconds[i - 1].moving)) ++heldStretches;
        }
        // The extra stop is the one at the end, since every profile finishes moving: two held
        // stretches in "stop and go" give three stops.
        EXPECT_EQ(stops, heldStretches + 1);

        ASSERT_EQ(m["sessionMesgs"].size(), 1u);
        ASSERT_EQ(m["lapMesgs"].size(), 1u);
        int maxPower = 0;
        // Taken over held seconds too, unlike the average: in the "paused" profile the highest
        // power is the 220 W ridden while the video stood still.
        for (const Second& s : seconds) maxPower = std::max(maxPower, s.watts);
        for (const auto* kind : {"sessionMesgs", "lapMesgs"}) {
            SCOPED_TRACE(kind);
            const auto& s = m[kind][0];
            EXPECT_EQ(s["sport"], "cycling");
            EXPECT_EQ(s["subSport"], profiles[p].kmh > 0 ? "indoorCycling" : "virtualActivity");
            EXPECT_EQ(s["startTime"], start);
            EXPECT_EQ(s["totalElapsedTime"].get<double>(), summary.durationSeconds);
            EXPECT_EQ(s["totalTimerTime"].get<double>(), summary.movingSeconds);
            EXPECT_NEAR(s["totalDistance"].get<double>(), summary.distanceMeters, 1e-9);
            EXPECT_NEAR(s["totalDistance"].get<double>(), lastDistance, 1e-9);
            EXPECT_EQ(s["avgPower"], summary.avgPower);
            EXPECT_EQ(s["maxPower"], maxPower);
            EXPECT_EQ(s["avgHeartRate"], summary.avgHeartRate);
            EXPECT_NEAR(s["totalWork"].get<double>() / 1000, summary.kilojoules, 1e-9);
        }
        const auto& session = m["sessionMesgs"][0];
        EXPECT_EQ(session["numLaps"], 1);
        EXPECT_EQ(session["developerFields"]["speed_source"], profiles[p].kmh > 0 ? "trainer" : "virtual");
        EXPECT_EQ(session["developerFields"]["trail_name"], "Trail t1");
        ASSERT_EQ(m["activityMesgs"].size(), 1u);
        EXPECT_EQ(m["activityMesgs"][0]["numSessions"], 1);
        EXPECT_EQ(m["activityMesgs"][0]["totalTimerTime"].get<double>(), summary.movingSeconds);
    }

    // Deleting a ride takes its file and its entry; a path the list does not hold is refused.
    EXPECT_TRUE(later->Delete(files.front()));
    EXPECT_FALSE(platform::Files::IsFile(files.front()));
    EXPECT_EQ(later->Rides().size(), files.size() - 1);
    // The same path again: it left the list with the first call, so this one is refused.
    EXPECT_FALSE(later->Delete(files.front()));
    EXPECT_FALSE(later->Delete(RideRecorder::DefaultFolder() / "elsewhere.fit"));
}

// Two rides of one trail with no frame between them (the ride screen left and entered again, or
// a second Begin): two files, each with its own seconds, though both start in the same second.
TEST_F(RideRecorderTest, BackToBackRidesOfOneTrailAreTwoRides) {
    // Both passes share one fixture, so each must leave the folder and the list empty for the
    // next.
    for (const bool endFirst : {true, false}) {
        SCOPED_TRACE(endFirst ? "End, then Begin" : "Begin during the ride");
        BeginRide();
        RideStretches({{70, 200}});
        const auto trail = session->Trail();
        if (endFirst) session->End();
        // The trail was copied before End, so this Begin does not depend on what End leaves in the
        // session. No frame runs in between.
        session->Begin(trail);
        RideStretches({{65, 180}});
        EndRide();
        const auto rides = recorder->Rides();
        ASSERT_EQ(rides.size(), 2u);
        // Newest first, so the 65 s ride comes before the 70 s one. Both are over a minute, or
        // they would not be kept.
        EXPECT_EQ(rides[0].durationSeconds, 65u);
        EXPECT_EQ(rides[1].durationSeconds, 70u);
        // RideFiles is sorted by name, so the expected pair is too; nothing is assumed about which
        // of the two names sorts first.
        EXPECT_EQ(RideFiles(), (std::vector<fs::path>{std::min(rides[0].path, rides[1].path),
                                                      std::max(rides[0].path, rides[1].path)}));
        for (const RideSummary& ride : rides) {
            EXPECT_EQ(ride.trailId, "t1");
            ASSERT_TRUE(recorder->Delete(ride.path));
        }
    }
}

// A ride shorter than a minute leaves no file and no summary; a minute is kept.
TEST_F(RideRecorderTest, ARideUnderAMinuteKeepsNothing) {
    // 59 and 60 test both sides of the limit. The 5 s ride comes after a kept one, so it also
    // shows that no earlier summary comes back.
    for (const auto& [seconds, kept] : {std::pair{59, false}, {60, true}, {5, false}}) {
        SCOPED_TRACE(seconds);
        BeginRide();
        RideStretches({{seconds, 150}});
        EndRide();
        EXPECT_EQ(recorder->LastRide().has_value(), kept);
        EXPECT_EQ(RideFiles().size(), kept ? 1u : 0u);
        EXPECT_EQ(recorder->Rides().size(), kept ? 1u : 0u);
        if (kept) {
            ASSERT_TRUE(recorder->Delete(recorder->LastRide()->path));
        }
        // Holds after a kept ride as well: deleting its file must also clear the last summary.
        EXPECT_FALSE(recorder->LastRide());
    }
}

// A crash leaves the growing file behind, whole or torn inside a message; the next start
// finishes it with what it holds (the last few seconds at most are lost) and says so.
// A finished file that cannot be written leaves the growing one in place, to be finished at a
// later start: the ride is never lost between the two.
TEST_F(RideRecorderTest, ARideWhoseFinishedFileCannotBeWrittenIsKeptForTheNextStart) {
    BeginRide();
    RideStretches({{70, 200}});
    // Waits without ending the ride, so the folder holds the part file alone, with the seconds
    // flushed so far.
    recorder->WaitForWrites();
    const auto growing = RideFiles();
    ASSERT_EQ(growing.size(), 1u);
    std::string bytes;
    std::error_code error;
    ASSERT_TRUE(platform::Files::Read(growing[0], bytes, error));

    platform::testing::TempFolder crashed;
    const fs::path folder = crashed.Path() / "rides";
    const fs::path part = folder / "2026-01-01_10-00-00.fit.part";
    platform::testing::WriteFile(part, bytes);
    fs::create_directories(folder / "2026-01-01_10-00-00.fit" / "in-the-way");  // the .fit cannot be written
    // Making a recorder starts the recovery of part files in its folder; the wait lets the failed
    // attempt finish before the part is looked for.
    NewRecorder(folder)->WaitForWrites();
    EXPECT_TRUE(fs::exists(part)) << "the only copy of the ride";

    fs::remove_all(folder / "2026-01-01_10-00-00.fit");
    // The obstacle is gone, so this third start can finish the ride. Rides is called without a
    // wait, so the listing itself has to include the recovered file.
    const auto rides = NewRecorder(folder)->Rides();
    ASSERT_EQ(rides.size(), 1u);
    EXPECT_FALSE(fs::exists(part));
    // The finished file has the part's name without its last suffix.
    EXPECT_EQ(rides[0].path, folder / "2026-01-01_10-00-00.fit");
}

// Copies the growing file of a running ride into another folder in three states: whole, torn and
// too short. A new recorder there must finish the first two and drop the third, while the original
// ride carries on.
TEST_F(RideRecorderTest, AFileLeftByACrashIsFinishedAtTheNextStart) {
    BeginRide();
    RideStretches({{50, 200}, {10, 0}, {30, 220}});
    recorder->WaitForWrites();
    // The file as a kill would leave it: the recorder never ends it.
    const auto growing = RideFiles();
    ASSERT_EQ(growing.size(), 1u);
    ASSERT_EQ(growing[0].extension(), RideRecorder::PartSuffix);
    std::string bytes;
    std::error_code error;
    ASSERT_TRUE(platform::Files::Read(growing[0], bytes, error));
    const auto partial = cadro::fit::Parse(bytes);
    ASSERT_TRUE(partial);
    // 90 seconds were ridden; only those since the last flush may be absent, so at most
    // FlushSeconds records.
    EXPECT_GE(partial->records.size(), 90u - RideRecorder::FlushSeconds);

    platform::testing::TempFolder crashed;
    const fs::path folder = crashed.Path() / "rides";
    const std::string whole = growing[0].filename().string();
    const std::string torn = "2026-01-01_10-00-00.fit.part";
    platform::testing::WriteFile(folder / whole, bytes);
    // Seven bytes off the end break the last record, which costs that copy exactly one second.
    platform::testing::WriteFile(folder / torn, bytes.substr(0, bytes.size() - 7));
    platform::testing::WriteFile(folder / "2026-01-01_09-00-00.fit.part", bytes.substr(0, 300));  // seconds only
    // Takes the pending messages before clearing, so the counts below see only what the new
    // recorder logs.
    Drain();
    log.clear();

    auto* next = NewRecorder(folder);
    const auto rides = next->Rides();
    ASSERT_EQ(rides.size(), 2u);
    EXPECT_EQ(rides[0].durationSeconds, partial->records.size());
    // The torn copy keeps everything before the broken record.
    EXPECT_EQ(rides[1].durationSeconds, partial->records.size() - 1);
    for (const RideSummary& ride : rides) {
        EXPECT_EQ(ride.trailName, "Trail t1");
        // The ten seconds at 0 W lie in the middle of the ride, so both copies contain them in
        // full.
        EXPECT_EQ(ride.movingSeconds, ride.durationSeconds - 10);
    }
    EXPECT_EQ(RideFiles(folder), (std::vector<fs::path>{folder / "2026-01-01_10-00-00.fit", rides[0].path}));
    EXPECT_EQ(Count("Ride recorder: finished the interrupted ride " + rides[0].path.filename().string()), 1u);
    EXPECT_EQ(Count("Ride recorder: finished the interrupted ride 2026-01-01_10-00-00.fit"), 1u);
    EXPECT_EQ(Count("Ride recorder: dropped the interrupted ride 2026-01-01_09-00-00.fit.part (too short)"), 1u);

    const auto decoded = ride_test::DecodeFit(RideFiles(folder));
    ASSERT_EQ(decoded.size(), 2u);
    for (const auto& file : decoded) {
        const auto& m = file["messages"];
        const auto& session = m["sessionMesgs"][0];
        // With one record a second, the elapsed time equals the number of records in each
        // recovered file, whatever the crash cost it.
        EXPECT_EQ(session["totalElapsedTime"].get<double>(), static_cast<double>(m["recordMesgs"].size()));
        EXPECT_EQ(session["totalTimerTime"].get<double>(), m["recordMesgs"].size() - 10.0);
        EXPECT_EQ(m["eventMesgs"].back()["eventType"], "stopAll");
    }

    // The ride itself goes on and ends into its own folder.
    RideStretches({{5, 200}});
    EndRide();
    ASSERT_TRUE(recorder->LastRide());
    // The 90 seconds before the copy and the 5 after it: recovery in the other folder did not
    // disturb the running ride.
    EXPECT_EQ(recorder->LastRide()->durationSeconds, 95u);
    // The temporary folder goes at the end of this test, before the host and its recorders, so any
    // write still pending there has to finish first.
    next->WaitForWrites();
}

}  // namespace
