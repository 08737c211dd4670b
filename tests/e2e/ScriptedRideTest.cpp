// A rider's whole session through the real UI: the app in-process on Qt's offscreen platform with
// the real web client, picture and video decoders and the simulated sensors, against the real
// cadro-server process; a second rider is a second app process in the same trail's group, talking
// and listening through SDL's disk audio driver, while this one's voice goes through the fake
// voice plug-in: both are heard, found by correlation.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "platform/testing/TestFiles.h"
#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "app/LoginFile.h"
#include "app/SecureStore.h"
#include "platform/ble/SimulatedBle.h"
#include "platform/desktop/QtImageDecoder.h"
#include "platform/video/MpvVideoPlayer.h"
#include "platform/web/CurlWebClient.h"
#include "ride/RideMode.h"
#include "ride/RideRecorder.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleNative.h"
#include "tests/ride/FitDecode.h"
#include "tests/voice/VoiceSignals.h"
#include "tests/ui/UiRealParts.h"
#include "tests/ui/UiTestSupport.h"
#include "trails/TrailEntry.h"
#include "ui/Card.h"
#include "ui/HomeTab.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"
#include "ui/StartScreen.h"
#include "voice/AudioChannels.h"

namespace {

using namespace cadro::e2e;
using namespace platform::ui;
using cadro::testing::Tap;
using platform::ble::PowerProfile;
using platform::ble::SimulatedBle;
using PlayState = cadro::TrailPlayer::PlayState;

constexpr const char* RiddenTrail = "demo/long-climb";
// The one power used for the simulated trainer, the HUD's expected text and the records counted in
// the kept ride.
constexpr int Watts = 200;
// Positions of the tabs in the main screen; they have to follow its order when tabs are added or
// moved.
constexpr int MeTabIndex = 4;
constexpr int DevicesTabIndex = 1;

// The real app of the UI integration tests (real network, decoders and simulated sensors on a
// stepped host, so that a minute of riding passes in a few frames), talking to the demo server.
class InProcessApp : public cadro::testing::RealApp {
public:
    // The demo server hands out its ports as text, hence the conversions. The data period of 0.01
    // s must stay below the 30 ms between frames in the minute of riding further down, or samples
    // there would be taken without a new reading.
    explicit InProcessApp(const DemoServer& server)
        : RealApp(server.Certificate(), static_cast<std::uint16_t>(std::stoi(server.httpsPort)),
                  {.sensors = {.profile = PowerProfile::Constant(Watts),
                               .connectDelay = 0.2,
                               .dataPeriod = 0.01,
                               .advertPeriod = 0.25},
                   .pump = {},
                   .commPort = static_cast<std::uint16_t>(std::stoi(server.commPort)),
                   .prepare = {}}) {}

