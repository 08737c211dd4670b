/*
 * Checks how a ride session ties trainer power, the trail video, the ride music and the riders'
 * group together across the three ride modes. Most tests first write the stored mode and the
 * selected track, because the session reads them when a ride begins. They then begin a ride on a
 * prepared video, feed power packets and step frames. The outcome is read from the player, the
 * audio source, the sensors and the group. A packet needs a frame after it before its effect can
 * be checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/CadroPrefs.h"
#include "tests/ride/RideFixture.h"

namespace {

using cadro::CadroPrefs;
using cadro::RideMode;
using cadro::TrainerInput;
using ride_test::RideFixture;
using ride_test::Trail;

class RideSessionTest : public RideFixture {
protected:
    // The mode is stored before Begin because Begin takes it from the preferences, whatever the
    // session held before. A failed ASSERT here leaves just this helper, so the calling test would
    // still run on.
    void Ride(RideMode stored) {
        CadroPrefs::SetRideMode(static_cast<int>(stored));
        PreparedVideo();
        session->Begin(Trail("t1"));
        ASSERT_TRUE(session->IsRiding());
    }
    double VideoSpeed() { return stepped.Video().PlaybackSpeed(); }
};

TEST_F(RideSessionTest, InitLoadsTheStoredModeAndAStoredNumberOutsideTheModesIsPlay) {
    // The first element is spelled std::pair so that the list's type can be deduced; the others
    // convert to it.
    for (const auto& [stored, mode] : {std::pair{1, RideMode::SingleRider}, {2, RideMode::MultipleRiders},
                                       {0, RideMode::Play}, {7, RideMode::Play}, {-1, RideMode::Play}}) {
        SCOPED_TRACE(stored);
        CadroPrefs::SetRideMode(stored);
        session->Init({sensors, player, audio, trainer, voice});
        EXPECT_EQ(session->Mode(), mode);
    }
}

TEST_F(RideSessionTest, APlayRideRunsAtTheFilmedSpeedWithNoTrainerAndNeverClaimsTheSensors) {
    Ride(RideMode::Play);
    // Fifteen simulated seconds without any trainer, in which a mode driven by power would hold
    // the picture.
    for (int i = 0; i < 30; ++i) Frame(0.5);
    EXPECT_EQ(player->State(), State::Playing);
    EXPECT_FALSE(player->IsHeld());
    EXPECT_DOUBLE_EQ(VideoSpeed(), 1.0);
    EXPECT_FALSE(sensors->IsActive());
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(ble.calls.empty()) << "the plug-in was reached: " << ble.calls.front();
}

TEST_F(RideSessionTest, PowerBecomesSpeedAndABadOrMissingReadingHoldsThePicture) {
    Ride(RideMode::SingleRider);
    ConnectTrainer();
    // Heart rate and cadence report a missing reading as -1, while power reports it as 0, which
    // maps straight to a standstill.
    EXPECT_EQ(trainer->HeartRate(), -1);
    EXPECT_EQ(trainer->Cadence(), -1.0f);
    // Nothing heard yet: power 0, the picture holds.
    EXPECT_EQ(trainer->Power(), 0);
    EXPECT_TRUE(player->IsHeld());

    struct Case {
        int watts;
        int power;
        float speed;
        bool held;
    };
    // Speed is watts / 150, capped at 2.5: 375 W reaches the cap exactly, and 400 W would give
    // 2.67 without it. The hold begins between 8 and 7 W, and at 7 W the computed speed stays 7 /
    // 150 although the picture is held.
    const Case cases[] = {
        {150, 150, 1.0f, false}, {75, 75, 0.5f, false}, {400, 400, 2.5f, false}, {375, 375, 2.5f, false},
        {8, 8, 8 / 150.0f, false}, {7, 7, 7 / 150.0f, true}, {0, 0, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watts);
        PowerPacket(c.watts);
        Frame();  // the packet and the speed it makes arrive in one frame
        EXPECT_EQ(trainer->Power(), c.power);
        EXPECT_FLOAT_EQ(trainer->PlaybackSpeed(), c.speed);
        EXPECT_EQ(player->IsHeld(), c.held);
        if (!c.held) {
            EXPECT_NEAR(VideoSpeed(), c.speed, 1e-6);
        }
    }

    // A trainer that goes quiet: 3 s after its last packet the power is 0 and the picture holds.
    PowerPacket(200);
    Frame();
    EXPECT_FALSE(player->IsHeld());
    // 2.9 s lies just inside the 3 s limit; the next 0.2 s cross it.
    stepped.RunFor(2.9, 0.1);
    EXPECT_EQ(trainer->Power(), 200);
    stepped.RunFor(0.2, 0.1);
    EXPECT_EQ(trainer->Power(), 0);
    EXPECT_TRUE(player->IsHeld());
}

TEST_F(RideSessionTest, ANegativeReadingIsNoPower) {
    Ride(RideMode::SingleRider);
    ConnectTrainer();
    PowerPacket(-5);
    Frame();
    EXPECT_EQ(trainer->Power(), 0);
    EXPECT_EQ(trainer->PlaybackSpeed(), 0.0f);
    EXPECT_TRUE(player->IsHeld());
    // Calls the conversion directly, without packets or frames: -5 W is clamped to 0, and 1000 W
    // to 2.5 rather than 6.67.
    for (const auto& [watts, speed] : {std::pair{-5, 0.0f}, {0, 0.0f}, {1000, 2.5f}, {150, 1.0f}}) {
        EXPECT_FLOAT_EQ(TrainerInput::SpeedFor(watts), speed) << watts;
    }
}

TEST_F(RideSessionTest, ModeSwitchesMidRideKeepStopAndRestartTheMusicAndJoinAndLeaveTheGroup) {
    AddTrack("one.mp3");
    CadroPrefs::SetRideAudio("track:one.mp3");
    Ride(RideMode::Play);
    ASSERT_TRUE(Loaded());
    ASSERT_TRUE(Source().IsPlaying());
    // Moves the track to 5 s, so that a restart during the switch would show up as a time near 0.
    engine.Advance(5);

    // Play to SingleRider: the sensors are claimed, the music plays on from where it was.
    session->SetMode(RideMode::SingleRider);
    EXPECT_TRUE(sensors->IsActive());
    Frame();
    EXPECT_TRUE(Source().IsPlaying());
    EXPECT_NEAR(Source().Time(), 5, 1e-9);
    // A single request for the file shows that the clip was kept and not loaded again.
    EXPECT_EQ(stepped.Web().CountOf(Url(ride_test::MusicFile("one.mp3"))), 1u);
    EXPECT_TRUE(player->IsHeld()) << "no trainer power: the speed follows it from the next frame";

    // SingleRider to MultipleRiders: silence, and the trail's group.
    session->SetMode(RideMode::MultipleRiders);
    EXPECT_FALSE(audio->IsPlaying());
    // The clip is dropped, not just paused, so going back has to load the track anew.
    EXPECT_EQ(Source().Clip(), nullptr);
    EXPECT_EQ(Group(), "t1");
    EXPECT_TRUE(sensors->IsActive());

    // And back: the group is left and the selected track starts again.
    session->SetMode(RideMode::SingleRider);
    EXPECT_EQ(Group(), "-1");
    ASSERT_TRUE(Loaded());
    EXPECT_TRUE(Source().IsPlaying());
    EXPECT_EQ(PlayingName(), "one.mp3");

    // Back to Play: the sensors go, the music stays.
    session->SetMode(RideMode::Play);
    EXPECT_FALSE(sensors->IsActive());
    EXPECT_TRUE(Source().IsPlaying());
    Frame();
    EXPECT_DOUBLE_EQ(VideoSpeed(), 1.0);
    EXPECT_FALSE(player->IsHeld());
}

TEST_F(RideSessionTest, AGroupRideStartsInTheTrailsGroupWithoutMusic) {
    AddTrack("one.mp3");
    CadroPrefs::SetRideAudio("track:one.mp3");
    Ride(RideMode::MultipleRiders);
    Frame();
    EXPECT_EQ(Group(), "t1");
    EXPECT_FALSE(audio->IsPlaying());
    EXPECT_FALSE(audio->IsActive());
    // The selected track is not even fetched, so a group ride costs no download for music it will
    // not play.
    EXPECT_EQ(stepped.Web().Requests().size(), 0u);
    session->End();
    EXPECT_EQ(Group(), "-1");
}

TEST_F(RideSessionTest, ChoosingTheCurrentModeRaisesNothingAndLogsNothingOtherwiseBothHappenAlsoOutsideARide) {
    int changes = 0;
    session->ModeChanged.Subscribe([&] { ++changes; });
    session->SetMode(RideMode::Play);
    EXPECT_EQ(changes, 0);
    Drain();
    EXPECT_TRUE(log.empty());

    session->SetMode(RideMode::MultipleRiders);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Count("Ride mode: MultipleRiders"), 1u);
    // The new mode reaches the preferences at once, even without a ride, so the next Begin finds
    // it.
    EXPECT_EQ(CadroPrefs::RideMode(), 2);
    EXPECT_EQ(Group(), "-1") << "outside a ride the mode is only stored";
    EXPECT_FALSE(sensors->IsActive());

    session->SetMode(RideMode::MultipleRiders);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Count("Ride mode: MultipleRiders"), 1u);
}

TEST_F(RideSessionTest, BeginRaisesNoModeChangeAndStartsFromTheStoredMode) {
    session->SetMode(RideMode::SingleRider);
    int changes = 0;
    session->ModeChanged.Subscribe([&] { ++changes; });
    // The session still holds SingleRider when Begin reads Play. That change raises no event, so a
    // follower that caches the mode must read it again when a ride begins.
    CadroPrefs::SetRideMode(0);  // another writer changed it since
    PreparedVideo();
    session->Begin(Trail("t1"));
    EXPECT_EQ(session->Mode(), RideMode::Play);
    EXPECT_EQ(changes, 0);
}

TEST_F(RideSessionTest, TogglesSwitchToTheirModeOrBackToPlay) {
    struct Case {
        RideMode from;
        bool single;
        RideMode to;
    };
    // A toggle for the active mode falls back to Play. A toggle for the other riding mode switches
    // straight to it, as from MultipleRiders to SingleRider.
    const Case cases[] = {
        {RideMode::Play, true, RideMode::SingleRider},
        {RideMode::SingleRider, true, RideMode::Play},
        {RideMode::MultipleRiders, true, RideMode::SingleRider},
        {RideMode::Play, false, RideMode::MultipleRiders},
        {RideMode::MultipleRiders, false, RideMode::Play},
        {RideMode::SingleRider, false, RideMode::MultipleRiders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(cadro::RideModeName(c.from)) + (c.single ? " single" : " multiple"));
        // Sets the starting mode explicitly, so no case depends on where the one before ended.
        session->SetMode(c.from);
        if (c.single) {
            session->ToggleSingleRider();
        } else {
            session->ToggleMultipleRiders();
        }
        EXPECT_EQ(session->Mode(), c.to);
    }
}

// Followers see each ride's begin and end once, in order, with the session's state as it is
// after the call: a Begin during a ride ends the old ride first, an End without a ride is silent.
TEST_F(RideSessionTest, BeganAndEndedComeOncePerRideInOrder) {
    std::string seen;
    session->Began.Subscribe([&] {
        // A question mark in the text marks an event raised while the session's state did not fit:
        // at Began there must be a ride and a trail, at Ended neither.
        seen += session->IsRiding() && session->Trail() ? "B" + session->Trail()->Id() : "B?";
        seen += " ";
    });
    session->Ended.Subscribe([&] { seen += session->IsRiding() || session->Trail() ? "E? " : "E "; });
    session->End();
    Ride(RideMode::SingleRider);
    session->Begin(Trail("t2"));
    session->End();
    session->End();
    // The first and last End leave no trace; beginning t2 adds the E of t1 before its own B.
    EXPECT_EQ(seen, "Bt1 E Bt2 E ");
}

TEST_F(RideSessionTest, EndReleasesEverythingOnceAndTheTickThenLeavesThePlayerAlone) {
    session->End();  // no ride: nothing happens
    EXPECT_FALSE(session->IsRiding());
    // Counted before the ride, so the later comparison shows that the ride or its end flushed the
    // settings.
    const int savesBefore = stepped.Settings().Saves();

    AddTrack("one.mp3");
    CadroPrefs::SetRideAudio("track:one.mp3");
    Ride(RideMode::SingleRider);
    ASSERT_TRUE(Loaded());
    ConnectTrainer();
    PowerPacket(300);
    Frame();
    EXPECT_NEAR(VideoSpeed(), 2.0, 1e-6);

    session->End();
    EXPECT_FALSE(session->IsRiding());
    EXPECT_FALSE(sensors->IsActive());
    EXPECT_EQ(sensors->State(), cadro::BleSensors::Status::Idle);
    EXPECT_FALSE(audio->IsPlaying());
    EXPECT_FALSE(audio->IsActive());
    EXPECT_GT(stepped.Settings().Saves(), savesBefore);
    EXPECT_EQ(session->Trail(), nullptr);

    const int saves = stepped.Settings().Saves();
    session->End();
    EXPECT_EQ(stepped.Settings().Saves(), saves);

    // 0.7 is a speed the tick would not produce from the 150 W sent next, which maps to 1.0. If it
    // survives two frames, nothing overwrites the player's speed after the ride.
    player->SetSpeed(0.7f);
    PowerPacket(150);
    Frame();
    Frame();
    EXPECT_FLOAT_EQ(player->Speed(), 0.7f);
}

}  // namespace
