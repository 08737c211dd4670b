/*
 * Runs a TrailPlayer against mpv with short media files and compares the state the player reports
 * with the flags and numbers mpv holds. The fixture gives a test a fresh host and player;
 * OpenAndPlay loads a file, and RunUntil steps frames until a condition holds, since loading,
 * pausing and playback take effect over several frames. Log checks go through LogCount, which
 * first moves waiting app log lines into the host's log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/AppLog.h"
#include "ride/TrailPlayer.h"
#include "tests/video/VideoTestSupport.h"

namespace {

using cadro::TrailPlayer;
using State = TrailPlayer::PlayState;
using videotest::Media;
using videotest::MpvHost;

class VideoTrail : public ::testing::Test {
protected:
    // Pump comes before Clear so that lines still waiting in the static app log land in the host's
    // log and are wiped with it. Otherwise they could add to this test's LogCount.
    VideoTrail() {
        cadro::AppLog::Pump();
        mpv.Stepped().Log().Clear();
        player = &mpv.GetHost().CreateObject("CadroApp").AddComponent<TrailPlayer>();
    }

    void OpenAndPlay(const std::string& file) {
        player->Open(Media(file));
        // Waiting for any state but Loading ends the wait on a failure too, and the next check
        // then prints the player's error.
        ASSERT_TRUE(mpv.RunUntil([&] { return player->State() != State::Loading; }));
        ASSERT_EQ(player->State(), State::Playing) << player->Error().value_or("");
    }

    // Counts matching lines, not matches within a line, over the whole test so far, because
    // nothing clears the log after the constructor.
    int LogCount(const std::string& part) {
        cadro::AppLog::Pump();
        int count = 0;
        for (const std::string& line : mpv.Stepped().Log().Infos()) count += line.find(part) != std::string::npos;
        return count;
    }

    // Waits for mpv to show `paused`, then checks the player's side.
    void ExpectMpvPaused(bool paused) {
        EXPECT_TRUE(mpv.RunUntil([&] { return mpv.Flag("pause") == paused; })) << "pause stays " << !paused;
    }

    MpvHost mpv;
    TrailPlayer* player = nullptr;
};

TEST_F(VideoTrail, PlaysFromOpenAndLogsTheVideo) {
    OpenAndPlay("av_3s.mp4");
    ExpectMpvPaused(false);
    EXPECT_TRUE(mpv.RunUntil([&] { return player->Time() > 0.1; }));
    EXPECT_NEAR(player->Length(), 3, 0.1);
    EXPECT_EQ(LogCount("Video: " + Media("av_3s.mp4")), 1);
    EXPECT_EQ(LogCount("Video ready: 160x90, 3 s, audio tracks 1 (1 ch, 48000 Hz), sound on"), 1);
}

TEST_F(VideoTrail, HoldsJustBelowTheMinimumSpeedAndPlaysAtIt) {
    OpenAndPlay("av_3s.mp4");
    player->SetSpeed(0.049f);
    ExpectMpvPaused(true);
    EXPECT_EQ(player->State(), State::Playing);
    EXPECT_TRUE(player->IsHeld());

    // Read while mpv is paused, so a later time proves that the release moved the picture.
    const double heldAt = player->Time();
    player->SetSpeed(TrailPlayer::MinSpeed);
    ExpectMpvPaused(false);
    EXPECT_FALSE(player->IsHeld());
    // A float 0.05 differs slightly from the double 0.05, hence the tolerance.
    EXPECT_TRUE(mpv.RunUntil([&] { return std::abs(mpv.Number("speed") - 0.05) < 1e-6; }));
    // At a twentieth of the filmed speed the next 25 fps frame shows after 0.8 s.
    EXPECT_TRUE(mpv.RunUntil([&] { return player->Time() > heldAt; }));
}

TEST_F(VideoTrail, TheEndFinishesAndReplayPlaysFromTheStart) {
    player->SetSpeed(2.5f);
    OpenAndPlay("av_1s.mp4");
    ASSERT_TRUE(mpv.RunUntil([&] { return player->State() == State::Finished; }));
    EXPECT_NEAR(player->Time(), 1, 0.1);
    player->Replay();
    EXPECT_EQ(player->State(), State::Playing);
    // No frame runs after Replay, so the player must report the start at once and not the old end
    // near 1 s.
    EXPECT_LT(player->Time(), 0.5);
    ASSERT_TRUE(mpv.RunUntil([&] { return player->State() == State::Finished; }));
    EXPECT_EQ(player->Error(), std::nullopt);
}

TEST_F(VideoTrail, ASourceThatCannotPlayFailsWithTheMessage) {
    const struct {
        const char* file;
        const char* message;
    } cases[] = {{"broken.mp4", "unrecognized file format"}, {"missing.mp4", "loading failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        player->Open(Media(c.file));
        ASSERT_TRUE(mpv.RunUntil([&] { return player->State() != State::Loading; }));
        EXPECT_EQ(player->State(), State::Failed);
        ASSERT_TRUE(player->Error().has_value());
        EXPECT_NE(player->Error()->find(c.message), std::string::npos) << *player->Error();
        // The count covers both cases and stays 1 because the two files give different messages.
        EXPECT_EQ(LogCount("Video error: " + *player->Error()), 1);
    }
    // Opening again after a failure works.
    OpenAndPlay("video_1s.mp4");
}

TEST_F(VideoTrail, APreparedEventAfterCloseIsIgnored) {
    player->Open(Media("av_1s.mp4"));
    player->Close();
    // Close came before any frame ran; these frames give a late load event time to arrive.
    mpv.RunFrames(60);
    EXPECT_EQ(player->State(), State::Idle);
    EXPECT_EQ(LogCount("Video ready"), 0);

    player->Open(Media("av_1s.mp4"));
    // Replaces the first file while it loads. The one ready line must describe the second file: 3
    // s and no audio track.
    player->Open(Media("video_3s.mp4"));
    ASSERT_TRUE(mpv.RunUntil([&] { return player->State() != State::Loading; }));
    mpv.RunFrames(30);
    EXPECT_EQ(player->State(), State::Playing);
    EXPECT_EQ(LogCount("Video ready"), 1);
    EXPECT_EQ(LogCount("Video ready: 160x90, 3 s, audio tracks 0 (0 ch, 0 Hz), sound on"), 1);
}

TEST_F(VideoTrail, BackgroundWhileHeldOrPausedLeavesTheVideoStopped) {
    OpenAndPlay("av_3s.mp4");
    player->SetSpeed(0.01f);
    ExpectMpvPaused(true);
    // Going to the background and back must not release mpv, as the stop came from the speed here
    // and comes from Pause below.
    mpv.GetHost().SetPaused(true);
    mpv.GetHost().SetPaused(false);
    mpv.RunFrames(10);
    EXPECT_TRUE(mpv.Flag("pause"));
    EXPECT_TRUE(player->IsHeld());
    EXPECT_EQ(player->State(), State::Playing);

    player->SetSpeed(1);
    ExpectMpvPaused(false);
    player->Pause();
    mpv.GetHost().SetPaused(true);
    mpv.GetHost().SetPaused(false);
    mpv.RunFrames(10);
    EXPECT_TRUE(mpv.Flag("pause"));
    EXPECT_EQ(player->State(), State::Paused);

    player->Resume();
    ExpectMpvPaused(false);
    // The contrast: a playing video stops in mpv while the host is paused, yet the player's state
    // stays Playing, and it runs again by itself afterwards.
    mpv.GetHost().SetPaused(true);
    ExpectMpvPaused(true);
    EXPECT_EQ(player->State(), State::Playing);
    mpv.GetHost().SetPaused(false);
    ExpectMpvPaused(false);
}

TEST_F(VideoTrail, TrailSoundMutesTheVideo) {
    player->SetTrailSound(false);
    OpenAndPlay("av_3s.mp4");
    EXPECT_TRUE(mpv.Flag("mute"));
    EXPECT_EQ(LogCount("sound off"), 1);
    player->SetTrailSound(true);
    EXPECT_FALSE(mpv.Flag("mute"));
}

}  // namespace
