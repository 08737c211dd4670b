/*
 * Fills the rider's tab in two rhythms. OnShow rewrites the guest name, the storage figures and
 * the ride list, while Tick refreshes the login block and the three foldout titles and measures
 * storage again when its time has come. ShowStorage and ShowRides leave their totals in usedBytes
 * and rideCount, from which Tick builds the closed titles. Logging out, clearing the cache and
 * deleting a ride first ask in a dialog, and the work runs in its callback, so what a callback
 * needs beyond the page itself is captured by value.
 */
#include "ui/MeTab.h"

#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/CadroApp.h"
#include "app/CadroPrefs.h"
#include "music/MyMusic.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/Screen.h"
#include "platform/Services.h"
#include "platform/UrlOpener.h"
#include "platform/ui/Pieces.h"
#include "ride/RideRecorder.h"
#include "trails/CacheStorage.h"
#include "trails/DeviceStorage.h"
#include "trails/TrailCatalog.h"
#include "trails/VideoDownloader.h"
#include "ui/CadroUI.h"
#include "ui/RideScreen.h"

namespace cadro {

using namespace platform::ui;

namespace {

constexpr const char* Separator = " \xC2\xB7 ";  // " · "
constexpr const char* Green = "btn--green";

// Falls back from the trail's name to its id, then to a fixed word, so a row or dialog title is
// never blank: no name and the id "t7" gives "t7".
std::string RideName(const RideSummary& ride) {
    if (!ride.trailName.empty()) return ride.trailName;
    return ride.trailId.empty() ? "Ride" : ride.trailId;
}

// The ride's start in the phone's time zone: "31 Dec 2026, 14:05".
std::string RideDate(const RideSummary& ride) {
    const auto time = static_cast<std::time_t>(ride.startUnix);
    std::tm local{};
    localtime_r(&time, &local);
    char text[48];
    // strftime returns the length without the terminator, or 0 when the text does not fit; the
    // string is then empty and the buffer's undefined contents are not read.
    const std::size_t written = std::strftime(text, sizeof text, "%d %b %Y, %H:%M", &local);
    return std::string(text, written);
}

// Trail names and paths are data: never read as markup.
void ShowPlain(const Element& element) {
    if (!element) return;
    // The search reaches nested labels but only those that exist now, so this must run after the
    // row or dialog is built.
    for (QLabel* label : element.Widget()->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

std::string Watts(int watts) { return std::to_string(watts) + " W"; }

std::string RideText(const RideSummary& ride) { return RideDate(ride) + "\n" + RideScreen::FiguresText(ride); }

}  // namespace

MeTab::MeTab(Element root, CadroUI& ui)
    : UiPage(root, ui),
      loginTitle{Find<FoldoutElement>("login-fold"), {}},
      server(Find<Label>("server")),
      user(Find<Label>("user")),
      guestName(Find<TextField>("guest-name")),
      guestTag(Find<Label>("guest-tag")),
      loginLogout(Find<Button>("login-logout")),
      ridesTitle{Find<FoldoutElement>("rides-fold"), {}},
      rides(Find<Element>("rides")),
      ridesEmpty(Find<Label>("rides-empty")),
      storageTitle{Find<FoldoutElement>("storage-fold"), {}},
      storageVideos(Find<Label>("storage-videos")),
      storageMusic(Find<Label>("storage-music")),
      storageOther(Find<Label>("storage-other")),
      storageTotal(Find<Label>("storage-total")),
      storageFree(Find<Label>("storage-free")) {
    guestName.OnChange([this](const std::string& text) {
        // ShowGuestName raises this flag while it writes the field, so text set by the code is not
        // stored as if the rider had typed it.
        if (writingGuestName) return;
        Account().SetGuestName(text);
        // While the rider types, the account's form (trimmed, never empty) waits for the end of
        // the edit: a name could not get a space between its words otherwise.
        if (!guestName.Widget()->hasFocus()) ShowGuestName();
    });
    // Return or leaving the field ends the edit, and the account's form of the name then replaces
    // what was typed. The field is also the connection's context, so the callback goes away with
    // it.
    QObject::connect(guestName.Widget(), &QLineEdit::editingFinished, guestName.Widget(), [this] { ShowGuestName(); });
    loginLogout.OnTap([this] { LoginOrLogout(); });
    Find<Button>("clear-cache").OnTap([this] { AskClearCache(); });
    // Without a recorder there are no rides to list, so the whole foldout is hidden; ShowRides
    // returns early in the same case.
    ridesTitle.fold.SetVisible(App().Recorder() != nullptr);
}

double MeTab::Now() { return platform::Services::GetHost().Realtime(); }

void MeTab::ShowGuestName() {
    writingGuestName = true;
    guestName.SetText(Account().GuestName());
    writingGuestName = false;
}

void MeTab::OnShow() {
    ShowGuestName();
    ShowStorage();
    ShowRides();
}

void MeTab::Tick(float) {
    // ShowStorage moves measureAt on by MeasureSeconds: after a measure at 100 s, the first tick
    // at or after 103 s measures again.
    if (Now() >= measureAt) ShowStorage();
    SetText(server, CadroPrefs::ServerHost());
    const bool loggedIn = Account().IsLoggedIn();
    SetVisible(user, loggedIn);
    SetVisible(guestName, !loggedIn);
    SetVisible(guestTag, !loggedIn);
    if (loggedIn) SetText(user, Account().UserName());
    SetText(loginLogout, loggedIn ? "Log out" : "Log in");
    loginLogout.EnableClass(Green, !loggedIn);

    ShowTitle(loginTitle, "Login",
              loginTitle.fold.IsOpen() ? std::string()
              : loggedIn               ? Account().UserName()
                                       : Account().GuestName() + " (Guest)");
    // The count is that of all kept rides, not of the rows: with 35 rides the closed title reads
    // "Rides · 35" over a list of 20.
    ShowTitle(ridesTitle, "Rides", rideCount == 0 ? std::string() : std::to_string(rideCount));
    ShowTitle(storageTitle, "Storage", storageTitle.fold.IsOpen() ? std::string() : Size(usedBytes) + " used");
}

void MeTab::ShowTitle(Title& title, std::string_view name, const std::string& summary) {
    std::string wanted(name);
    if (!title.fold.IsOpen() && !summary.empty()) wanted += Separator + summary;
    if (wanted == title.shown) return;
    title.shown = std::move(wanted);
    title.fold.SetTitle(title.shown);
}

// --- Login ---

void MeTab::LoginOrLogout() {
    // A guest has nothing to lose and goes straight to the start screen; only logging out asks
    // first.
    if (!Account().IsLoggedIn()) {
        Ui().ShowStart();
        return;
    }
    Ui().ShowDialog(
        "Log out?", "You can keep riding as a guest, or log in again.", "Log out",
        [this] {
            // The logout comes first, so the start screen opens with the account already logged
            // out.
            Account().Logout();
            Ui().ShowStart();
        },
        false, "Keep");
}

// --- Storage ---

std::string MeTab::Size(std::int64_t bytes) {
    if (bytes >= 1 && bytes < DeviceStorage::MiB) return "< 1 MB";
    return DeviceStorage::Format(bytes);
}

// The separator is part of the result, so it can be added straight to a size, and a count of 0
// leaves no stray dot behind it.
std::string MeTab::Count(std::int32_t count, std::string_view word) {
    if (count == 0) return {};
    return Separator + std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

void MeTab::ShowStorage() {
    // One measure feeds the lines, the total and the title, so they agree with each other.
    const CacheStorage::Usage usage = CacheStorage::Measure();
    SetText(storageVideos, Size(usage.Videos) + Count(usage.VideoCount, "video"));
    SetText(storageMusic, Size(usage.Music) + Count(usage.MusicCount, "track"));
    SetText(storageOther, Size(usage.Other));
    SetText(storageTotal, Size(usage.Total()));
    usedBytes = usage.Total();
    const std::int64_t free = DeviceStorage::AvailableBytes(platform::Services::GetPaths().DataDir().string());
    // A negative figure means the free space could not be read, which is not the same as a full
    // phone (0).
    SetText(storageFree, free < 0 ? "Unknown" : Size(free));
    // Counted from the end of the measure, whoever asked for it, so a call from OnShow also puts
    // off the next one in Tick.
    measureAt = Now() + MeasureSeconds;
}

std::string MeTab::ClearCacheMessage(int phoneOnly) {
    std::string message = ClearMessage;
    if (phoneOnly > 0) {
        message += "\n\n" + std::to_string(phoneOnly) + (phoneOnly == 1 ? " track is" : " tracks are") +
                   " only on this phone and will be lost. To keep them, upload them first (Audio > My Music).";
    }
    return message;
}

void MeTab::AskClearCache() {
    using State = MyMusic::State;
    const auto& tracks = MyMusic().Tracks();
    const auto phoneOnly = std::count_if(tracks.begin(), tracks.end(), [](const MyMusic::TrackPtr& track) {
        // A queued or running upload has no finished copy on the server yet, and ClearCache stops
        // it, so it counts as lost too. One track on the phone only, one uploading and one in both
        // places give 2.
        return track->State == State::PhoneOnly || track->State == State::UploadQueued ||
               track->State == State::Uploading;
    });
    Ui().ShowDialog("Clear all cache?", ClearCacheMessage(static_cast<int>(phoneOnly)), "Clear",
                    [this] { ClearCache(); }, true, "Keep");
}

void MeTab::ClearCache() {
    // Nothing may still be writing into the folders while they are emptied.
    Trails().Downloader().CancelAll();
    MyMusic().StopTransfers();
    CacheStorage::DeleteAll();
    // No list is redrawn after the deletion: the app quits instead, as ClearMessage tells the
    // rider.
    platform::Services::GetScreen().Quit();
}

// --- Rides ---

void MeTab::ShowFolder(const std::filesystem::path& folder) {
    if (!platform::Services::GetUrls().ShowFolder(folder)) {
        AppLog::Add("Cannot show the folder " + folder.string());
    }
}

void MeTab::ShowRides() {
    RideRecorder* recorder = App().Recorder();
    if (!recorder) return;
    std::vector<RideSummary> kept = recorder->Rides();
    rideCount = kept.size();
    // Trims this local copy only, after rideCount has taken the full number. It keeps the front,
    // so the recorder must list the newest rides first.
    if (kept.size() > MaxRides) kept.resize(MaxRides);
    for (const Element& row : rides.Children()) {
        // The note for an empty list is a child of the same container and must outlive each
        // rebuild.
        if (row == ridesEmpty) continue;
        QWidget* gone = row.Widget();
        gone->hide();
        // Detached at once, so the old row takes no place among the new ones while its deletion
        // waits.
        gone->setParent(nullptr);
        gone->deleteLater();  // the tapped row may still be inside its click
    }
    SetVisible(ridesEmpty, kept.empty());
    for (const RideSummary& ride : kept) {
        const std::string detail = RideDate(ride) + Separator + RideScreen::FormatTime(ride.durationSeconds);
        Button row = Pieces::SensorRow(RideName(ride), detail, Watts(ride.avgPower));
        ShowPlain(row);
        // The tap holds its own copy of the summary, since `kept` ends with this call.
        row.OnTap([this, ride] { AskRide(ride); });
        rides.Append(row);
    }
}

void MeTab::AskRide(const RideSummary& ride) {
    // Copied because the actions run later, when the summary passed in may be gone.
    const std::filesystem::path path = ride.path;
    Ui().ShowActions(RideName(ride), RideText(ride),
                     {{"Show in folder", [path] { ShowFolder(path.parent_path()); }, false},
                      {"Delete", [this, path] { AskDeleteRide(path); }, true}});
    // The dialog's labels exist only once ShowActions has built them, so this has to follow it.
    ShowPlain(Ui().Dialog());
}

void MeTab::AskDeleteRide(const std::filesystem::path& path) {
    Ui().ShowDialog(
        "Delete this ride?", "Its file goes from this phone for good.", "Delete",
        [this, path] {
            // Fetched again at the moment of confirming, not held from when the question was
            // asked.
            RideRecorder* recorder = App().Recorder();
            if (!recorder) return;
            if (!recorder->Delete(path)) {
                Ui().ShowDialog("Ride not deleted", "Its file could not be deleted: " + path.string(), "", nullptr,
                                false, "");
            }
            // Runs after a failure as well, so the rows show what the recorder still holds.
            ShowRides();
        },
        true, "Keep");
}

}  // namespace cadro
