/*
 * Drives the me tab of the running app by taps and simulated time, then compares labels, buttons,
 * dialogs, account state and files on disk with what a rider should see. Most tests share a
 * fixture that owns a Shell, shows the main screen and opens the tab, logged in or as a guest.
 * Files are written behind the app's back, so a test must leave the tab and come back, or let
 * clock time pass, before the new figures can appear. Dialog helpers look at the dialog open at
 * that moment, so they must be called again after each tap that replaces it.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "account/CadroAccount.h"
#include "app/CadroPrefs.h"
#include "music/MyMusic.h"
#include "platform/Paths.h"
#include "platform/desktop/DesktopScreen.h"
#include "platform/ui/Foldout.h"
#include "ride/RideMode.h"
#include "ride/RideRecorder.h"
#include "ride/RideSession.h"
#include "trails/CacheStorage.h"
#include "trails/DeviceStorage.h"
#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"
#include "ui/MainScreen.h"
#include "ui/MeTab.h"
#include "ui/StartScreen.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ui;
using cadro::CacheStorage;
using cadro::DeviceStorage;
using cadro::MeTab;
using cadro::testing::Shell;
using cadro::testing::Tap;

// Must stay the position of the tab behind the "tab-me" button, because the fixture casts whatever
// tab sits at this index without a check.
constexpr int MeTabIndex = 4;

// Creates missing parent folders and overwrites an existing file. The stream is a temporary, so it
// is flushed and closed before the function returns and a measurement right after sees the full
// size.
void WriteFile(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The real app on its main screen with the me tab selected by a tap on its button.
class UiMe : public ::testing::Test {
protected:
    explicit UiMe(bool loggedIn = true) : shell(loggedIn) {
        shell.ui->ShowMain();
        shell.Step();
        Tap(shell.ui->Main().Find<Button>("tab-me"));
        shell.Step();
    }
    // The cast is unchecked and holds only while MeTabIndex points at the me tab.
    MeTab& tab() { return static_cast<MeTab&>(shell.ui->Main().Tab(MeTabIndex)); }
    // Kind defaults to the plain Element, which is enough for checks such as IsHidden.
    template <typename Kind = Element>
    Kind Get(const char* name) {
        return tab().Find<Kind>(name);
    }
    std::string Text(const char* name) { return Get<Label>(name).Text(); }
    // Taps the header, so it toggles: a second call on the same foldout opens it again.
    void CloseFold(const char* name) {
        TapShown(Element(Get<FoldoutElement>(name).Widget()->Header()));
        shell.Step();
    }
    // Runs whole steps until the sum reaches the wanted time, so a remainder is rounded up to a
    // full step. The default 0.25 is exact in binary and adds up without drift: 2.5 s is 10 steps.
    void Frames(double seconds, double step = 0.25) {
        for (double passed = 0; passed < seconds; passed += step) shell.Step(step);
    }
    // The open dialog's title (0) and message (1).
    std::string DialogText(int label) {
        // No dialog gives a marker text and a missing label an empty one, so a failed comparison
        // tells the two cases apart.
        if (!shell.ui->Dialog()) return "(no dialog)";
        // The index follows the order in which findChildren returns the labels, so title and
        // message must remain the first two in the dialog.
        const auto labels = shell.ui->Dialog().Widget()->findChildren<QLabel*>();
        return label < labels.size() ? Label(labels[label]).Text() : std::string();
    }
    // A tap as the rider gives it: scrolled into view first.
    void TapShown(const Element& element) {
        Get<ScrollView>("me-scroll").Widget()->ensureWidgetVisible(element.Widget());
        Tap(element);
    }
    std::vector<Button> DialogButtons() {
        std::vector<Button> buttons;
        if (!shell.ui->Dialog()) return buttons;
        for (QPushButton* button : shell.ui->Dialog().Widget()->findChildren<QPushButton*>()) buttons.emplace_back(button);
        return buttons;
    }
    // Finds the first button with exactly this text. Throwing ends the test at the missing button,
    // with its name in the message, instead of tapping nothing.
    Button DialogButton(const std::string& text) {
        for (const Button& button : DialogButtons()) {
            if (button.Text() == text) return button;
        }
        throw std::runtime_error("no dialog button " + text);
    }
    // Declared before the cache path because members are initialised in this order: the Shell is
    // up before MusicDir is asked.
    Shell shell;
    // The folder above the music folder, where the tests place trail folders and the contents
    // file.
    const fs::path cache = CacheStorage::MusicDir().parent_path();
};

class UiMeGuest : public UiMe {
protected:
    UiMeGuest() : UiMe(false) {}
};

TEST(UiMeSizes, SizesAndCountsReadAsTheRiderExpects) {
    // The edge cases around one MiB: zero and exactly one MiB go through the normal format, while
    // 1 up to MiB - 1 bytes read "< 1 MB" rather than a rounded figure.
    const struct {
        std::int64_t bytes;
        std::string size;
    } sizes[] = {{0, DeviceStorage::Format(0)},
                 {1, "< 1 MB"},
                 {500000, "< 1 MB"},
                 {DeviceStorage::MiB - 1, "< 1 MB"},
                 {DeviceStorage::MiB, DeviceStorage::Format(DeviceStorage::MiB)}};
    for (const auto& c : sizes) EXPECT_EQ(MeTab::Size(c.bytes), c.size) << c.bytes;
    EXPECT_EQ(MeTab::Count(0, "video"), "");
    // The two escapes are the UTF-8 bytes of a middle dot. The space after them also ends the
    // escape, which would otherwise swallow a following hex digit.
    EXPECT_EQ(MeTab::Count(1, "video"), " \xC2\xB7 1 video");
    EXPECT_EQ(MeTab::Count(2, "video"), " \xC2\xB7 2 videos");
    EXPECT_EQ(MeTab::Count(3, "track"), " \xC2\xB7 3 tracks");
}

// The figures are measured when the tab shows and again every 3 s of the clock, not between.
TEST_F(UiMe, TheStorageLinesAreMeasuredOnShowAndEveryThreeSeconds) {
    // The fixture has already shown the tab, so it is left here; the tap below then counts as a
    // new show and measures the files just written.
    shell.ui->Main().SelectTab(0);
    WriteFile(cache / "alps" / "hd.mp4", 3 * DeviceStorage::MiB);
    WriteFile(cache / "alps" / "cover.jpg", 1000);
    WriteFile(CacheStorage::MusicDir() / "a.mp3", 500000);
    Tap(shell.ui->Main().Find<Button>("tab-me"));
    EXPECT_EQ(Text("storage-videos"), "3 MB \xC2\xB7 1 video");
    EXPECT_EQ(Text("storage-music"), "< 1 MB \xC2\xB7 1 track");
    EXPECT_EQ(Text("storage-other"), "< 1 MB");
    // The total is the sum of the three groups: 3 MiB of video, 500000 bytes of music and 1000
    // bytes of cover.
    EXPECT_EQ(Text("storage-total"), DeviceStorage::Format(3 * DeviceStorage::MiB + 501000));
    EXPECT_EQ(Text("storage-free"), DeviceStorage::Format(shell.stepped.System().defaultFreeBytes));

    WriteFile(cache / "coast" / "hd.mp4", 2 * DeviceStorage::MiB);
    shell.stepped.System().freeSpaceError = "no such volume";
    // Ten steps, still short of the 3 s interval, so the old figures must stand although the disk
    // has changed.
    Frames(2.5);
    EXPECT_EQ(Text("storage-videos"), "3 MB \xC2\xB7 1 video");
    // Three more steps bring the time to 3.25 s, past the interval: 3 MB + 2 MB in two videos, and
    // the failing free space query reads as "Unknown".
    Frames(0.75);
    EXPECT_EQ(Text("storage-videos"), "5 MB \xC2\xB7 2 videos");
    EXPECT_EQ(Text("storage-free"), "Unknown");
}

TEST_F(UiMe, ClosedFoldoutsSumUpTheirContent) {
    WriteFile(CacheStorage::MusicDir() / "a.mp3", 500000);
    // Leaving and returning makes the tab measure the music file, which was written after the
    // fixture had shown it.
    shell.ui->Main().SelectTab(0);
    shell.ui->Main().SelectTab(MeTabIndex);
    shell.Step();
    EXPECT_EQ(Get<FoldoutElement>("login-fold").Title(), "Login");
    EXPECT_EQ(Get<FoldoutElement>("storage-fold").Title(), "Storage");
    CloseFold("login-fold");
    CloseFold("storage-fold");
    EXPECT_EQ(Get<FoldoutElement>("login-fold").Title(), "Login \xC2\xB7 Ann");
    EXPECT_EQ(Get<FoldoutElement>("storage-fold").Title(), "Storage \xC2\xB7 < 1 MB used");
    CloseFold("storage-fold");  // open again
    EXPECT_EQ(Get<FoldoutElement>("storage-fold").Title(), "Storage");
}

TEST_F(UiMe, LoggedInShowsTheRiderAndLogsOutOnlyAfterTheDialog) {
    EXPECT_EQ(Text("server"), cadro::CadroPrefs::ServerHost());
    EXPECT_EQ(Text("user"), Shell::UserName);
    EXPECT_FALSE(Get("user").IsHidden());
    EXPECT_TRUE(Get("guest-name").IsHidden());
    EXPECT_TRUE(Get("guest-tag").IsHidden());
    Button button = Get<Button>("login-logout");
    EXPECT_EQ(button.Text(), "Log out");
    // Green is kept for the guest's "Log in" button.
    EXPECT_FALSE(button.HasClass("btn--green"));

    Tap(button);
    ASSERT_TRUE(shell.ui->Dialog());
    EXPECT_EQ(DialogText(0), "Log out?");
    EXPECT_EQ(DialogText(1), "You can keep riding as a guest, or log in again.");
    EXPECT_FALSE(DialogButton("Log out").HasClass("btn--red"));
    Tap(DialogButton("Keep"));
    EXPECT_TRUE(shell.Account().IsLoggedIn());

    // "Keep" changed nothing, so the same button must open the dialog a second time.
    Tap(button);
    Tap(DialogButton("Log out"));
    EXPECT_FALSE(shell.Account().IsLoggedIn());
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&shell.ui->Start()));
}

TEST_F(UiMeGuest, LogInGoesStraightToTheStartScreen) {
    Button button = Get<Button>("login-logout");
    EXPECT_EQ(button.Text(), "Log in");
    EXPECT_TRUE(button.HasClass("btn--green"));
    EXPECT_TRUE(Get("user").IsHidden());
    EXPECT_FALSE(Get("guest-name").IsHidden());
    EXPECT_FALSE(Get("guest-tag").IsHidden());
    Tap(button);
    EXPECT_FALSE(shell.ui->Dialog());
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&shell.ui->Start()));
}

// The field stores each change through the account and shows the name as the account keeps it:
// set from outside at once, typed once the edit ends (so that a space between words survives).
TEST_F(UiMeGuest, AGuestNameRoundTripsThroughTheAccount) {
    TextField field = Get<TextField>("guest-name");
    EXPECT_EQ(field.Text(), shell.Account().GuestName());

    // A name set by code is trimmed in the account and in the field at once.
    field.SetText("  Bob  ");
    EXPECT_EQ(shell.Account().GuestName(), "Bob");
    EXPECT_EQ(field.Text(), "Bob");
    // Only blanks leave nothing after trimming, so the name falls back to the device name.
    field.SetText("   ");
    EXPECT_EQ(shell.Account().GuestName(), shell.stepped.System().deviceName);
    EXPECT_EQ(field.Text(), shell.stepped.System().deviceName);

    Tap(field);
    // Selecting everything lets the typed text replace the device name instead of being added to
    // it.
    field.Widget()->selectAll();
    QTest::keyClicks(field.Widget(), " Ann Lee ");
    // While typing, the field keeps the raw text and the account already holds the trimmed name.
    // Trimming the field on each key would turn "Ann " back into "Ann", and the next key would
    // give "AnnL".
    EXPECT_EQ(field.Text(), " Ann Lee ");
    EXPECT_EQ(shell.Account().GuestName(), "Ann Lee");
    QTest::keyClick(field.Widget(), Qt::Key_Return);
    EXPECT_EQ(field.Text(), "Ann Lee");

    CloseFold("login-fold");
    EXPECT_EQ(Get<FoldoutElement>("login-fold").Title(), "Login \xC2\xB7 Ann Lee (Guest)");
    shell.ui->Main().SelectTab(0);
    shell.ui->Main().SelectTab(MeTabIndex);
    EXPECT_EQ(field.Text(), "Ann Lee");
}

TEST_F(UiMeGuest, TheClearCacheMessageWarnsOfTracksOnlyOnThisPhone) {
    const struct {
        int tracks;
        std::string ending;
    } cases[] = {{0, ""},
                 {1, "\n\n1 track is only on this phone and will be lost. To keep them, upload them first "
                     "(Audio > My Music)."},
                 {2, "\n\n2 tracks are only on this phone and will be lost. To keep them, upload them first "
                     "(Audio > My Music)."}};
    // The cases share one shell and its files pile up: the second writes t0, the third rewrites t0
    // and adds t1. They must therefore stay in rising order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tracks);
        for (int i = 0; i < c.tracks; ++i) WriteFile(CacheStorage::MusicDir() / ("t" + std::to_string(i) + ".mp3"), 10);
        // The tracks were written directly to disk, so the music list has to load them before the
        // dialog can count them.
        shell.App().Music()->Load();
        Frames(0.5);
        TapShown(Get<Button>("clear-cache"));
        ASSERT_TRUE(shell.ui->Dialog());
        EXPECT_EQ(DialogText(0), "Clear all cache?");
        EXPECT_EQ(DialogText(1), MeTab::ClearMessage + c.ending);
        EXPECT_TRUE(DialogButton("Clear").HasClass("btn--red"));
        Tap(DialogButton("Keep"));
        EXPECT_FALSE(shell.ui->Dialog());
    }
    // t1 comes from the last case; it is still there because each dialog was answered with "Keep".
    EXPECT_TRUE(fs::exists(CacheStorage::MusicDir() / "t1.mp3"));
    EXPECT_EQ(shell.Screen().Quits(), 0);
}

TEST_F(UiMe, ClearingTheCacheDeletesEverythingThenQuits) {
    WriteFile(cache / "alps" / "hd.mp4", 1000);
    WriteFile(cache / "contents-localhost.json", 10);
    WriteFile(CacheStorage::MusicDir() / "a.mp3", 10);
    WriteFile(CacheStorage::PickDir() / "b.mp3", 10);
    // The settings file and the ride below lie outside what clearing may touch and must survive
    // it.
    const fs::path settingsFile = shell.stepped.GetPaths().DataDir() / "kept.txt";
    WriteFile(settingsFile, 10);
    const fs::path ride = cadro::RideRecorder::DefaultFolder() / "2026-12-31 10-00-00.fit";
    WriteFile(ride, 10);
    TapShown(Get<Button>("clear-cache"));
    Tap(DialogButton("Clear"));
    // The test screen only counts the request to quit, so the disk can still be inspected
    // afterwards.
    EXPECT_EQ(shell.Screen().Quits(), 1);
    EXPECT_FALSE(fs::exists(cache / "alps"));
    EXPECT_FALSE(fs::exists(cache / "contents-localhost.json"));
    // is_empty fails on a missing path, so the music folder itself must remain, with nothing in
    // it.
    EXPECT_TRUE(fs::is_empty(CacheStorage::MusicDir()));
    EXPECT_FALSE(fs::exists(CacheStorage::PickDir() / "b.mp3"));
    EXPECT_TRUE(fs::exists(settingsFile));
    EXPECT_TRUE(fs::exists(ride)) << "rides are not cache";
    EXPECT_EQ(cadro::CacheStorage::Measure().Total(), 0);
}

// After clearing the cache the desktop app ends as when its window is closed: the window goes and
// the event loop returns 0, so that main tears the app down in order.
TEST(UiMeQuit, TheDesktopScreenClosesTheWindowAndEndsTheLoopWithZero) {
    cadro::testing::EnsureApplication();
    QWidget window;
    window.show();
    platform::desktop::DesktopScreen screen;
    screen.SetWindow(&window);
    // Queued rather than called directly: the timer fires only once exec runs the loop, and a quit
    // before that would not end it.
    QTimer::singleShot(0, [&] { screen.Quit(); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window.isVisible());
}

// Builds a trail entry with just an id, a name and one HD video name, enough to start a ride on
// it.
std::shared_ptr<const cadro::TrailEntry> RiddenTrail(const std::string& id, const std::string& name) {
    auto trail = std::make_shared<cadro::Trail>();
    trail->id = id;
    trail->name = name;
    trail->videos.emplace();
    trail->videos->V_HD = "hd.mp4";
    return cadro::TrailEntry::TryBuild(std::move(trail), "https://localhost/trails/",
                                       platform::Services::GetPaths().CacheDir());
}

// Two rides kept by the real recorder, shown newest first with their names as plain text; a tap
// offers the summary, the folder and a delete that asks first.
TEST_F(UiMe, TheRidesListShowsKeptRidesNewestFirstAndDeletesAfterAConfirmation) {
    EXPECT_FALSE(Get("rides-empty").IsHidden());
    // The order matters: "Coast" is ridden last and must be listed first. Its name carries markup
    // to show that tags appear as typed.
    for (const char* name : {"Alpine Pass", "<b>Coast</b> Road"}) {
        shell.ui->StartRide(RiddenTrail(name[0] == 'A' ? "alps" : "coast", name));
        shell.App().Session()->SetMode(cadro::RideMode::Play);  // plays without a trainer
        shell.Step();
        shell.stepped.Video().RaisePrepared({1920, 1080, 7200, {}});
        // 300 steps of a quarter second, about 1:15 of riding. The duration check below looks only
        // for "1:1", which leaves a few seconds of leeway.
        Frames(75);
        shell.ui->ShowMain();
        shell.Step();
        // Clears any dialog still open after leaving the ride, so that it cannot take the taps
        // that follow.
        shell.ui->CloseDialog();
    }
    // Both rides must be on disk before the tab is shown again and lists them.
    shell.App().Recorder()->WaitForWrites();
    shell.ui->Main().SelectTab(0);
    Tap(shell.ui->Main().Find<Button>("tab-me"));
    shell.Step();

    // Each ride's row is itself a button, so the number of buttons is the number of rides.
    const auto rows = Get("rides").Widget()->findChildren<QPushButton*>();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(Get("rides-empty").IsHidden());
    // Joins a row's labels with a bar after each, so a check can tell where a label ends. The
    // calls to rfind with position 0 below test for a prefix.
    const auto texts = [](QPushButton* row) {
        std::string all;
        for (QLabel* label : row->findChildren<QLabel*>()) all += Label(label).Text() + "|";
        return all;
    };
    EXPECT_EQ(texts(rows[0]).rfind("<b>Coast</b> Road|", 0), 0u) << texts(rows[0]);
    EXPECT_EQ(texts(rows[1]).rfind("Alpine Pass|", 0), 0u) << texts(rows[1]);
    EXPECT_NE(texts(rows[0]).find("1:1"), std::string::npos) << "the duration: " << texts(rows[0]);
    EXPECT_NE(texts(rows[0]).find(" W|"), std::string::npos) << "the average power: " << texts(rows[0]);
    CloseFold("rides-fold");
    EXPECT_EQ(Get<FoldoutElement>("rides-fold").Title(), "Rides \xC2\xB7 2");
    // Opens the foldout again, since the rows are tapped next.
    CloseFold("rides-fold");

    // Copied now, because the list no longer holds this ride once it is deleted.
    const fs::path newest = shell.App().Recorder()->Rides().front().path;
    TapShown(Button(rows[0]));
    ASSERT_TRUE(shell.ui->Dialog());
    EXPECT_EQ(DialogText(0), "<b>Coast</b> Road");
    for (QLabel* label : rows[0]->findChildren<QLabel*>() + shell.ui->Dialog().Widget()->findChildren<QLabel*>()) {
        // A QLabel guesses the format by default and would render the tags in the name as bold
        // text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << "a trail's name is no markup: " << Label(label).Text();
    }
    EXPECT_NE(DialogText(1).find("Saved as " + newest.string()), std::string::npos) << DialogText(1);
    std::vector<std::string> actions;
    for (const Button& button : DialogButtons()) actions.push_back(button.Text());
    EXPECT_EQ(actions, (std::vector<std::string>{"Show in folder", "Delete", "Cancel"}));
    EXPECT_TRUE(DialogButton("Delete").HasClass("btn--red"));
    Tap(DialogButton("Show in folder"));
    // The folder that holds the ride is shown, not the file itself.
    EXPECT_EQ(shell.stepped.Urls().shownFolders, std::vector<fs::path>{newest.parent_path()});
    EXPECT_TRUE(shell.stepped.Urls().opened.empty()) << "a folder is no web address";

    TapShown(Button(rows[0]));
    // This "Delete" only opens the question; the file goes after the second one.
    Tap(DialogButton("Delete"));
    EXPECT_EQ(DialogText(0), "Delete this ride?");
    Tap(DialogButton("Keep"));
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_EQ(Get("rides").Widget()->findChildren<QPushButton*>().size(), 2);

    TapShown(Button(rows[0]));
    Tap(DialogButton("Delete"));
    EXPECT_TRUE(DialogButton("Delete").HasClass("btn--red"));
    Tap(DialogButton("Delete"));
    // Removed rows may still be children until Qt really destroys them, and findChildren would
    // count them.
    cadro::testing::DeleteRemoved();
    EXPECT_FALSE(fs::exists(newest));
    // Queried afresh, as the old rows may point to destroyed widgets.
    const auto left = Get("rides").Widget()->findChildren<QPushButton*>();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(texts(left[0]).rfind("Alpine Pass|", 0), 0u);
}

}  // namespace
