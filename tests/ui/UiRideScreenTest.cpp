/*
 * Drives the ride screen inside an app shell with a fake video player and scripted Bluetooth
 * events, and checks the labels, classes and states a rider's actions lead to. The UiRide fixture
 * starts a ride before each of its tests, so a test body begins on the ride screen with the video
 * still loading. From there a test injects something (a decoder event, a tap, the back button, a
 * queued sensor message), steps the shell so the screen catches up, and reads the result. Where
 * the video must run, the mode is set to Play first, because single rider without a trainer holds
 * it. The two plain tests call static text functions of the screen and need no shell.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "app/CadroPrefs.h"
#include "platform/Host.h"
#include "platform/testing/TestFiles.h"
#include "ride/RideAudio.h"
#include "ride/RideRecorder.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "sensors/BleSensors.h"
#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"
#include "voice/AudioChannels.h"

namespace {

using namespace platform::ui;
using cadro::RideMode;
using cadro::RideScreen;
using cadro::SensorKind;
using cadro::testing::Shell;
using cadro::testing::Tap;
using State = cadro::TrailPlayer::PlayState;

// Builds an entry with an HD video and no other variant. The name and that choice come back in the
// expected messages, such as "Alpine Pass\nLoading HD video, streamed...", so changing either here
// breaks those tests.
std::shared_ptr<const cadro::TrailEntry> RideTrail(const std::string& id) {
    auto trail = std::make_shared<cadro::Trail>();
    trail->id = id;
    trail->name = "Alpine Pass";
    trail->videos.emplace();
    trail->videos->V_HD = "hd.mp4";
    return cadro::TrailEntry::TryBuild(std::move(trail), "https://localhost/trails/",
                                       platform::Services::GetPaths().CacheDir());
}

// A ride on the real app's ride screen, with the fake video player standing in for the decoder.
class UiRide : public ::testing::Test {
protected:
    // The default mode is what most tests lean on: with no trainer paired it gives a video that is
    // held as soon as it is prepared.
    explicit UiRide(RideMode mode = RideMode::SingleRider) {
        // Stored ahead of StartRide because the tests count on the ride beginning in this mode:
        // the first tap on "deck-single" is expected to leave single rider for Play.
        cadro::CadroPrefs::SetRideMode(static_cast<int>(mode));
        shell.ui->StartRide(trail);
        shell.Step();
    }
    RideScreen& screen() { return shell.ui->Ride(); }
    // The kind selects the typed handle for the named element. Without one the result is a plain
    // Element, which is enough for IsHidden, HasClass and Tap; text and Enabled need Label or
    // Button.
    template <typename Kind = Element>
    Kind Get(const char* name) {
        return screen().Find<Kind>(name);
    }
    std::string Text(const char* name) { return Get<Label>(name).Text(); }
    // The message line as the rider sees it: empty when hidden.
    std::string Message() {
        Label message = Get<Label>("message");
        return message.IsHidden() ? "" : message.Text();
    }
    cadro::TrailPlayer& player() { return *shell.App().Player(); }
    cadro::RideSession& session() { return *shell.App().Session(); }
    cadro::BleSensors& sensors() { return *shell.App().Sensors(); }
    platform::testing::FakeVideoPlayer& video() { return shell.stepped.Video(); }
    // Reports the video as opened, which takes the player out of Loading, then steps once so the
    // screen shows it. In Play mode the video then runs; in the rider modes without power it is
    // held.
    void Prepared() {
        video().RaisePrepared({1920, 1080, 7200, {}});
        shell.Step();
    }
    bool DeckShown() { return !Get("deck").IsHidden(); }
    // Lets simulated time pass in steps, rounding up to a whole step. Frames(4.5) makes 18 steps
    // of 0.25 s, exactly 4.5 s, while Frames(2.1) makes 9 and so passes 2.25 s.
    void Frames(double seconds, double step = 0.25) {
        for (double passed = 0; passed < seconds; passed += step) shell.Step(step);
    }

    // Declared before the trail because members are built in this order: the shell exists by the
    // time RideTrail asks platform::Services for the cache directory, and both exist when the
    // constructor body starts the ride.
    Shell shell{true};
    std::shared_ptr<const cadro::TrailEntry> trail = RideTrail("alps");
};

// No prepared event is raised here, so the player stays in Loading. The play button already
// carries the pause mark "II" then but is disabled. Leaving through ShowMain must by itself end
// the session, idle the player and drop the screen's trail.
TEST_F(UiRide, ShowingOpensTheVideoAndBeginsTheRideHidingClosesBoth) {
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&screen()));
    EXPECT_TRUE(session().IsRiding());
    EXPECT_EQ(player().State(), State::Loading);
    EXPECT_EQ(Message(), "Alpine Pass\nLoading HD video, streamed (download it for HD)...");
    Button play = Get<Button>("deck-play");
    EXPECT_EQ(play.Text(), "II");
    EXPECT_FALSE(play.Enabled());
    shell.ui->ShowMain();
    EXPECT_FALSE(session().IsRiding());
    EXPECT_EQ(player().State(), State::Idle);
    EXPECT_EQ(screen().Trail(), nullptr);
}

// The play button acts by the player's state: pause, resume, replay, retry; each state shows its
// text and message, and every state but playing brings the deck back.
TEST_F(UiRide, ThePlayButtonPausesResumesReplaysAndRetries) {
    session().SetMode(RideMode::Play);  // plays at 1x without a trainer
    Prepared();
    Button play = Get<Button>("deck-play");
    EXPECT_EQ(player().State(), State::Playing);
    EXPECT_EQ(play.Text(), "II");
    EXPECT_TRUE(play.Enabled());

    Tap(play);
    shell.Step();
    EXPECT_EQ(player().State(), State::Paused);
    EXPECT_EQ(play.Text(), ">");
    EXPECT_EQ(Message(), "Paused");
    Tap(play);
    shell.Step();
    EXPECT_EQ(player().State(), State::Playing);

    // The finished state is checked after six seconds, one more than the deck needs to hide during
    // playback, so a deck that still counted down would be gone by now.
    video().RaiseEndReached();
    Frames(6);  // the deck stays while finished
    EXPECT_EQ(player().State(), State::Finished);
    EXPECT_TRUE(DeckShown());
    EXPECT_EQ(play.Text(), "Replay");
    EXPECT_EQ(Message(), "Alpine Pass\nFinished");
    Tap(play);
    shell.Step();
    EXPECT_EQ(player().State(), State::Playing);

    // The error arrives while the replay is playing, so a failure in the middle of a ride must
    // lead to the same "Retry" as one on opening.
    video().RaiseError("no such file");
    shell.Step();
    EXPECT_EQ(player().State(), State::Failed);
    EXPECT_EQ(play.Text(), "Retry");
    EXPECT_EQ(Message(), "Can't play HD video, streamed (download it for HD)\nno such file");
    // The call log holds every earlier "Prepare" of this ride too, so the retry is measured
    // against the count just before the tap: it must open the video exactly once more.
    const auto opens = std::count(video().Calls().begin(), video().Calls().end(), "Prepare");
    Tap(play);
    shell.Step();
    EXPECT_EQ(player().State(), State::Loading);
    EXPECT_EQ(std::count(video().Calls().begin(), video().Calls().end(), "Prepare"), opens + 1);
}

// The times are chosen around the five second limit. The tap comes at 4.5 s; another 4.5 s makes 9
// s since the start but only 4.5 s since the tap, so the deck must still be there; one more second
// makes 5.5 s and it must be gone.
TEST_F(UiRide, TheDeckHidesFiveSecondsAfterTheLastTouchWhileTheVideoPlays) {
    session().SetMode(RideMode::Play);
    Prepared();
    Frames(4.5);
    EXPECT_TRUE(DeckShown());
    Tap(Get<Button>("deck-trail"));  // a touch pushes the hiding back
    Frames(4.5);
    EXPECT_TRUE(DeckShown());
    Frames(1);
    EXPECT_FALSE(DeckShown());
    // A tap on the video, or on a HUD box over it, brings it back; a second one hides it.
    Tap(Get("stat-time"));
    EXPECT_TRUE(DeckShown());
    Tap(Get("video"));
    EXPECT_FALSE(DeckShown());
    // A state change other than playing shows it.
    Tap(Get("video"));
    Frames(6);
    ASSERT_FALSE(DeckShown());
    // Pausing goes through the player and not the deck button, because a tap on the deck would
    // count as a touch and could bring it back for that reason.
    player().Pause();
    shell.Step();
    EXPECT_TRUE(DeckShown());
    Frames(6);
    EXPECT_TRUE(DeckShown()) << "never hides by itself while paused";
}

// Held is not the same as paused: the button keeps "II" while the message asks to pedal. The deck
// has to outlast the five seconds although the player was never paused.
TEST_F(UiRide, AHeldVideoAsksToPedalAndKeepsTheDeck) {
    Prepared();  // single rider, no trainer: no power
    EXPECT_TRUE(player().IsHeld());
    EXPECT_EQ(Message(), "Start pedaling");
    Frames(6);
    EXPECT_TRUE(DeckShown());
    EXPECT_EQ(Get<Button>("deck-play").Text(), "II");
}

// Fractions are cut off, not rounded: 59.99 gives "0:59", and 3599.9 stays "59:59" instead of
// jumping to the hour form. From 3600 on the minutes take two digits, so 3723 = 3600 + 2 * 60 + 3
// gives "1:02:03".
TEST(UiRideTime, WholeSecondsInMinutesBelowAnHourAndInHoursFromThere) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0:00"}, {59.99, "0:59"}, {245, "4:05"}, {3599, "59:59"}, {3599.9, "59:59"},
                 {3600, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"}};
    for (const auto& c : cases) EXPECT_EQ(RideScreen::FormatTime(c.seconds), c.text) << c.seconds;
}

TEST_F(UiRide, TheClockFollowsTheVideo) {
    Prepared();
    // The two times lie on either side of the hour, where the label changes from minutes to the
    // hour form.
    video().SetTime(3599);
    shell.Step();
    EXPECT_EQ(Text("hud-time"), "59:59");
    video().SetTime(3600);
    shell.Step();
    EXPECT_EQ(Text("hud-time"), "1:00:00");
}

// Which boxes and buttons each mode shows, and the note of a change.
TEST_F(UiRide, EachModeShowsItsBoxesAndButtons) {
    // Each row gives the visibility expected in one mode. The audio button and the group buttons
    // exclude each other: multiple riders shows microphone, voice and riders but no audio, the
    // other two modes the reverse. In Play neither mode button is lit.
    const struct {
        RideMode mode;
        bool stats, riders, group, audio, singleOn, multiOn;
        const char* note;
    } cases[] = {
        {RideMode::Play, false, false, false, true, false, false, "Ride mode: Play"},
        {RideMode::MultipleRiders, true, true, true, false, false, true, "Ride mode: Multiple Riders"},
        {RideMode::SingleRider, true, false, false, true, true, false, "Ride mode: Single Rider"},
    };
    session().SetMode(RideMode::Play);
    Prepared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        session().SetMode(c.mode);
        shell.Step();
        for (const char* box : {"stat-power", "stat-speed", "stat-heart"}) EXPECT_EQ(!Get(box).IsHidden(), c.stats);
        EXPECT_EQ(!Get("stat-riders").IsHidden(), c.riders);
        for (const char* button : {"deck-mic", "deck-voice", "deck-riders"}) {
            EXPECT_EQ(!Get(button).IsHidden(), c.group) << button;
        }
        EXPECT_EQ(!Get("deck-audio").IsHidden(), c.audio);
        EXPECT_EQ(Get("deck-single").HasClass("deck-btn--on"), c.singleOn);
        EXPECT_EQ(Get("deck-multi").HasClass("deck-btn--on"), c.multiOn);
        // With a trainer's power the video waits for pedaling, and that message wins.
        EXPECT_EQ(Message(), c.mode == RideMode::Play ? c.note : "Start pedaling");
    }
    // Back to Play, since in single rider "Start pedaling" would fill the message line and the
    // note's end could not be seen.
    session().SetMode(RideMode::Play);
    shell.Step();
    Frames(2.1);
    EXPECT_EQ(Message(), "") << "the note shows for two seconds";
}

// What a screen reader reads: every shown control of the ride screen has a name, in each mode and
// with each panel open, and the HUD's values carry what they measure.
TEST_F(UiRide, AScreenReaderNamesEveryControlAndReadsTheHudWithItsCaptions) {
    // Collects the object names of visible controls whose accessible name is blank, so a failed
    // comparison with the empty list prints the offenders. Hidden widgets are skipped, which is
    // why the check must be repeated for each mode and with each panel open. The interfaces belong
    // to Qt and are not deleted here.
    const auto unnamed = [&] {
        std::vector<std::string> found;
        for (QWidget* widget : screen().Root().Widget()->findChildren<QWidget*>()) {
            if (!widget->isVisible()) continue;
            QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(widget);
            if (!shown) continue;
            const QAccessible::Role role = shown->role();
            const bool control = role == QAccessible::Button || role == QAccessible::CheckBox ||
                                 role == QAccessible::EditableText || role == QAccessible::ComboBox;
            if (control && shown->text(QAccessible::Name).trimmed().isEmpty()) {
                found.push_back(widget->objectName().toStdString());
            }
        }
        return found;
    };
    const auto read = [&](const char* name) {
        return QAccessible::queryAccessibleInterface(Get(name).Widget())->text(QAccessible::Name).toStdString();
    };
    Prepared();
    // Each mode is paired with a panel button it shows: "deck-audio" is hidden with multiple
    // riders, and "deck-riders" is shown in that mode alone.
    const struct {
        RideMode mode;
        const char* panelButton;
    } cases[] = {{RideMode::SingleRider, "deck-audio"}, {RideMode::MultipleRiders, "deck-riders"},
                 {RideMode::Play, "deck-audio"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        session().SetMode(c.mode);
        shell.Step();
        EXPECT_EQ(unnamed(), std::vector<std::string>{});
        Tap(Get<Button>(c.panelButton));
        shell.Step();
        EXPECT_NE(screen().OpenPanel(), -1);
        EXPECT_EQ(unnamed(), std::vector<std::string>{}) << "with the panel of " << c.panelButton;
        // Closes the panel again, so that the next mode is first checked without one and its tap
        // opens a panel instead of closing it.
        Tap(Get<Button>(c.panelButton));
        shell.Step();
    }
    // This mode shows the sensor boxes and the group box together, so all five values can be read
    // at once.
    session().SetMode(RideMode::MultipleRiders);
    shell.Step();
    EXPECT_EQ(read("hud-power"), "Power " + Text("hud-power"));
    EXPECT_EQ(read("hud-speed"), "Speed " + Text("hud-speed"));
    EXPECT_EQ(read("hud-heart"), "Heart rate " + Text("hud-heart"));
    EXPECT_EQ(read("hud-riders"), "Group " + Text("hud-riders"));
    EXPECT_EQ(read("hud-time"), "Time " + Text("hud-time"));
}

// Starts from the fixture's single rider mode. Tapping the button of the current mode falls back
// to Play, and tapping another one switches to it. The mode is read without a step, so the tap
// itself must change it.
TEST_F(UiRide, AModeButtonTogglesItsMode) {
    Tap(Get<Button>("deck-single"));
    EXPECT_EQ(session().Mode(), RideMode::Play);
    Tap(Get<Button>("deck-multi"));
    EXPECT_EQ(session().Mode(), RideMode::MultipleRiders);
    Tap(Get<Button>("deck-multi"));
    EXPECT_EQ(session().Mode(), RideMode::Play);
}

// One panel at a time: a second tap closes it, back closes it before it ends the ride, and a mode
// change that hides its button closes it.
TEST_F(UiRide, PanelsOpenOneAtATimeAndBackClosesThemFirst) {
    Button audio = Get<Button>("deck-audio");
    Tap(audio);
    EXPECT_EQ(screen().OpenPanel(), RideScreen::AudioPanel);
    EXPECT_FALSE(Get("panel").IsHidden());
    EXPECT_FALSE(Get("panel-audio").IsHidden());
    EXPECT_TRUE(Get("panel-riders").IsHidden());
    EXPECT_TRUE(Get("panel-title").IsHidden());
    EXPECT_TRUE(audio.HasClass("deck-btn--open"));
    Tap(audio);
    EXPECT_EQ(screen().OpenPanel(), -1);
    EXPECT_TRUE(Get("panel").IsHidden());
    EXPECT_FALSE(audio.HasClass("deck-btn--open"));

    // With a panel open, back is used up by closing it: the ride screen must still be current
    // afterwards.
    Tap(audio);
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(screen().OpenPanel(), -1);
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&screen()));

    // The audio panel is open when the mode changes to one without its button. Left open, it would
    // have no button to close it.
    Tap(audio);
    session().SetMode(RideMode::MultipleRiders);
    shell.Step();
    EXPECT_EQ(screen().OpenPanel(), -1) << "its button went";
    Tap(Get<Button>("deck-riders"));
    EXPECT_EQ(screen().OpenPanel(), RideScreen::RidersPanel);
    EXPECT_EQ(Text("panel-title"), "Riders");
    EXPECT_FALSE(Get("panel-title").IsHidden());
    shell.Step();
    EXPECT_EQ(Text("riders-group"), "Not connected");

    // Two presses are needed from here: the first closes the riders panel, the second leaves for
    // the main screen and ends the session.
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&screen()));
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&shell.ui->Main()));
    EXPECT_FALSE(session().IsRiding());
}

// The audio panel lists the channels, then the phone's tracks (or a note when it has none); the
// chosen music tapped again turns it off.
TEST_F(UiRide, TheMusicChoicesListChannelsAndTracksAndTheChosenOneTurnsOff) {
    // Turns the rows into strings in their order on screen, with notes prefixed and the chosen row
    // marked " [on]". Comparing with a list of bare names therefore also proves that nothing is
    // chosen yet.
    auto choices = [&] {
        std::vector<std::string> shown;
        for (const Element& child : Get("music-choices").Children()) {
            if (child.HasClass("note")) {
                shown.push_back("note: " + Label(child.Widget()).Text());
            } else {
                EXPECT_TRUE(child.HasClass("choice"));
                shown.push_back(Label(child.Widget()->findChild<QLabel*>()).Text() +
                                (child.HasClass("choice--on") ? " [on]" : ""));
            }
        }
        return shown;
    };
    // Taken from the channel table itself, so adding or renaming a channel needs no change here.
    std::vector<std::string> expected;
    for (const auto& channel : cadro::AudioChannels::All()) expected.push_back(channel.name);
    Tap(Get<Button>("deck-audio"));
    shell.Step();
    cadro::testing::DeleteRemoved();
    auto withNote = expected;
    withNote.push_back(std::string("note: ") + RideScreen::NoTracksNote);
    EXPECT_EQ(choices(), withNote);

    // The row is expected to show the file name without ".mp3". With one track present the note
    // must disappear, and the track must come after the channels.
    platform::testing::WriteFile(cadro::RideAudio::MusicDir() / "Morning Climb.mp3", std::string(1000, '\0'));
    // The panel is still open from before: this tap closes it and the next one opens it again,
    // after which the list must include the new file.
    Tap(Get<Button>("deck-audio"));
    Tap(Get<Button>("deck-audio"));
    shell.Step();
    cadro::testing::DeleteRemoved();
    auto withTrack = expected;
    withTrack.push_back("Morning Climb");
    EXPECT_EQ(choices(), withTrack);

    // Channels come before tracks, so the first row is the first channel. The same handle is read
    // after both taps, so choosing must restyle this row in place; a rebuilt list would leave the
    // handle on a widget no longer shown.
    const Element first = Get("music-choices").Children().front();
    Tap(first);
    shell.Step();
    // The selection holds the channel's group, not the name on its row, and "off" when nothing is
    // chosen.
    EXPECT_EQ(shell.App().RideAudio()->Selection(), cadro::AudioChannels::All().front().group);
    EXPECT_TRUE(first.HasClass("choice--on"));
    Tap(first);
    shell.Step();
    EXPECT_EQ(shell.App().RideAudio()->Selection(), "off");
    EXPECT_FALSE(first.HasClass("choice--on"));
}

// The sensor boxes by the sensor manager and each paired sensor's link.
TEST_F(UiRide, TheSensorBoxesShowTheirSensorsOrWhatIsMissing) {
    Prepared();
    EXPECT_EQ(Text("hud-power"), "No trainer");
    EXPECT_EQ(Text("hud-heart"), "No HR");

    cadro::BleDevice device;
    device.Id = "T1";
    device.Name = "Trainer One";
    // Pairing alone changes the box from "No trainer" to "-- W" with the waiting style: a sensor
    // is known but has sent no power yet.
    sensors().Pair(SensorKind::Trainer, device);
    shell.Step();
    EXPECT_EQ(Text("hud-power"), "-- W");
    EXPECT_TRUE(Get("stat-power").HasClass("hud-stat--waiting"));
    Tap(Get("stat-power"));  // connecting: nothing to retry
    shell.Step();
    // Counts retry lines in the log, since a retry while connecting would not show in the box's
    // text.
    auto tries = [&] {
        const auto lines = shell.Logged();
        return std::count(lines.begin(), lines.end(), "Trying Trainer One again");
    };
    EXPECT_EQ(tries(), 0);

    shell.ble.Queue({"conn", "T1", "connected"});
    // The packet is little-endian, as in the Bluetooth fitness machine profile. Its flags 0x0041
    // say that speed is left out (bit 0) and power is present (bit 6), so the next two bytes, c8
    // 00, are the power: 0x00c8 = 200.
    shell.ble.Queue({"data", "T1", "2ad2", "4100c800"});  // 200 W
    shell.Step();
    shell.Step();
    EXPECT_EQ(Text("hud-power"), "200 W");
    EXPECT_FALSE(Get("stat-power").HasClass("hud-stat--waiting"));

    // The answer to a state query and the pushed event are both set to off, so the two sources
    // agree. "BT off" must then replace both a live reading and the text for a missing heart rate
    // sensor.
    shell.ble.stateAnswer = "off";
    shell.ble.Queue({"state", "off"});
    shell.Step();
    shell.Step();
    EXPECT_EQ(Text("hud-power"), "BT off");
    EXPECT_EQ(Text("hud-heart"), "BT off");
}

// The box of a sensor that gave up reads "No HR", the same as with none paired, so the link state
// is what tells them apart. No connection event is queued, and the extra two seconds carry the
// wait past the limit. The tap must both log the retry and take the link out of GaveUp.
TEST_F(UiRide, ATapOnASensorThatGaveUpRetriesIt) {
    cadro::BleDevice device;
    device.Id = "H1";
    device.Name = "Heart One";
    sensors().Pair(SensorKind::HeartRate, device);
    Frames(cadro::BleSensors::GiveUpSeconds + 2, 0.5);
    ASSERT_EQ(sensors().PairedLink(SensorKind::HeartRate), cadro::BleSensors::Link::GaveUp);
    EXPECT_EQ(Text("hud-heart"), "No HR");
    Tap(Get("stat-heart"));
    shell.Step();
    const auto lines = shell.Logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Trying Heart One again"), lines.end());
    EXPECT_NE(sensors().PairedLink(SensorKind::HeartRate), cadro::BleSensors::Link::GaveUp);
}

// A kept ride ends with its summary over the main screen; a ride too short to keep, without.
TEST_F(UiRide, AKeptRideEndsWithItsSummary) {
    session().SetMode(RideMode::Play);
    Prepared();
    // Half a minute is below the minute a ride needs to be kept, so going back must show no
    // dialog.
    Frames(30);
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&shell.ui->Main()));
    EXPECT_FALSE(shell.ui->Dialog()) << "under a minute: not kept";

    shell.ui->StartRide(trail);
    // The second ride opens the video anew, so it needs its own prepared event before it can run.
    Prepared();
    // 75 simulated seconds give a time of about 1:15. The text is matched only up to "Time 1:1",
    // which accepts 1:10 to 1:19, so the few extra single steps around the ride don't matter.
    Frames(75);
    shell.input.PressBack();
    shell.Step();
    ASSERT_TRUE(shell.ui->Dialog());
    // The summary is looked up as the dialog's second label, so adding or reordering labels there
    // needs a change of this index.
    const std::string text = Label(shell.ui->Dialog().Widget()->findChildren<QLabel*>()[1]).Text();
    EXPECT_NE(text.find("Alpine Pass\nTime 1:1"), std::string::npos) << text;
    EXPECT_NE(text.find("Saved as "), std::string::npos) << text;
    EXPECT_NE(text.find(".fit"), std::string::npos) << text;
    const auto buttons = shell.ui->Dialog().Widget()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(Button(buttons[0]).Text(), "Done");
    Tap(Button(buttons[0]));
    EXPECT_FALSE(shell.ui->Dialog());
}

// Checks the whole text once, including the units: 30450 m becomes "30.4 km" and 666.4 kJ becomes
// "666 kJ", while both durations use the clock's hour form.
TEST(UiRideSummary, TheTextHoldsTheFiguresAndLeavesOutAMissingHeartRate) {
    cadro::RideSummary ride;
    ride.path = "/data/rides/2026-12-31 10-00-00.fit";
    ride.trailName = "Alpine Pass";
    ride.durationSeconds = 3723;
    ride.movingSeconds = 3600;
    ride.distanceMeters = 30450;
    ride.avgPower = 185;
    ride.avgHeartRate = 142;
    ride.kilojoules = 666.4;
    EXPECT_EQ(RideScreen::SummaryText(ride),
              "Alpine Pass\nTime 1:02:03, moving 1:00:00\nDistance 30.4 km\nAverage 185 W, 142 bpm\nWork 666 kJ\n"
              "Saved as /data/rides/2026-12-31 10-00-00.fit");
    // A negative heart rate stands for none measured. The comma and the bpm figure must both go,
    // so that the power is followed directly by the line break.
    ride.avgHeartRate = -1;
    EXPECT_NE(RideScreen::SummaryText(ride).find("Average 185 W\nWork"), std::string::npos);
    // A long name is kept whole, not cut to a buffer.
    ride.trailName = std::string(300, 'x') + " Pass";
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // checks that the text begins with the full 305 character name.
    EXPECT_EQ(RideScreen::SummaryText(ride).rfind(ride.trailName + "\nTime 1:02:03", 0), 0u);
}

TEST_F(UiRide, TheSoundButtonsShowAndSwitchTheirState) {
    // The voice and microphone buttons are shown in this mode alone.
    session().SetMode(RideMode::MultipleRiders);
    shell.Step();
    Button trail = Get<Button>("deck-trail");
    Button voice = Get<Button>("deck-voice");
    // The starting states are read, not assumed, so the test holds whichever way the sounds are
    // set at first: a tap must invert the state, and the button's lit class must follow it.
    const bool trailOn = player().TrailSound();
    EXPECT_EQ(trail.HasClass("deck-btn--on"), trailOn);
    Tap(trail);
    shell.Step();
    EXPECT_EQ(player().TrailSound(), !trailOn);
    EXPECT_EQ(trail.HasClass("deck-btn--on"), !trailOn);
    const bool speakerOn = shell.Voice().SpeakerOn();
    Tap(voice);
    shell.Step();
    EXPECT_EQ(shell.Voice().SpeakerOn(), !speakerOn);
    EXPECT_EQ(voice.HasClass("deck-btn--on"), !speakerOn);
    // The microphone button is usable exactly when the voice connection is active, and with no
    // group joined the riders box shows "--" in place of a count.
    EXPECT_EQ(Get<Button>("deck-mic").Enabled(), shell.Comm().IsActive());
    EXPECT_EQ(Text("hud-riders"), "-- riders");
}

}  // namespace
