/*
 * Checks the ride's video player as a state machine over a fake video player. Each test calls
 * TrailPlayer or raises an event on the fake, then compares the state and the exact, ordered list
 * of calls that reached the fake. Open leads to Loading and the prepared event to Playing; from
 * there a video can be paused, finish or fail. A hold is not a state of its own: the speed is too
 * low, the picture is paused and the state stays Playing. TakeCalls() hands over the recorded
 * calls and empties the list, so tests also use it to drop the calls of their setup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/AppLog.h"
#include "platform/testing/FakeVideoPlayer.h"
#include "platform/testing/SteppedHost.h"
#include "ride/TrailPlayer.h"

namespace {

using cadro::TrailPlayer;
using platform::testing::FakeVideoPlayer;
using State = TrailPlayer::PlayState;
using Calls = std::vector<std::string>;

// Width, height, length in seconds, then channels and sample rate for each audio track. The length
// of 62.5 also tests the rounding in the ready line.
const FakeVideoPlayer::Media Stereo{1280, 720, 62.5, {{2, 44100}}};
// With no audio track, no mute call may reach the player.
const FakeVideoPlayer::Media Silent{640, 360, 3.0, {}};

// Public: the tables' steps reach the fixture through a reference.
class RideTrailPlayer : public ::testing::Test {
public:
    RideTrailPlayer() {
        cadro::AppLog::Pump();  // lines of earlier tests
        // Clearing comes after the pump, since lines still waiting in AppLog would otherwise turn
        // up in this test's log.
        host.Log().Clear();
        player = &host.GetHost().CreateObject("CadroApp").AddComponent<TrailPlayer>();
    }

    // Opens a video and lets it become prepared: the player is Playing at speed 1.
    void Playing(const FakeVideoPlayer::Media& media = Stereo) {
        player->Open("/data/trails/t1/video.mp4");
        video.RaisePrepared(media);
        ASSERT_EQ(player->State(), State::Playing);
        // Drops the calls made by opening, so the test sees only what its own steps cause.
        video.TakeCalls();
    }

    // 0.01 is below the minimum speed of 0.05, so the picture is paused while the state stays
    // Playing.
    void Held() {
        Playing();
        player->SetSpeed(0.01f);
        ASSERT_TRUE(player->IsHeld());
        video.TakeCalls();
    }

    std::vector<std::string> LogLines() {
        cadro::AppLog::Pump();
        return host.Log().Infos();
    }

    // Lines wait in AppLog until they are pumped, so a search without the pump could miss a line
    // just written.
    bool Logged(const std::string& part) {
        cadro::AppLog::Pump();
        return host.Log().HasInfo(part);
    }

    // Must stay declared before `video`, which is bound from it: members are initialised in the
    // order of their declaration.
    platform::testing::SteppedHost host;
    FakeVideoPlayer& video = host.Video();
    // The host's object owns the component. This pointer is no longer valid once that object is
    // destroyed.
    TrailPlayer* player = nullptr;
};

TEST_F(RideTrailPlayer, StartsDisabledAndLetsGoOfThePlayerWhenDestroyed) {
    EXPECT_EQ(video.Calls(), Calls{"Disable"});
    EXPECT_EQ(player->State(), State::Idle);
    EXPECT_FALSE(video.Prepared.Empty());
    host.GetHost().Destroy(player->Object());
    // The checks wait for a step after Destroy. They then read only the fake, which belongs to the
    // host and outlives the component.
    host.Step();
    EXPECT_TRUE(video.Prepared.Empty());
    EXPECT_TRUE(video.ErrorReceived.Empty());
    EXPECT_TRUE(video.EndReached.Empty());
}

TEST_F(RideTrailPlayer, OpenPreparesWithoutPlayingAndThePreparedEventStartsIt) {
    video.TakeCalls();
    // A position left on the fake player: it must not show while loading, where the time reads 0,
    // and it shows as 7 once the video is prepared.
    video.SetTime(7);
    player->Open("https://cdn.example/t1/video.mp4");
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(video.TakeCalls(), (Calls{"Enable", "SetUrl https://cdn.example/t1/video.mp4", "Prepare"}));
    EXPECT_EQ(player->State(), State::Loading);
    EXPECT_EQ(player->Time(), 0);
    EXPECT_EQ(player->Length(), 0);
    EXPECT_TRUE(Logged("Video: https://cdn.example/t1/video.mp4"));

    video.RaisePrepared(Stereo);
    // Speed 1 is the player's rate already, so the rate is left alone.
    EXPECT_EQ(video.TakeCalls(), (Calls{"SetAudioMute 0 off", "Play"}));
    EXPECT_EQ(player->State(), State::Playing);
    EXPECT_FALSE(player->IsHeld());
    EXPECT_EQ(player->Time(), 7);
    EXPECT_EQ(player->Length(), 62.5);
    EXPECT_TRUE(Logged("Video ready: 1280x720, 63 s, audio tracks 1 (2 ch, 44100 Hz), sound on"));
}

TEST_F(RideTrailPlayer, ReadyLineForAVideoWithoutSoundAndWithTheSoundOff) {
    // The choice is made before any video is open. It still reaches the ready line, though there
    // is no track to mute and Play is the only call.
    player->SetTrailSound(false);
    player->Open("a.mp4");
    video.TakeCalls();
    video.RaisePrepared(Silent);
    EXPECT_EQ(video.TakeCalls(), Calls{"Play"});
    EXPECT_TRUE(Logged("Video ready: 640x360, 3 s, audio tracks 0 (0 ch, 0 Hz), sound off"));
}

TEST(RideTrailPlayerReadyLine, RoundsTheLengthToWholeSeconds) {
    const struct {
        // Halves go up, so 2.5 gives 3 and not the even 2. NaN and infinity have no whole number
        // to show and come out as 0.
        double seconds;
        const char* shown;
    } cases[] = {{0, "0"}, {2.49, "2"}, {2.5, "3"}, {59.6, "60"}, {NAN, "0"}, {INFINITY, "0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TrailPlayer::ReadyLine(1920, 1080, c.seconds, 2, 6, 48000, true),
                  std::string("Video ready: 1920x1080, ") + c.shown + " s, audio tracks 2 (6 ch, 48000 Hz), sound on")
            << c.seconds;
    }
}

TEST_F(RideTrailPlayer, SpeedHoldsBelowTheMinimumAndTouchesTheRateOnlyWhenItChanges) {
    // The minimum itself still plays: 0.05 sets a rate and 0.049 holds. Zero and negative speeds
    // hold too, and Speed() goes on returning the value that was asked for.
    const struct {
        float speed;
        Calls calls;
        bool held;
    } cases[] = {
        {0.049f, {"Pause"}, true},
        {0.0f, {"Pause"}, true},
        {-1.0f, {"Pause"}, true},
        {0.05f, {"SetPlaybackSpeed 0.05"}, false},
        {2.5f, {"SetPlaybackSpeed 2.5"}, false},
        {1.0f, {}, false},
        {1.0000005f, {}, false},  // within a millionth of the rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        // Speed and rate go back to 1 while the video is closed, so no row depends on the one
        // before. The rows that expect no call need a rate that is already 1.
        player->Close();
        player->SetSpeed(1);
        video.SetPlaybackSpeed(1);
        Playing();
        player->SetSpeed(c.speed);
        EXPECT_EQ(video.TakeCalls(), c.calls);
        EXPECT_EQ(player->IsHeld(), c.held);
        EXPECT_EQ(player->State(), State::Playing);
        EXPECT_EQ(player->Speed(), c.speed);
    }
}

TEST_F(RideTrailPlayer, ARateJustPastAMillionthIsSet) {
    Playing();
    // About 0.000002 away from the current rate of 1, twice the tolerance.
    player->SetSpeed(1.000002f);
    EXPECT_EQ(video.TakeCalls().size(), 1u);
    // The float is widened as it is, because the double literal 1.000002 is a different number and
    // would fail an exact comparison.
    EXPECT_DOUBLE_EQ(video.PlaybackSpeed(), double{1.000002f});
}

TEST_F(RideTrailPlayer, HoldPausesOnceAndReleasePlaysAtTheNewRate) {
    Playing();
    // Three requests below the minimum give one Pause: a player that already holds is not paused
    // again.
    player->SetSpeed(0.01f);
    player->ApplySpeed();
    player->SetSpeed(0.03f);
    EXPECT_EQ(video.TakeCalls(), Calls{"Pause"});
    player->SetSpeed(0.5f);
    // The rate is set before Play, so the picture does not start at the rate it had before the
    // hold.
    EXPECT_EQ(video.TakeCalls(), (Calls{"SetPlaybackSpeed 0.5", "Play"}));
    EXPECT_FALSE(player->IsHeld());
    player->ApplySpeed();
    EXPECT_EQ(video.TakeCalls(), Calls{});
}

TEST_F(RideTrailPlayer, SpeedWhilePausedOrFinishedWaitsForPlaybackToStart) {
    Playing();
    player->Pause();
    EXPECT_EQ(video.TakeCalls(), Calls{"Pause"});
    // While paused, the speed is only remembered; not even ApplySpeed passes it on.
    player->SetSpeed(2);
    player->ApplySpeed();
    EXPECT_EQ(video.TakeCalls(), Calls{});
    player->Resume();
    // Resume plays first and then applies the remembered speed, the reverse of the order when a
    // hold ends.
    EXPECT_EQ(video.TakeCalls(), (Calls{"Play", "SetPlaybackSpeed 2"}));
    EXPECT_EQ(player->State(), State::Playing);

    video.RaiseEndReached();
    EXPECT_EQ(player->State(), State::Finished);
    player->SetSpeed(0.01f);
    EXPECT_EQ(video.TakeCalls(), Calls{});
    player->Replay();
    // Replay starts the video and then applies the waiting 0.01, which pauses it again at once:
    // Playing, but held.
    EXPECT_EQ(video.TakeCalls(), (Calls{"Seek 0", "Play", "Pause"}));
    EXPECT_EQ(player->State(), State::Playing);
    EXPECT_TRUE(player->IsHeld());
}

TEST_F(RideTrailPlayer, PausingWhileHeldClearsTheHoldAndResumeHoldsAgain) {
    Held();
    // The picture already stands still, yet Pause is sent and the hold is dropped. Resume then
    // weighs the speed afresh and, as it is still 0.01, plays and holds again.
    player->Pause();
    EXPECT_EQ(video.TakeCalls(), Calls{"Pause"});
    EXPECT_FALSE(player->IsHeld());
    EXPECT_EQ(player->State(), State::Paused);
    player->Resume();
    EXPECT_EQ(video.TakeCalls(), (Calls{"Play", "Pause"}));
    EXPECT_TRUE(player->IsHeld());
}

TEST_F(RideTrailPlayer, PlayControlsOutsideTheirStateDoNothing) {
    // The rows share one player with nothing closed in between. "idle" relies on the fresh player
    // and has to stay first.
    const struct {
        const char* name;
        std::function<void(RideTrailPlayer&)> reach;
        State state;
    } states[] = {
        {"idle", [](RideTrailPlayer&) {}, State::Idle},
        {"loading", [](RideTrailPlayer& t) { t.player->Open("a.mp4"); }, State::Loading},
        {"failed",
         [](RideTrailPlayer& t) {
             t.player->Open("a.mp4");
             t.video.RaiseError("x");
         },
         State::Failed},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        s.reach(*this);
        video.TakeCalls();
        player->Pause();
        player->Resume();
        player->Replay();
        EXPECT_EQ(video.TakeCalls(), Calls{});
        EXPECT_EQ(player->State(), s.state);
    }
    // Resume and Replay have no effect on a video that is already playing.
    Playing();
    player->Resume();
    player->Replay();
    EXPECT_EQ(video.TakeCalls(), Calls{});
    EXPECT_EQ(player->State(), State::Playing);
}

TEST_F(RideTrailPlayer, AnErrorFailsFromEveryStateWithTheMessage) {
    // Each row starts from the failure of the one before, so the table also shows that Open works
    // on a failed player.
    const struct {
        const char* name;
        std::function<void(RideTrailPlayer&)> reach;
    } states[] = {
        {"loading", [](RideTrailPlayer& t) { t.player->Open("a.mp4"); }},
        {"playing", [](RideTrailPlayer& t) { t.Playing(); }},
        {"held", [](RideTrailPlayer& t) { t.Held(); }},
        {"paused",
         [](RideTrailPlayer& t) {
             t.Playing();
             t.player->Pause();
         }},
        {"finished",
         [](RideTrailPlayer& t) {
             t.Playing();
             t.video.RaiseEndReached();
         }},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        s.reach(*this);
        video.TakeCalls();
        video.RaiseError("loading failed (Cannot open file)");
        EXPECT_EQ(video.TakeCalls(), Calls{"Stop"});
        EXPECT_EQ(player->State(), State::Failed);
        EXPECT_EQ(player->Error(), "loading failed (Cannot open file)");
        EXPECT_TRUE(Logged("Video error: loading failed (Cannot open file)"));
        // Emptied for each row, or the line of an earlier row would satisfy the next check.
        host.Log().Clear();
    }
    // The ride screen opens a failed video again: the error is cleared.
    player->Open("a.mp4");
    EXPECT_EQ(player->State(), State::Loading);
    EXPECT_EQ(player->Error(), std::nullopt);
}

TEST_F(RideTrailPlayer, APreparedEventAfterCloseOrAnErrorIsIgnored) {
    player->Open("a.mp4");
    video.TakeCalls();
    player->Close();
    // Close stops the video, empties the URL and only then disables the player.
    EXPECT_EQ(video.TakeCalls(), (Calls{"Stop", "SetUrl ", "Disable"}));
    EXPECT_EQ(player->State(), State::Idle);
    // Stands for a preparation that ends after the video was given up. The player goes by its
    // state, and neither Idle nor Failed lets the event start anything.
    video.RaisePrepared(Stereo);
    EXPECT_EQ(video.TakeCalls(), Calls{});
    EXPECT_EQ(player->State(), State::Idle);

    player->Open("b.mp4");
    video.RaiseError("unrecognized file format");
    video.TakeCalls();
    video.RaisePrepared(Stereo);
    EXPECT_EQ(video.TakeCalls(), Calls{});
    EXPECT_EQ(player->State(), State::Failed);
    // The log was not cleared between the two halves, so this covers both late events.
    EXPECT_FALSE(Logged("Video ready"));
}

TEST_F(RideTrailPlayer, OpenWhileOpenClosesTheOldVideoFirst) {
    Held();
    player->Open("b.mp4");
    // The old video is closed completely before the player is enabled for the new one, and its
    // hold does not carry over.
    EXPECT_EQ(video.TakeCalls(), (Calls{"Stop", "SetUrl ", "Disable", "Enable", "SetUrl b.mp4", "Prepare"}));
    EXPECT_FALSE(player->IsHeld());
    EXPECT_EQ(player->State(), State::Loading);
}

TEST_F(RideTrailPlayer, TheEndFinishesPlaybackButNotAStaleState) {
    Playing();
    video.SetTime(62.5);
    video.RaiseEndReached();
    EXPECT_EQ(player->State(), State::Finished);
    EXPECT_EQ(player->Time(), 62.5);
    player->Replay();
    EXPECT_EQ(video.TakeCalls(), (Calls{"Seek 0", "Play"}));
    EXPECT_EQ(player->Time(), 0);

    // An end that arrives while paused still finishes the video.
    player->Pause();
    video.RaiseEndReached();
    EXPECT_EQ(player->State(), State::Finished);

    // An end left over from the previous video must not stop the next one from starting.
    player->Open("b.mp4");
    video.RaiseEndReached();
    EXPECT_EQ(player->State(), State::Loading);
    video.RaiseError("x");
    video.RaiseEndReached();
    EXPECT_EQ(player->State(), State::Failed);
    player->Close();
    video.RaiseEndReached();
    EXPECT_EQ(player->State(), State::Idle);
}

TEST_F(RideTrailPlayer, CloseOnlyActsOnAnOpenVideo) {
    // Drops the Disable sent when the component was created.
    video.TakeCalls();
    player->Close();
    EXPECT_EQ(video.TakeCalls(), Calls{});
    Held();
    player->Close();
    EXPECT_FALSE(player->IsHeld());
    EXPECT_EQ(player->Time(), 0);
}

TEST_F(RideTrailPlayer, TrailSoundMutesTrackZeroOnlyWhenThereIsOne) {
    video.TakeCalls();
    player->SetTrailSound(false);
    // Without an open video the choice is only stored; it is passed on once a video with a track
    // is prepared.
    EXPECT_EQ(video.TakeCalls(), Calls{});
    EXPECT_FALSE(player->TrailSound());

    Playing(Silent);
    player->SetTrailSound(true);
    EXPECT_EQ(video.TakeCalls(), Calls{});
    player->Close();

    Playing(Stereo);
    player->SetTrailSound(false);
    EXPECT_EQ(video.TakeCalls(), Calls{"SetAudioMute 0 on"});
    EXPECT_TRUE(video.AudioMute(0));
    player->SetTrailSound(true);
    EXPECT_EQ(video.TakeCalls(), Calls{"SetAudioMute 0 off"});
}

TEST_F(RideTrailPlayer, BackgroundPausesAPlayingVideoAndTheReturnPlaysIt) {
    // The return plays only what was moving before: a held picture stays still because its speed
    // is still too low, and a paused one stays paused. The state is the same throughout.
    const struct {
        const char* name;
        std::function<void(RideTrailPlayer&)> reach;
        Calls toBackground;
        Calls onReturn;
        State state;
    } cases[] = {
        {"playing", [](RideTrailPlayer& t) { t.Playing(); }, {"Pause"}, {"Play"}, State::Playing},
        {"held", [](RideTrailPlayer& t) { t.Held(); }, {"Pause"}, {}, State::Playing},
        {"paused",
         [](RideTrailPlayer& t) {
             t.Playing();
             t.player->Pause();
         },
         {},
         {},
         State::Paused},
        {"loading", [](RideTrailPlayer& t) { t.player->Open("a.mp4"); }, {}, {}, State::Loading},
        {"idle", [](RideTrailPlayer&) {}, {}, {}, State::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the player back to Idle, which the last row needs as its starting point.
        player->Close();
        c.reach(*this);
        video.TakeCalls();
        host.GetHost().SetPaused(true);
        EXPECT_EQ(video.TakeCalls(), c.toBackground);
        EXPECT_EQ(player->State(), c.state);
        host.GetHost().SetPaused(false);
        EXPECT_EQ(video.TakeCalls(), c.onReturn);
        EXPECT_EQ(player->State(), c.state);
    }
}

TEST_F(RideTrailPlayer, NothingStartsTheVideoWhileTheAppIsInTheBackground) {
    // Released from a hold in the background: plays on return.
    Held();
    host.GetHost().SetPaused(true);
    // The hold ends at once, but the Play that would follow it waits for the return.
    player->SetSpeed(1);
    EXPECT_FALSE(player->IsHeld());
    EXPECT_FALSE(video.Playing());
    host.GetHost().SetPaused(false);
    EXPECT_TRUE(video.Playing());

    // Prepared in the background.
    player->Open("b.mp4");
    host.GetHost().SetPaused(true);
    video.RaisePrepared(Stereo);
    // The state moves on to Playing although the picture does not run yet.
    EXPECT_EQ(player->State(), State::Playing);
    EXPECT_FALSE(video.Playing());
    host.GetHost().SetPaused(false);
    EXPECT_TRUE(video.Playing());

    // Engine audio restarted in the background.
    host.GetHost().SetPaused(true);
    // In the foreground this sends Pause and Play to a moving video; here that Play must not get
    // through.
    player->OnEngineAudioRestarted();
    EXPECT_FALSE(video.Playing());
    host.GetHost().SetPaused(false);
    EXPECT_TRUE(video.Playing());

    // Closed in the background: nothing to resume.
    host.GetHost().SetPaused(true);
    player->Close();
    // Drops the calls of Close, so whatever is left would come from the return alone.
    video.TakeCalls();
    host.GetHost().SetPaused(false);
    EXPECT_EQ(video.TakeCalls(), Calls{});
}

TEST_F(RideTrailPlayer, EngineAudioRestartReconnectsThePlayingSound) {
    // Track 0, if there is one, gets its mute setting again in every state with a prepared video.
    // Only a moving picture is also paused and played; a held, paused or finished one must not
    // start. The "paused" row has its sound off and gets "on", so the choice is kept.
    const struct {
        const char* name;
        std::function<void(RideTrailPlayer&)> reach;
        Calls calls;
    } cases[] = {
        {"idle", [](RideTrailPlayer&) {}, {}},
        {"loading", [](RideTrailPlayer& t) { t.player->Open("a.mp4"); }, {}},
        {"playing", [](RideTrailPlayer& t) { t.Playing(); }, {"SetAudioMute 0 off", "Pause", "Play"}},
        {"playing without sound", [](RideTrailPlayer& t) { t.Playing(Silent); }, {"Pause", "Play"}},
        {"held", [](RideTrailPlayer& t) { t.Held(); }, {"SetAudioMute 0 off"}},
        {"paused",
         [](RideTrailPlayer& t) {
             t.Playing();
             t.player->SetTrailSound(false);
             t.player->Pause();
         },
         {"SetAudioMute 0 on"}},
        {"finished",
         [](RideTrailPlayer& t) {
             t.Playing();
             t.video.RaiseEndReached();
         },
         {"SetAudioMute 0 off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player->Close();
        // The "paused" row turns the sound off. Without this reset the "finished" row would see
        // "on" in place of "off".
        player->SetTrailSound(true);
        c.reach(*this);
        video.TakeCalls();
        player->OnEngineAudioRestarted();
        EXPECT_EQ(video.TakeCalls(), c.calls);
    }
}

}  // namespace
