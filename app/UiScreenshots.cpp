/*
 * Walks the running UI in a coroutine and saves the window at each stop. Start launches Tour,
 * which awaits the other routines one after another, so each finds the UI as the one before left
 * it: logged in or a guest, then with sensors paired, then riding. Waits for the server, sensors
 * or video go through Until and are limited in time, so one that does not answer delays the tour
 * without stopping it. Shoot counts the successes and failures from which Tour makes the exit
 * status.
 */
#include "app/UiScreenshots.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <system_error>

#include "app/AppLog.h"
#include "app/CadroApp.h"
#include "comm/CadroComm.h"
#include "voice/CadroVoice.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/ble/SimulatedBle.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "sensors/BleSensors.h"
#include "platform/ui/Element.h"
#include "trails/TrailCatalog.h"
#include "trails/TrailEntry.h"
#include "ui/CadroUI.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"
#include "ui/StartScreen.h"

namespace cadro {

namespace {

// Long enough for a resize, a restyle and a frame of every page to settle.
constexpr double SettleSeconds = 0.2;
// Upper limits for Until, not fixed pauses: the tour goes on as soon as the awaited condition
// holds.
constexpr double LoginSeconds = 8;
constexpr double DownloadSeconds = 8;
constexpr double VideoSeconds = 3;
constexpr double PairSeconds = 3;

// Parts of the picture names, in the order of the tab indexes. A new tab needs a name here: with
// too few names the array still compiles, but holds a null pointer that no string can be built
// from.
constexpr std::array<const char*, MainScreen::TabCount> TabNames = {"home", "devices", "plus", "audio", "me"};
// Must stay the position of "devices" in TabNames; PairSensors also selects the tab by it.
constexpr int DevicesTabIndex = 1;

// Frames pass until `done` holds or `seconds` have gone by.
platform::Routine Until(std::function<bool()> done, double seconds) {
    // The condition is tested before the clock, so one that already holds costs no frame. The
    // caller is not told about a timeout and has to test the condition again itself.
    const double until = platform::Services::GetHost().Realtime() + seconds;
    while (!done() && platform::Services::GetHost().Realtime() < until) co_await platform::NextFrame();
}

// The row of the sensor called `name` in the devices tab's `list`, unless it is paired already.
QAbstractButton* UnpairedRow(const UiPage& tab, const char* list, const char* name) {
    for (const platform::ui::Element& row : tab.Find<platform::ui::Element>(list).Children()) {
        if (!row.HasClass("sensor-row") || row.HasClass("sensor-row--paired")) continue;
        for (QLabel* label : row.Widget()->findChildren<QLabel*>()) {
            if (platform::ui::Label(label).HasClass("sensor-name") && label->text() == QString::fromUtf8(name)) {
                // Null when the row's widget is not a button, which the caller handles like a row
                // that was not found.
                return qobject_cast<QAbstractButton*>(row.Widget());
            }
        }
    }
    return nullptr;
}

}  // namespace

// Takes back the Want that PairSensors makes under the same pointer.
void UiScreenshots::OnDestroy() { ui.App().Sensors()->Release(this); }

void UiScreenshots::Start() {
    std::error_code error;
    // With the error code passed in, a failure here does not throw; a folder that could not be
    // made shows up as failed pictures in Shoot.
    std::filesystem::create_directories(folder, error);
    StartRoutine(Tour());
}

platform::Routine UiScreenshots::Tour() {
    AppLog::Add("Screenshots: into " + folder.string());
    // Portrait (450x800) first, then landscape (800x450), so the login and the pairing that follow
    // run in the landscape size.
    for (const auto& [width, height] : {std::pair{Short, Long}, std::pair{Long, Short}}) {
        co_await Resize(width, height);
        Shoot("start");
    }
    co_await LogIn();
    co_await PairSensors();

    MainScreen& main = ui.Main();
    for (const auto& [width, height] : {std::pair{Short, Long}, std::pair{Long, Short}}) {
        co_await Resize(width, height);
        for (int tab = 0; tab < MainScreen::TabCount; ++tab) {
            main.SelectTab(tab);
            co_await platform::WaitRealtime(SettleSeconds);
            Shoot(std::string("main-") + TabNames[static_cast<std::size_t>(tab)]);
            // Comes after the tab's own picture, which shows the sections open.
            if (tab == DevicesTabIndex) co_await DevicesClosed(main.Tab(tab));
        }
        main.SelectTab(MainScreen::HomeTab);
        // The texts of this and the next two dialogs are fixed and their actions empty, so the
        // pictures look alike on every server and no real trail or file is touched.
        ui.ShowDialog("Still downloading", "Long Climb (1080p) can be ridden once its download finishes: 42% so far.",
                      "", nullptr, false, "");
        co_await platform::WaitRealtime(SettleSeconds);
        Shoot("dialog-message");
        ui.ShowDialog("Purge the video?",
                      "Long Climb (1080p) is deleted from this phone. You can download it again at any time.",
                      "Purge", [] {}, true, "Keep");
        co_await platform::WaitRealtime(SettleSeconds);
        Shoot("dialog-confirm");
        // Index 3 is "audio" in TabNames: the actions dialog is pictured over that tab, the other
        // two over home.
        main.SelectTab(3);
        ui.ShowActions("Alpine Morning", "On the server and this phone, 8.4 MB.",
                       {{"Purge from phone", [] {}, false},
                        {"Delete from server", [] {}, true},
                        {"Delete from both", [] {}, true}});
        co_await platform::WaitRealtime(SettleSeconds);
        Shoot("dialog-actions");
        // Closed before the next size, so that the dialog does not cover the tabs pictured there.
        ui.CloseDialog();
    }
    main.SelectTab(MainScreen::HomeTab);
    co_await Ride();

    AppLog::Add("Screenshots: " + std::to_string(saved) + " saved" +
                (failed > 0 ? ", " + std::to_string(failed) + " failed" : std::string()));
    // A single failed picture is enough for status 1.
    QCoreApplication::exit(failed > 0 ? 1 : 0);
}

// The sections closed: their titles carry the paired sensors.
platform::Routine UiScreenshots::DevicesClosed(const UiPage& tab) {
    const platform::ui::FoldoutElement folds[] = {tab.Find<platform::ui::FoldoutElement>("trainer-fold"),
                                                  tab.Find<platform::ui::FoldoutElement>("heart-fold")};
    for (const auto& fold : folds) fold.SetOpen(false);
    co_await platform::WaitRealtime(SettleSeconds);
    Shoot("main-devices-closed");
    // Opened again, so that the tab's picture in the second size shows the sections open as in the
    // first.
    for (const auto& fold : folds) fold.SetOpen(true);
}

platform::Routine UiScreenshots::Resize(int width, int height) {
    window.resize(width, height);
    // The wait is part of every resize, so callers can take a picture straight after it.
    co_await platform::WaitRealtime(SettleSeconds);
}

platform::Routine UiScreenshots::LogIn() {
    StartScreen& start = ui.Start();
    // Skipped without a login, and also when the app has already left the start screen.
    if (login && ui.Current() == &start) {
        start.Find<platform::ui::TextField>("email").SetText(login->email);
        start.Find<platform::ui::TextField>("password").SetText(login->password);
        start.Find<platform::ui::Button>("login").Widget()->click();
        co_await Until([this] { return ui.Current() != &ui.Start(); }, LoginSeconds);
        // Until ends on a timeout as well, so the screen now showing decides whether the login
        // worked.
        if (ui.Current() == &start) {
            AppLog::Add("Screenshots: the login did not go through; going on as a guest");
            Shoot("start-login-failed");
        }
    }
    // Serves both a tour without a login and one whose login failed; after a successful login the
    // start screen is gone and nothing is clicked.
    if (ui.Current() == &start) start.Find<platform::ui::Button>("guest").Widget()->click();
    // The status strip shows the group connection as it is once it has had a moment to connect.
    co_await Until([this] { return ui.App().Voice()->Comm()->IsConnected(); }, LoginSeconds / 2);
}

// As a rider pairs them: a tap on each simulated sensor in the devices tab, so that the tabs and
// the ride's HUD show live readings; then it waits for the first readings.
platform::Routine UiScreenshots::PairSensors() {
    using platform::ble::SimulatedBle;
    // Kept connected for the whole tour, so that no picture catches them reconnecting.
    ui.App().Sensors()->Want(this, false);
    MainScreen& main = ui.Main();
    main.SelectTab(DevicesTabIndex);
    const UiPage& tab = main.Tab(DevicesTabIndex);
    for (const auto& [list, name] :
         {std::pair{"trainers", SimulatedBle::TrainerName}, std::pair{"hearts", SimulatedBle::HeartRateName}}) {
        QAbstractButton* row = nullptr;
        // The condition also stores the row it finds, so `row` is still null after a timeout. A
        // sensor paired in an earlier run has no unpaired row: it waits the full 3 seconds and is
        // then logged.
        co_await Until([&] { return (row = UnpairedRow(tab, list, name)) != nullptr; }, PairSeconds);
        if (row) {
            row->click();
        } else {
            AppLog::Add(std::string("Screenshots: no unpaired ") + name + " in the devices tab");
        }
    }
    co_await LiveReadings();
    main.SelectTab(MainScreen::HomeTab);
}

platform::Routine UiScreenshots::LiveReadings() {
    const BleSensors& sensors = *ui.App().Sensors();
    // A reading of 0 counts as live; only negative values are waited out. On a timeout the tour
    // goes on without readings.
    co_await Until([&] { return sensors.Power() >= 0 && sensors.HeartRate() >= 0; }, PairSeconds);
}

platform::Routine UiScreenshots::Ride() {
    co_await Resize(Long, Short);
    std::shared_ptr<TrailEntry> trail;
    if (trails) {
        // A failed load ends the wait early; an empty list that has not failed is waited on for up
        // to 8 seconds.
        co_await Until([this] { return !trails->Trails().empty() || trails->State() == TrailCatalog::LoadState::Failed; },
                       LoginSeconds);
        auto cached = [this]() -> std::shared_ptr<TrailEntry> {
            for (const auto& entry : trails->Trails()) {
                if (trails->CacheState(*entry) == TrailCatalog::VideoCacheState::Cached) return entry;
            }
            return nullptr;
        };
        // In order of preference: a trail whose video is cached, then one downloaded now, then the
        // first listed trail without its video, so that the ride screen still has a trail to show.
        trail = cached();
        if (!trail && !trails->Trails().empty()) {
            trails->Download(trails->Trails().back(), [](const std::string& reason) {
                AppLog::Add("Screenshots: the download was refused: " + reason);
            });
            // A refusal is only logged and does not cut this wait short. Any trail that becomes
            // cached ends it, not just the one asked for.
            co_await Until([&] { return cached() != nullptr; }, DownloadSeconds);
            trail = cached();
        }
        if (!trail && !trails->Trails().empty()) trail = trails->Trails().front();
    }
    if (trail) {
        ui.StartRide(trail);
        if (player) {
            // Gives the video up to 3 seconds to start; after that the pictures are taken with
            // whatever the ride screen shows.
            co_await Until([this] { return player->State() == TrailPlayer::PlayState::Playing; }, VideoSeconds);
        }
    } else {
        AppLog::Add("Screenshots: no trail listed; the ride screen is shown without one");
        ui.Show(ui.Ride());
    }
    // Each mode with the panel it offers open, then the HUD alone once the deck has hidden.
    RideSession& session = *ui.App().Session();
    const struct {
        RideMode mode;
        const char* name;
        const char* panel;
    } modes[] = {{RideMode::SingleRider, "ride-single", "deck-audio"},
                 {RideMode::MultipleRiders, "ride-multi", "deck-riders"},
                 {RideMode::Play, "ride", nullptr}};
    // Play comes last and has no panel, so its picture shows the ride without one.
    for (const auto& shot : modes) {
        session.SetMode(shot.mode);
        co_await platform::WaitRealtime(SettleSeconds);
        if (shot.panel) ui.Ride().Find<platform::ui::Button>(shot.panel).Widget()->click();
        co_await platform::WaitRealtime(SettleSeconds);
        Shoot(shot.name);
        // The button that opened the panel is clicked again to close it, so it does not stay open
        // into the next mode's picture.
        if (shot.panel) ui.Ride().Find<platform::ui::Button>(shot.panel).Widget()->click();
    }
    ui.ShowMain();
}

void UiScreenshots::Shoot(const std::string& name) {
    // The window's actual size goes into the name, which keeps the two passes apart: "start" gives
    // start-450x800.png and start-800x450.png. Within one size each name must be unique, or the
    // later picture replaces the earlier.
    const std::string file =
        name + "-" + std::to_string(window.width()) + "x" + std::to_string(window.height()) + ".png";
    const std::filesystem::path path = folder / file;
    if (window.grab().save(QString::fromStdString(path.string()), "PNG")) {
        ++saved;
    } else {
        ++failed;
        AppLog::Add("Screenshots: cannot write " + path.string());
    }
}

}  // namespace cadro
