#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "app/CadroPrefs.h"
#include "platform/audio/AudioSource.h"
#include "platform/ble/SimulatedBle.h"
#include "platform/testing/Wait.h"
#include "ride/RideAudio.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"
#include "tests/ride/RideTestSupport.h"
#include "tests/video/MpvHost.h"

namespace {

using namespace std::chrono_literals;
using cadro::RideMode;
using platform::ble::PowerProfile;
using platform::ble::SimulatedBle;

std::filesystem::path Media(const char* name) { return std::filesystem::path(CADRO_RIDE_MEDIA_DIR) / name; }

// The simulated trainer, the real trail player on mpv (no window) and the real ride session.
class RideOnTheTrainer : public ::testing::Test {
protected:
    RideOnTheTrainer() {
        cadro::AppLog::pending().Clear();
        // The simulation is installed before the sensors component is created.
        cadro::BleNative::Install(&sim);
        ride_test::GrantBluetooth(mpv.Stepped());
        platform::SceneObject& root = mpv.GetHost().CreateObject("CadroApp");
        player = &root.AddComponent<cadro::TrailPlayer>();
        sensors = &root.AddComponent<cadro::BleSensors>();
        trainer = &root.AddComponent<cadro::TrainerInput>();
        trainer->Init(sensors);
        session = &root.AddComponent<cadro::RideSession>();
        // The two nulls are the music and the voice controller: this ride runs without either.
        session->Init({sensors, player, nullptr, trainer, nullptr});
    }
    ~RideOnTheTrainer() override {
        cadro::BleNative::Install(nullptr);
        cadro::AppLog::pending().Clear();
    }

    // One frame: the simulation moves to the frame's time first, as its own thread would. Frames
    // of 50 ms with a packet each, so the ramp's 0.75 W steps reach every whole watt.
    void Frame() {
        sim.Tick(mpv.GetHost().Realtime() + FrameSeconds);
        mpv.Stepped().Step(FrameSeconds);
    }
    static constexpr double FrameSeconds = 0.05;
    static constexpr double RampSeconds = 30;

    static SimulatedBle::Options Simulation() {
        SimulatedBle::Options options;
        options.profile = PowerProfile::Ramp(0, 450, RampSeconds);
        options.connectDelay = 0.1;
        options.dataPeriod = 0.05;
        // Without its own thread the simulation moves only when Frame ticks it, which keeps
        // packets and frames in step.
        options.ownThread = false;
        return options;
    }