    // Gives the base's wait a default bound of 15 s; the waits for the second rider to join and to
    // be heard pass 20 s.
    bool Until(const std::function<bool()>& done, std::chrono::milliseconds bound = 15s) {
        return RealApp::Until(done, bound);
    }
    // The infos come first and the errors after them, so the order of the lines is not the order
    // in time. Warnings are not included.
    std::string Log() {
        std::string all;
        for (const auto& line : stepped.Log().Infos()) all += line + "\n";
        for (const auto& line : stepped.Log().Errors()) all += line + "\n";
        return all;
    }
};

// Null as long as the trail is not listed. The pointer goes into the tab's cards, so the download
// wait looks the card up afresh on each try.
const cadro::HomeTab::Card* CardOf(const cadro::HomeTab& home, const std::string& id) {
    for (const auto& card : home.Cards()) {
        if (card.Trail->Id() == id) return &card;
    }
    return nullptr;
}

// A hidden label may still hold an old text; it counts as empty here, so waiting for a message
// means waiting for it to be visible.
std::string Shown(const Label& label) { return label.IsHidden() ? "" : label.Text(); }

// The row of the sensor called `name` in the devices tab's `list`.
Element SensorRow(const cadro::UiPage& tab, const char* list, const char* name) {
    for (const Element& row : tab.Find<Element>(list).Children()) {
        if (!row.HasClass("sensor-row")) continue;
        for (QLabel* label : row.Widget()->findChildren<QLabel*>()) {
            if (Label(label).HasClass("sensor-name") && label->text() == QString::fromUtf8(name)) return row;
        }
    }
    // An element without a widget stands for "no such row yet"; the pairing step polls for that.
    return {};
}

// The open dialog's button with that text.
QPushButton* DialogButton(const cadro::CadroUI& ui, const QString& text) {
    // Without an open dialog the answer is null, the same as for a missing button, so callers need
    // only one check.
    if (!ui.Dialog()) return nullptr;
    for (QPushButton* button : ui.Dialog().Widget()->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// One long test on purpose of its state: each step starts from what the one before left, such as
// the login, the paired trainer or the downloaded video. ASSERT ends the test where going on would
// make no sense, EXPECT lets the later steps run.
TEST(ScriptedRide, LogInDownloadRideWithASecondRiderAndLogOut) {
    cadro::testing::EnsureApplication();
    // Has to come after the application is made, since creating a QApplication can set the locale
    // from the environment. libmpv needs the "C" number format, and the expected speed text below
    // gets its decimal point from it too.
    std::setlocale(LC_NUMERIC, "C");  // for the video player
    platform::testing::TempFolder work;
    DemoServer server;
    ASSERT_EQ(server.Start(work.Path() / "srv"), "") << "step: start the server";
    const auto login = cadro::LoginFile::Read(server.LoginFile());
    ASSERT_TRUE(login) << "step: read the demo login";

    InProcessApp rider(server);
    ASSERT_NE(rider.UiOrNull(), nullptr) << "step: start: the app made no UI";
    ASSERT_EQ(rider.video.StartError(), "");
    cadro::CadroUI& ui = rider.Ui();
    const auto why = [&] { return "\napp log:\n" + rider.Log() + "server log:\n" + server.Log(); };
    const auto on = [&](const cadro::UiPage& page) { return ui.Current() == &page; };

    {
        SCOPED_TRACE("step: log in with the demo account on the start screen");
        ASSERT_TRUE(on(ui.Start())) << why();
        ui.Start().Find<TextField>("email").SetText(login->email);
        ui.Start().Find<TextField>("password").SetText(login->password);
        Tap(ui.Start().Find<Button>("login"));
        // On a failed login the start screen's own message goes into the output, ahead of the
        // logs.
        ASSERT_TRUE(rider.Until([&] { return on(ui.Main()); })) << Shown(ui.Start().Find<Label>("message")) << why();
        EXPECT_TRUE(rider.App().Account()->IsLoggedIn());
        EXPECT_EQ(ui.Main().Selected(), cadro::MainScreen::HomeTab);
    }
    {
        SCOPED_TRACE("step: pair the simulated sensors in the devices tab");
        Tap(ui.Main().Find<Button>("tab-devices"));
        const cadro::UiPage& devices = ui.Main().Tab(DevicesTabIndex);
        for (const auto& [list, name] : {std::pair{"trainers", SimulatedBle::TrainerName},
                                         std::pair{"hearts", SimulatedBle::HeartRateName}}) {
            SCOPED_TRACE(name);
            // The row appears only once the sensor has been found, so it is waited for before the
            // tap. It is looked up again for every use instead of being held while the list may
            // change.
            ASSERT_TRUE(rider.Until([&] { return SensorRow(devices, list, name).Widget() != nullptr; })) << why();
            Tap(SensorRow(devices, list, name));
            ASSERT_TRUE(rider.Until([&] { return SensorRow(devices, list, name).HasClass("sensor-row--paired"); }))
                << why();
        }
        Tap(ui.Main().Find<Button>("tab-home"));
    }
    // The cast is unchecked and rests on the index being the home tab's.
    auto& home = static_cast<cadro::HomeTab&>(ui.Main().Tab(cadro::MainScreen::HomeTab));
    const cadro::HomeTab::Card* card = nullptr;
    {
        SCOPED_TRACE("step: download the trail from the home tab");
        // The condition also stores the card it finds, which the tap below uses.
        ASSERT_TRUE(rider.Until([&] { return (card = CardOf(home, RiddenTrail)) != nullptr; })) << why();
        Tap(card->Cache);
        ASSERT_TRUE(rider.Until([&] {
            card = CardOf(home, RiddenTrail);
            return card && Shown(card->Status) == "Downloaded";
        })) << why();
        const auto trail = card->Trail;
        // The reference is the server's file of the same name, so the check holds whichever of the
        // trail's videos the app chose.
        EXPECT_EQ(platform::testing::ReadFile(trail->CachePath()),
                  platform::testing::ReadFile(server.Trails() / "long-climb" / trail->CachePath().filename()));
    }

    cadro::RideScreen& ride = ui.Ride();
    cadro::TrailPlayer& player = *rider.App().Player();
    const auto hud = [&](const char* name) { return ride.Find<Label>(name).Text(); };
    const auto hudLine = [&] {
        return "power \"" + hud("hud-power") + "\", speed \"" + hud("hud-speed") + "\", riders \"" + hud("hud-riders") +
               "\", message \"" + Shown(ride.Find<Label>("message")) + "\"";
    };
    char speed[16];
    // The text the HUD should show, with one decimal: a speed of 1.23 gives "1.2x". It comes from
    // the app's own SpeedFor, so a changed speed curve needs no change here.
    std::snprintf(speed, sizeof speed, "%.1fx", static_cast<double>(cadro::TrainerInput::SpeedFor(Watts)));
    {
        SCOPED_TRACE("step: ride it: the speed follows the trainer's power");
        Tap(card->Button);
        ASSERT_TRUE(rider.Until([&] { return on(ride) && player.State() == PlayState::Playing; })) << hudLine() << why();
        // Both texts have to be right at the same moment, not one after the other.
        ASSERT_TRUE(rider.Until([&] { return hud("hud-power") == std::to_string(Watts) + " W" && hud("hud-speed") == speed; }))
            << hudLine() << why();
        // Asks the video player itself, and more finely than the HUD's single decimal can show.
        EXPECT_NEAR(rider.video.PlaybackSpeed(), cadro::TrainerInput::SpeedFor(Watts), 0.01);
        // Past the minute a ride needs to be kept in a few seconds: a second of the host's clock
        // per frame, frames apart by more than the trainer's packets, so that each sample has a
        // fresh reading.
        int seconds = 0;
        // The condition counts its own calls and turns true on the 66th. At 30 ms a frame that is
        // about 2 s of real time, well inside the 20 s bound, for more than a minute on the host's
        // clock.
        ASSERT_TRUE(rider.stepped.StepUntil([&] { return ++seconds > 65; }, 1.0, 20s, 30ms)) << hudLine();
        EXPECT_EQ(hud("hud-power"), std::to_string(Watts) + " W") << "the trainer stayed fresh";
    }
    {
        SCOPED_TRACE("step: with the power stopped the video holds");
        rider.ble.SetProfile(PowerProfile::Constant(0));
        ASSERT_TRUE(rider.Until([&] { return player.IsHeld() && hud("hud-power") == "0 W"; })) << hudLine() << why();
        // The message has a wait of its own, so it may appear some frames after the hold.
        ASSERT_TRUE(rider.Until([&] { return Shown(ride.Find<Label>("message")) == "Start pedaling"; })) << hudLine();
    }
    {
        SCOPED_TRACE("step: a second rider on the trail appears among the riders, and they hear each other");
        // The second rider talks into SDL's disk audio driver: speech-like sound, over and over.
        const std::vector<float> speech = cadro::testing::SpeechLike(2.0);
        std::vector<float> talk;
        // Ten times 2 s makes 20 s of talk.
        for (int i = 0; i < 10; ++i) talk.insert(talk.end(), speech.begin(), speech.end());
        // The recording must be complete before the second process starts, as that process reads
        // it as its microphone.
        cadro::testing::WriteS16(work.Path() / "second-capture.raw", talk);
        // A folder of its own keeps the second rider's settings and files apart from the first's.
        auto env = server.AppEnvironment(work.Path() / "second");
        env["SDL_AUDIODRIVER"] = "disk";
        env["SDL_DISKAUDIOFILE"] = (work.Path() / "second-output.raw").string();
        env["SDL_DISKAUDIOFILEIN"] = (work.Path() / "second-capture.raw").string();
        cadro::testing::ChildProcess second(CADRO_APP_EXE, {"--headless", "--group", RiddenTrail, "--mic"}, env,
                                            work.Path() / "second.log");
        // The buttons used next are on the deck, so it is brought up first if it is hidden. The
        // same line stands before each later use of the deck, since it may have gone again while
        // the test waited.
        if (ride.Find<Element>("deck").IsHidden()) Tap(ride.Find<Element>("video"));
        Tap(ride.Find<Button>("deck-multi"));
        ASSERT_TRUE(rider.Until([&] { return hud("hud-riders") == "2 riders"; }, 20s))
            << hudLine() << "\nsecond rider:\n" << second.Log() << why();
        // Joins all that was played so far into samples from -1 to just under 1. The bytes are
        // 16-bit samples, low byte first; going through uint8_t keeps a negative low byte from
        // spilling into the high one. Bytes 0x00 and 0x80 give 0x8000, which is -32768 and so
        // -1.0. An odd last byte is left out.
        const auto heard = [&] {
            std::vector<float> samples;
            for (const auto& played : rider.plugin.plays) {
                for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
                    const auto lo = static_cast<std::uint8_t>(played[i]);
                    const auto hi = static_cast<std::uint8_t>(played[i + 1]);
                    samples.push_back(static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f);
                }
            }
            return samples;
        };
        constexpr std::size_t Rate = 16000;
        // Four seconds, 64000 samples. The speech repeats every 2 s and its first second is
        // searched for, so any unbroken 3 s hold one whole copy, wherever the listening began.
        ASSERT_TRUE(rider.Until([&] { return heard().size() >= 4 * Rate; }, 20s))
            << heard().size() << " samples played\nsecond rider:\n" << second.Log() << why();
        const auto match = cadro::testing::FindIn(heard(), std::span(speech).first(Rate));
        EXPECT_GT(match.score, 0.5) << "the second rider's speech in what the rider hears";

        // The rider talks back: the microphone on, its frames captured at the pace of speech.
        if (ride.Find<Element>("deck").IsHidden()) Tap(ride.Find<Element>("video"));
        Tap(ride.Find<Button>("deck-mic"));
        // Another voice than the second rider's own, which its output must not pass for this one.
        const std::vector<float> reply = cadro::testing::SpeechLike(2.0, 2);
        std::vector<float> replies;
        for (int i = 0; i < 10; ++i) replies.insert(replies.end(), reply.begin(), reply.end());
        const std::vector<std::int16_t> pcm = cadro::testing::ToS16(replies);
        constexpr std::size_t FrameSamples = 640;  // 40 ms
        std::size_t captured = 0;
        const auto start = std::chrono::steady_clock::now();
        // Hands over the frames that are due by the real clock: 16000 / 640 is 25 a second, so
        // after 2 s there should be 50. A late call catches up with several at once. The second
        // condition stops at the end of the 20 s of sound, after 500 frames.
        const auto capture = [&] {
            const auto due = static_cast<std::size_t>(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * Rate / FrameSamples);
            for (; captured < due && (captured + 1) * FrameSamples <= pcm.size(); ++captured) {
                std::vector<std::int8_t> frame;
                for (std::size_t i = captured * FrameSamples; i < (captured + 1) * FrameSamples; ++i) {
                    // Low byte first, the order `heard` reads: -2 is 0xFFFE and goes out as 0xFE,
                    // 0xFF. A frame is 1280 bytes.
                    const auto bits = static_cast<std::uint16_t>(pcm[i]);
                    frame.push_back(static_cast<std::int8_t>(bits & 0xFF));
                    frame.push_back(static_cast<std::int8_t>(bits >> 8));
                }
                rider.plugin.frames.push_back(std::move(frame));
            }
        };
        const fs::path output = work.Path() / "second-output.raw";
        double score = 0;
        // In frames: 4 s of talk, 100 frames, before the first search.
        std::size_t checkAt = 4 * Rate / FrameSamples;
        // Until calls this again and again, which is also what keeps the microphone fed. So
        // capture() must come before the early return, or `captured` would never reach `checkAt`.
        const auto heardBack = [&] {
            capture();
            // Every half second of the rider's talk, the second rider's output so far.
            if (captured < checkAt) return false;
            // 16000 / 2 / 640 is 12 in whole numbers, so the searches are 480 ms of talk apart.
            // Each one reads the output file from its start, too much work for every frame.
            checkAt = captured + Rate / 2 / FrameSamples;
            // Half a second: the listener's playback follows the talker's clock by a small
            // resampling that would blur a longer piece.
            score = cadro::testing::FindIn(cadro::testing::ReadOutputAs16k(output, 2, 48000),
                                           std::span(reply).first(Rate / 2)).score;
            return score > 0.5;
        };
        // The bound of 15 s lies within the 20 s of talk, so the frames don't run out while this
        // waits. `score` keeps the last search's result for the message.
        EXPECT_TRUE(rider.Until(heardBack, 15s)) << "the rider's speech in what the second rider hears: " << score
                                                  << "\nsecond rider:\n" << second.Log();
    }
    {
        SCOPED_TRACE("step: back ends the ride, which is kept and decodes");
        if (ride.Find<Element>("deck").IsHidden()) Tap(ride.Find<Element>("video"));
        Tap(ride.Find<Button>("deck-back"));
        ASSERT_TRUE(rider.Until([&] { return on(ui.Main()); })) << why();
        cadro::RideRecorder* recorder = rider.App().Recorder();
        ASSERT_NE(recorder, nullptr);
        // LastRide is asked only after the pending writes are done; before that the ride's file
        // might not be there yet.
        recorder->WaitForWrites();
        ASSERT_TRUE(recorder->LastRide()) << "the ride was not kept" << why();
        EXPECT_TRUE(ui.Dialog()) << "the ride's summary";
        // The summary is closed if it is open, so that the log out step finds its own dialog.
        if (QPushButton* done = DialogButton(ui, "Done")) Tap(Element(done));
        const auto decoded = ride_test::DecodeFit(recorder->LastRide()->path);
        const auto& records = decoded["messages"]["recordMesgs"];
        // About 65 s were ridden on the host's clock, so 60 records leave room for a few lost at
        // the edges.
        ASSERT_GE(records.size(), 60u) << decoded.dump().substr(0, 2000);
        std::size_t atPower = 0;
        // Each comparison adds 0 or 1. Records from after the power was stopped don't count, so
        // the 60 must come from the steady minute.
        for (const auto& record : records) atPower += record["power"] == Watts;
        EXPECT_GE(atPower, 60u);
    }
    {
        SCOPED_TRACE("step: log out in the me tab");
        Tap(ui.Main().Find<Button>("tab-me"));
        ASSERT_EQ(ui.Main().Selected(), MeTabIndex);
        Tap(ui.Main().Tab(MeTabIndex).Find<Button>("login-logout"));
        // Looked up right after the tap without a wait, so the dialog has to open within the tap
        // itself. The login ends only once its button is tapped.
        QPushButton* confirm = DialogButton(ui, "Log out");
        ASSERT_NE(confirm, nullptr) << "no \"Log out?\" dialog";
        Tap(Element(confirm));
        ASSERT_TRUE(rider.Until([&] { return on(ui.Start()); })) << why();
        EXPECT_FALSE(rider.App().Account()->IsLoggedIn());
    }
}

}  // namespace