    SimulatedBle sim{Simulation()};  // outlives the host, whose sensors call it to the end
    videotest::MpvHost mpv;
    cadro::TrailPlayer* player = nullptr;
    cadro::BleSensors* sensors = nullptr;
    cadro::TrainerInput* trainer = nullptr;
    cadro::RideSession* session = nullptr;
};

TEST_F(RideOnTheTrainer, TheVideosRateFollowsThePowerWithinAFrameAndHoldsBelowTheMinimum) {
    cadro::BleDevice device;
    device.Id = SimulatedBle::TrainerId;
    device.Name = SimulatedBle::TrainerName;
    sensors->Pair(cadro::SensorKind::Trainer, device);
    cadro::CadroPrefs::SetRideMode(static_cast<int>(RideMode::SingleRider));
    player->Open(Media("trail_20s.mp4").string());
    ASSERT_NE(mpv.Video().Handle(), nullptr) << mpv.Video().StartError();  // mpv starts with a source
    session->Begin(ride_test::Trail("t1"));
    ASSERT_TRUE(mpv.RunUntil([&] { return player->State() != cadro::TrailPlayer::PlayState::Loading; }));
    ASSERT_EQ(player->State(), cadro::TrailPlayer::PlayState::Playing) << player->Error().value_or("");

    // Each frame sends the speed of that frame's power; mpv applies it on its own thread, so the
    // check waits (bounded) for mpv to report it rather than racing that thread on a loaded machine.
    bool sawHeld = false;
    bool sawFilmed = false;
    bool sawFastest = false;
    int mismatches = 0;
    auto check = [&] {
        const int watts = trainer->Power();
        const float speed = cadro::TrainerInput::SpeedFor(watts);
        bool paused = false;
        double rate = 0;
        const bool applied = platform::testing::WaitUntil(
            [&] {
                paused = mpv.Flag("pause");
                rate = mpv.Number("speed");
                return watts < 7.5 ? paused : !paused && std::abs(rate - speed) < 1e-6;
            },
            2s, 1ms);
        if (!applied) {
            if (++mismatches == 1) ADD_FAILURE() << "at " << watts << " W: rate " << rate << ", paused " << paused;
            return;
        }
        sawHeld = sawHeld || watts < 7.5;
        sawFilmed = sawFilmed || (watts == 150 && std::abs(rate - 1.0) < 1e-6);
        sawFastest = sawFastest || (watts >= 375 && std::abs(rate - 2.5) < 1e-6);
    };
    // No power first: the picture holds. (The ramp runs on the app clock from its start, so after
    // a slow load it may begin past its first watts.)
    sim.SetProfile(PowerProfile::Constant(0));
    for (int frame = 0; frame < 10; ++frame) Frame();
    check();
    sim.SetProfile(PowerProfile::Ramp(0, 450, RampSeconds));
    // The ramp runs from 0 W to 450 W on the app clock, then holds.
    for (double at = 0; at < RampSeconds + 1; at += FrameSeconds) {
        Frame();
        check();
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(sawHeld);
    EXPECT_TRUE(sawFilmed);
    EXPECT_TRUE(sawFastest);
    EXPECT_EQ(trainer->Power(), 450);

    // The rider stops pedalling: the next packet says 0 W and the picture holds.
    sim.SetProfile(PowerProfile::Constant(0));
    for (int frame = 0; frame < 10; ++frame) Frame();
    EXPECT_EQ(trainer->Power(), 0);
    EXPECT_TRUE(player->IsHeld());
    EXPECT_TRUE(mpv.Flag("pause"));
    // mpv answers in the order it was asked: what these frames sent it has been done when the
    // flag and the position answer, so a frame that let go of the picture shows without waiting.
    const double heldAt = mpv.Number("time-pos");
    const auto seeks = mpv.Video().SeekCount();
    for (int frame = 0; frame < 30; ++frame) Frame();
    EXPECT_TRUE(mpv.Flag("pause"));
    EXPECT_EQ(mpv.Video().SeekCount(), seeks);
    EXPECT_DOUBLE_EQ(mpv.Number("time-pos"), heldAt);
    EXPECT_EQ(player->State(), cadro::TrailPlayer::PlayState::Playing);

    session->End();
    EXPECT_EQ(sensors->State(), cadro::BleSensors::Status::Idle);
}

// The ride music with real MP3s, read through file:// web requests and played by the real audio
// engine.
class RideMusicPlayback : public ::testing::Test {
protected:
    RideMusicPlayback() {
        cadro::AppLog::pending().Clear();
        // The tracks must be in the folder before a test begins the music, which looks for them
        // there.
        ride_test::RealAudioHost::CopyTracks(CADRO_RIDE_MEDIA_DIR, {"first.mp3", "second.mp3"});
        audio = &stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::RideAudio>();
        // No voice controller: the music has to work without one.
        audio->Init(nullptr);
        // Audio thread: counts buffers that carry sound (the tones start at once).
        audio->Source()->SetBufferCallback([this](std::span<float> data, int) {
            for (const float sample : data) {
                // Samples up to 0.001 count as silence.
                if (std::abs(sample) > 1e-3f) {
                    // Atomic because the audio thread writes and the test thread reads. Relaxed
                    // order is enough, as no other data depends on the count. The return keeps it
                    // to one per buffer.
                    soundBuffers.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
            }
        });
    }
    ~RideMusicPlayback() override { cadro::AppLog::pending().Clear(); }

    bool StepUntil(const std::function<bool()>& done) {
        return stepped.StepUntil(
            [&] {
                // The log is collected before each try, so the condition sees the lines of the
                // latest frame.
                applog_test::TakePendingMessages(log);
                return done();
            },
            1.0 / 60, 20s, 2ms);
    }
    bool Logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

    // Declared before the reference below, which is bound to its stepped host.
    ride_test::RealAudioHost real;
    platform::testing::SteppedHost& stepped = real.stepped;
    cadro::RideAudio* audio = nullptr;
    std::atomic<int> soundBuffers{0};
    std::vector<std::string> log;
};

TEST_F(RideMusicPlayback, TracksPlayEndAdvanceAndWrapAround) {
    audio->Select("track:first.mp3");
    audio->Begin();
    // Also ends when the music gives up, so that a failed load shows at once in the next line
    // instead of after the full 20 s.
    ASSERT_TRUE(StepUntil([&] { return Logged("My music: first.mp3") || !audio->IsPlaying(); }))
        << "still loading";
    ASSERT_TRUE(audio->Source()->IsPlaying());
    ASSERT_TRUE(StepUntil([&] { return soundBuffers.load() > 0; })) << "no sound from the first track";

    // The end of the first track shows the advance, and the end of the second leads to the wrap.
    for (const char* name : {"first.mp3", "second.mp3"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(StepUntil([&] { return Logged(std::string("My music: ") + name + " ended"); }));
    }
    // Taken after the second track has ended, so a higher count later means that the first track
    // sounds again.
    const int heard = soundBuffers.load();
    EXPECT_TRUE(Logged("My music: second.mp3"));
    // Index 0 is first.mp3, reached again by wrapping round from the second track.
    ASSERT_TRUE(StepUntil([&] { return audio->Index() == 0 && audio->Source()->IsPlaying(); }));
    EXPECT_EQ(audio->Selection(), "track:first.mp3");
    EXPECT_TRUE(StepUntil([&] { return soundBuffers.load() > heard; })) << "the first track is silent again";

    audio->Stop();
    EXPECT_FALSE(audio->Source()->IsPlaying());
}

TEST_F(RideMusicPlayback, AFileThatIsNoMp3OrHasGoneIsSkipped) {
    // The names sort before "first.mp3", so playback from a_text.mp3 has to pass both bad files
    // before it reaches a good one.
    platform::testing::WriteFile(ride_test::MusicFile("a_text.mp3"), "this is not a sound\n");
    platform::testing::WriteFile(ride_test::MusicFile("b_gone.mp3"), "x");
    audio->Select("track:a_text.mp3");
    audio->Begin();
    std::filesystem::remove(ride_test::MusicFile("b_gone.mp3"));  // after the scan, before its turn
    ASSERT_TRUE(StepUntil([&] { return Logged("My music: first.mp3"); }));
    EXPECT_TRUE(audio->Source()->IsPlaying());
    const auto starts = [&](const std::string& prefix) {
        return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    // One line for each file shows that it was tried once and then skipped.
    EXPECT_EQ(starts("My music: a_text.mp3: "), 1);
    EXPECT_EQ(starts("My music: b_gone.mp3: "), 1);
}

}  // namespace
