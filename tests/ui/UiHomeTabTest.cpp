/*
 * Runs the app's home tab against a scripted web client and compares what the rider sees (grid
 * order, badges, buttons, dialogs, status row) with the state of the catalog. The fixture builds a
 * Shell for each test. List() scripts a catalog answer, refreshes as a rider would and lets the
 * layout settle. Cached(), Paused() and Downloading() then put single trails into a download state
 * through files, settings and held requests. Cards take up a changed state when a frame runs, so a
 * test steps frames between the change and its check. The last two groups cover a first show with
 * decoded pictures and long lists whose cards are made while scrolling.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <nlohmann/json.hpp>

#include "UiTestSupport.h"
#include "app/CadroPrefs.h"
#include "platform/Services.h"
#include "platform/desktop/QtImageDecoder.h"
#include "platform/testing/TestFiles.h"
#include "trails/TrailCatalog.h"
#include "trails/TrailEntry.h"
#include "ui/Card.h"
#include "ui/HomeTab.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"

namespace {

using namespace platform::ui;
using cadro::CadroPrefs;
using cadro::HomeTab;
using cadro::TrailCatalog;
using cadro::TrailEntry;
using cadro::testing::DeleteRemoved;
using cadro::testing::Shell;
using cadro::testing::Tap;
using platform::WebMethod;
using platform::testing::ScriptedAnswer;
using CacheState = TrailCatalog::VideoCacheState;

// Scripted answers, holds and failures are keyed by URL, so tests build the list's address here to
// make sure they name the same request.
std::string ListUrl(const std::string& host) { return "https://" + host + "/trails/contents.json"; }

// Without a name the trail is called after its id: Trail("a") is named "Trail a". It has one
// video, so the best one is never in doubt.
nlohmann::json Trail(const std::string& id, const std::string& name = "") {
    return {{"id", id}, {"name", name.empty() ? "Trail " + id : name}, {"videos", {{"V_HD", "ride.mp4"}}}};
}

// The host goes into url_base, so the same trail ids listed for two hosts lead to different video
// and cover addresses.
std::string Doc(const std::string& host, std::vector<nlohmann::json> trails) {
    return nlohmann::json{{"url_base", "https://" + host + "/trails/"}, {"trails", std::move(trails)}}.dump();
}

// Lets Qt lay out what changed.
void Settle() {
    // Handling one layout request can post another, for a parent or for a child that got a new
    // size, so a single pass may stop half way. Three rounds let nested layouts finish.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// The real app on the home tab, its first fetch failed; List() gives the catalog a list the way a
// rider's refresh does.
class UiHomeTab : public ::testing::Test {
protected:
    void SetUp() override {
        window()->resize(412, 860);
        // The app starts a fetch of its own. It has to be over before a test scripts its answers,
        // or it could take the one meant for the test's own refresh.
        ASSERT_TRUE(shell.StepUntil([&] { return !catalog().Fetching(); }));
    }

    // The cast is unchecked: it relies on the tab asked for being the home tab.
    HomeTab& home() { return static_cast<HomeTab&>(shell.ui->Main().Tab(cadro::MainScreen::HomeTab)); }
    TrailCatalog& catalog() { return *shell.App().Trails(); }
    platform::testing::ScriptedWebClient& web() { return shell.stepped.Web(); }
    QWidget* window() { return shell.ui->Root().Widget()->window(); }
    // The first server is the one the app starts on.
    // AServerSwitchRanksTheNewServersListAndScrollsToTheTop moves to the second.
    static const std::string& Host() { return CadroPrefs::ServerHosts()[0]; }

    void Frames(int count = 1) {
        for (int i = 0; i < count; ++i) shell.Step();
    }
    // The rider refreshes and the list arrives.
    void List(const std::vector<nlohmann::json>& trails, const std::string& host = Host()) {
        // A URL's answers are used in turn: this list is the one.
        web().ClearAnswers();
        web().Respond(ListUrl(host), 200, Doc(host, trails));
        home().Refresh();
        Frames(3);
        // A fatal assertion in a helper leaves only the helper. If the fetch is still running,
        // List() returns here without settling and the calling test goes on.
        ASSERT_FALSE(catalog().Fetching());
        Settle();
    }
    // The shared pointer keeps an entry alive after a newer list has replaced it, so a test can
    // compare old and new. An unknown id records a failure and gives null, which callers use
    // without a check, so ask only for listed ids.
    std::shared_ptr<TrailEntry> Entry(const std::string& id) {
        for (const auto& entry : catalog().Trails()) {
            if (entry->Id() == id) return entry;
        }
        ADD_FAILURE() << "no trail " << id;
        return nullptr;
    }
    // Returns a reference, so a miss cannot be reported as null; it throws instead, which gtest
    // turns into a failure of the test. Tests look a card up again after a new list instead of
    // keeping the reference.
    const HomeTab::Card& CardOf(const std::string& id) {
        for (const auto& card : home().Cards()) {
            if (card.Trail->Id() == id) return card;
        }
        throw std::runtime_error("no card " + id);
    }
    // The trail ids as the grid shows them, row by row.
    std::vector<std::string> Grid() {
        // Reads the Qt layout itself and not Order(), so a card that is ordered correctly but
        // placed in the wrong cell is noticed.
        auto* layout = static_cast<QGridLayout*>(home().Find<Element>("trail-grid").Widget()->layout());
        std::vector<std::string> ids;
        for (int row = 0; row < layout->rowCount(); ++row) {
            for (int column = 0; column < layout->columnCount(); ++column) {
                QLayoutItem* item = layout->itemAtPosition(row, column);
                // The last row may be only partly filled, and QGridLayout goes on counting rows it
                // once had after a longer list. Both give cells without an item.
                if (!item) continue;
                for (const auto& card : home().Cards()) {
                    // Cards are matched by their widget. An item that belongs to no card adds no
                    // id.
                    if (card.Cell.Widget() == item->widget()) ids.push_back(card.Trail->Id());
                }
            }
        }
        return ids;
    }

    // Only the file is written and the catalog is not told: a trail counts as downloaded because
    // its file exists. The contents don't matter.
    void Cached(const std::string& id) { platform::testing::WriteFile(Entry(id)->CachePath(), "video"); }
    // A paused download is a partial file plus the full size in the settings. The percentage comes
    // from the two: 999 bytes of 1000 show as 99%.
    void Paused(const std::string& id, std::size_t have, std::size_t size) {
        platform::testing::WriteFile(Entry(id)->PartialPath(), std::string(have, 'v'));
        shell.stepped.Settings().SetString(Entry(id)->VideoSizeKey(), std::to_string(size));
    }
    // The trail's download runs, `have` of `size` bytes in; size 0: the server gives no length.
    void Downloading(const std::string& id, std::size_t have, std::size_t size) {
        const auto entry = Entry(id);
        const std::string url = entry->BestUrl();
        // The size check is a HEAD request to the same URL as the video. Its length is 1000
        // whatever `size` is, so the check passes even when the download itself is to have no
        // length.
        web().Answer(WebMethod::Head, url, {.status = 200, .headers = {{"Content-Length", "1000"}}});
        // The body has to reach the point where it is held. With `size` 0 and `have` 100 it is 100
        // bytes long, not empty.
        ScriptedAnswer body{.status = 200, .body = std::string(std::max<std::size_t>(size, have), 'v')};
        if (size > 0) body.headers = {{"Content-Length", std::to_string(size)}};
        web().Answer(WebMethod::Get, url, body);
        // The size check answers, the video's request then stays open.
        web().Hold(url, have);
        catalog().Download(entry, nullptr);
        Frames();
        // HEAD and GET share the URL, so one hold catches both. Releasing lets the size check's
        // answer through, and the new hold is in place before another frame runs, so the GET stops
        // after `have` bytes. With a frame between the two calls the download could run to its
        // end.
        web().Release(url);
        web().Hold(url, have);
        ASSERT_TRUE(shell.StepUntil([&] { return catalog().CacheState(*entry) == CacheState::Downloading; }));
        // The size check answered with 1000, so the stored size is set to 0 to leave the card no
        // total to work a percentage from.
        if (size == 0) shell.stepped.Settings().SetString(entry->VideoSizeKey(), "0");
        Frames(2);
    }

    std::string DialogTitle() { return DialogText("dialog-title"); }
    std::string DialogMessage() { return DialogText("dialog-message"); }
    std::string DialogText(const char* className) {
        // "(none)" means no dialog is open, while an empty string means the open dialog has no
        // label of that class. A failed comparison so tells the two apart.
        if (!shell.ui->Dialog()) return "(none)";
        for (QLabel* label : shell.ui->Dialog().Widget()->findChildren<QLabel*>()) {
            if (Label(label).HasClass(className)) return Label(label).Text();
        }
        return "";
    }
    // The open dialog's buttons, in order, with their red flag.
    std::vector<std::pair<std::string, bool>> DialogButtons() {
        std::vector<std::pair<std::string, bool>> buttons;
        if (!shell.ui->Dialog()) return buttons;
        for (QPushButton* button : shell.ui->Dialog().Widget()->findChildren<QPushButton*>()) {
            buttons.emplace_back(Button(button).Text(), Button(button).HasClass("btn--red"));
        }
        return buttons;
    }
    // Needs an open dialog, unlike the readers above. It returns right after the tap and its
    // frame, because the tap may close the dialog and the remaining button pointers must not be
    // touched then.
    void TapDialogButton(const std::string& text) {
        for (QPushButton* button : shell.ui->Dialog().Widget()->findChildren<QPushButton*>()) {
            if (Button(button).Text() == text) {
                Tap(Button(button));
                Frames();
                return;
            }
        }
        ADD_FAILURE() << "no dialog button " << text;
    }

    // With true the app opens on the main screen; a Shell made without it, as in
    // UiHomeTabFirstShow, opens on the start screen.
    Shell shell{true};
};

// The states are set up out of order on purpose. "c" and "f" are downloaded, "d" is downloading,
// "b" and "g" are paused, "a" and "e" have nothing, which gives c f d b g a e, with catalog order
// kept inside each group.
TEST_F(UiHomeTab, ARefreshRanksDownloadedThenDownloadingThenPausedThenTheRestInCatalogOrderAmongEquals) {
    List({Trail("a"), Trail("b"), Trail("c"), Trail("d"), Trail("e"), Trail("f"), Trail("g")});
    EXPECT_EQ(Grid(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
    EXPECT_FALSE(home().SortNext());

    Paused("b", 10, 1000);
    Cached("c");
    Downloading("d", 100, 1000);
    Cached("f");
    Paused("g", 10, 1000);
    // The list is the same as before. It is sent again because a change of state alone does not
    // move cards; the rider's refresh does.
    List({Trail("a"), Trail("b"), Trail("c"), Trail("d"), Trail("e"), Trail("f"), Trail("g")});
    const std::vector<std::string> ranked{"c", "f", "d", "b", "g", "a", "e"};
    EXPECT_EQ(Grid(), ranked);
    EXPECT_EQ(home().Order(), ranked);
    // The request to rank is used up by the rebuild that ranked, so later rebuilds keep this
    // order.
    EXPECT_FALSE(home().SortNext());
}

// "new" comes first in the catalog and "c" is downloaded, so ranking would give c, new, a, b.
// Until the rider refreshes, the grid stays a, b, c with "new" added at the end.
TEST_F(UiHomeTab, RebuildsTheRiderDidNotAskForKeepTheOrderAndAddNewTrailsAtTheEnd) {
    List({Trail("a"), Trail("b"), Trail("c")});
    Cached("c");
    // A fetch the rider did not start: a new trail in front, "c" now downloaded.
    web().ClearAnswers();
    web().Respond(ListUrl(Host()), 200, Doc(Host(), {Trail("new"), Trail("a"), Trail("b"), Trail("c")}));
    // Calls the catalog directly. Going through home().Refresh() would ask for a ranking, which is
    // what this part must avoid.
    catalog().Refresh();
    Frames(3);
    EXPECT_EQ(Grid(), (std::vector<std::string>{"a", "b", "c", "new"}));

    // The rider's refresh while the list is on its way: the rebuilds during the fetch keep the
    // order, the one at its end ranks.
    web().Hold(ListUrl(Host()));
    // No new answer is scripted: the list given above serves this fetch too.
    home().Refresh();
    Frames(2);
    ASSERT_TRUE(catalog().Fetching());
    // An extra rebuild in the middle of the fetch must not use up the pending ranking, so
    // SortNext() is still true after it.
    home().Rebuild();
    EXPECT_EQ(Grid(), (std::vector<std::string>{"a", "b", "c", "new"}));
    EXPECT_TRUE(home().SortNext());
    EXPECT_EQ(home().Find<Label>("status").Text(), "Refreshing...");
    web().Release(ListUrl(Host()));
    Frames(2);
    ASSERT_FALSE(catalog().Fetching());
    EXPECT_EQ(Grid(), (std::vector<std::string>{"c", "new", "a", "b"}));
    EXPECT_FALSE(home().Find<Element>("status-row").ShownInHierarchy());
}

TEST_F(UiHomeTab, ANewListsCardsShowItsEntriesAndTapsReachThem) {
    List({Trail("a", "Alpe"), Trail("b", "Brenner"), Trail("c", "Como")});
    // Holding the old entry keeps its memory in use, so the new entry cannot get the same address
    // and the pointer comparison below really shows that the entry was replaced.
    const auto oldA = Entry("a");
    nlohmann::json renamed = Trail("a", "Alpe d'Huez");
    // The location fills the card's Meta line. "c" has none, so its line is hidden.
    renamed["location"] = "Isère";
    List({renamed, Trail("c", "Como")});
    DeleteRemoved();
    EXPECT_EQ(Grid(), (std::vector<std::string>{"a", "c"}));
    ASSERT_NE(Entry("a"), oldA);
    EXPECT_EQ(CardOf("a").Trail, Entry("a"));
    EXPECT_EQ(CardOf("a").Name.Text(), "Alpe d'Huez");
    EXPECT_EQ(CardOf("a").Meta.Text(), "Isère");
    EXPECT_FALSE(CardOf("a").Meta.IsHidden());
    EXPECT_TRUE(CardOf("c").Meta.IsHidden());
    EXPECT_EQ(home().Find<Element>("trail-grid").Children().size(), 2u);
    // The card was there before the new list came. Its tap has to reach the new entry, which the
    // new name in the dialog shows.
    Tap(CardOf("a").Button);
    EXPECT_EQ(DialogMessage(),
              "Trails play from this phone. Download Alpe d'Huez (" + Entry("a")->BestLabel + ") first, then tap it to ride.");
}

// An empty list has nothing to rank, so the ranking stays pending and goes to the next list with
// trails, even though the rider did not ask for that one.
TEST_F(UiHomeTab, AnEmptyListLeavesTheGridEmptyAndTheNextListIsRanked) {
    List({Trail("a"), Trail("b")});
    Cached("b");
    List({});
    EXPECT_TRUE(Grid().empty());
    EXPECT_TRUE(home().SortNext());
    // Not asked for, but the first list since the empty one ranks.
    web().ClearAnswers();
    web().Respond(ListUrl(Host()), 200, Doc(Host(), {Trail("a"), Trail("b")}));
    catalog().Refresh();
    Frames(3);
    EXPECT_EQ(Grid(), (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(home().SortNext());
}

TEST_F(UiHomeTab, AServerSwitchRanksTheNewServersListAndScrollsToTheTop) {
    // A low window, so that six cards are taller than the view and there is something to scroll.
    window()->resize(412, 400);
    List({Trail("a"), Trail("b"), Trail("c"), Trail("d"), Trail("e"), Trail("f")});
    const ScrollView scroll = home().Find<ScrollView>("scroll");
    scroll.SetVerticalOffset(200);
    // The offset is limited by the height of the content. Without this check, a list too short to
    // scroll would already be at 0 and the last expectation would prove nothing.
    ASSERT_GT(scroll.VerticalOffset(), 100);
    // The file is written at the path the first server's entry gives, yet "f" ranks first in the
    // second server's list: a downloaded video counts for the trail on either server.
    Cached("f");
    const std::string other = CadroPrefs::ServerHosts()[1];
    web().Respond(ListUrl(other), 200, Doc(other, {Trail("a"), Trail("b"), Trail("c"), Trail("d"), Trail("e"), Trail("f")}));
    // Nothing else asks for a refresh: setting the host is enough for the catalog to fetch the new
    // list within the next frames.
    CadroPrefs::SetServerHost(other);
    Frames(3);
    Settle();
    Frames();
    EXPECT_EQ(Grid(), (std::vector<std::string>{"f", "a", "b", "c", "d", "e"}));
    EXPECT_EQ(scroll.VerticalOffset(), 0);
    CadroPrefs::SetServerHost(Host());
}

TEST_F(UiHomeTab, EachDownloadStateShowsItsBadgeAndButton) {
    List({Trail("none"), Trail("checking"), Trail("queued"), Trail("loading"), Trail("paused"), Trail("done"),
          Trail("blind")});
    Cached("done");
    Paused("paused", 999, 1000);  // 99.9% shows as 99%
    // This download has to start first. It is held open at 250 of 1000 bytes, which keeps "queued"
    // waiting behind it once that trail's size check has passed.
    Downloading("loading", 250, 1000);
    web().Answer(WebMethod::Head, Entry("queued")->BestUrl(), {.status = 200, .headers = {{"Content-Length", "1000"}}});
    catalog().Download(Entry("queued"), nullptr);
    // Held from the start, so the size check gets no answer and the trail stays in the checking
    // state.
    web().Hold(Entry("checking")->BestUrl());
    catalog().Download(Entry("checking"), nullptr);
    Frames(3);
    const struct {
        const char* id;
        const char* badge;  // null: hidden
        const char* button;
        bool enabled;
        bool done;
    } cases[] = {
        {"none", nullptr, "Download", true, false},
        {"checking", "Checking space...", "Download", false, false},
        {"queued", "Queued 0%", "Cancel", true, false},
        {"loading", "Downloading 25%", "Cancel", true, false},
        {"paused", "Paused 99%", "Download", true, false},
        {"done", "Downloaded", "Purge", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto& card = CardOf(c.id);
        EXPECT_EQ(card.Status.IsHidden(), c.badge == nullptr);
        // A null badge stands for a hidden one and cannot be compared with a string, so the text
        // is checked only where there is one.
        if (c.badge) {
            EXPECT_EQ(card.Status.Text(), c.badge);
        }
        EXPECT_EQ(card.Cache.Text(), c.button);
        EXPECT_EQ(card.Cache.Enabled(), c.enabled);
        EXPECT_EQ(card.Status.HasClass("trail-status--done"), c.done);
        EXPECT_EQ(card.Cache.HasClass("cache-btn--danger"), c.done);
        EXPECT_EQ(card.Label.Text(), card.Trail->BestLabel);
    }
    // Purged elsewhere: the next frame shows it.
    std::filesystem::remove(Entry("done")->CachePath());
    Frames();
    EXPECT_TRUE(CardOf("done").Status.IsHidden());
    EXPECT_EQ(CardOf("done").Cache.Text(), "Download");
    EXPECT_FALSE(CardOf("done").Cache.HasClass("cache-btn--danger"));
}

TEST_F(UiHomeTab, ADownloadWithoutASizeShowsNoPercentAndItsMessageEndsAfterFinishes) {
    List({Trail("a", "Alpe")});
    // Size 0 leaves out the Content-Length of the video's answer, so neither the badge nor the
    // dialog can give a percentage.
    Downloading("a", 100, 0);
    EXPECT_EQ(CardOf("a").Status.Text(), "Downloading");
    Tap(CardOf("a").Button);
    EXPECT_EQ(DialogTitle(), "Still downloading");
    EXPECT_EQ(DialogMessage(), "Alpe (" + Entry("a")->BestLabel + ") can be ridden once its download finishes.");
    EXPECT_EQ(DialogButtons(), (std::vector<std::pair<std::string, bool>>{{"OK", false}}));
}

TEST_F(UiHomeTab, TappingATrailNotOnThePhoneOffersItsDownloadAndAPausedOneIsDownloadedAgain) {
    List({Trail("a", "Alpe"), Trail("b", "Brenner")});
    const std::string label = Entry("a")->BestLabel;
    Paused("a", 10, 1000);
    Frames();
    // Taps the name this time; "b" below is tapped on its picture button. Both lead to the same
    // offer.
    Tap(CardOf("a").Name);
    EXPECT_EQ(DialogTitle(), "Download it first");
    EXPECT_EQ(DialogMessage(), "Trails play from this phone. Download Alpe (" + label + ") first, then tap it to ride.");
    EXPECT_EQ(DialogButtons(), (std::vector<std::pair<std::string, bool>>{{"Not now", false}, {"Download", false}}));
    // Held before the dialog's button is tapped, so the trail is still checking when its state is
    // read.
    web().Hold(Entry("a")->BestUrl());
    TapDialogButton("Download");
    EXPECT_EQ(catalog().CacheState(*Entry("a")), CacheState::Checking);
    EXPECT_FALSE(shell.ui->Dialog());

    // Offline: the size check fails and says so.
    web().FailConnection(Entry("b")->BestUrl());
    Tap(CardOf("b").Button);
    TapDialogButton("Download");
    Frames(2);
    EXPECT_EQ(DialogTitle(), "Can't download");
    EXPECT_EQ(DialogMessage(), "Couldn't reach the server to check the video's size. Try again when online.");
    EXPECT_EQ(DialogButtons(), (std::vector<std::pair<std::string, bool>>{{"OK", false}}));
}

TEST_F(UiHomeTab, ADownloadedTrailRidesAndItsButtonPurgesAfterAsking) {
    List({Trail("a", "Alpe")});
    Cached("a");
    Frames();
    // A card has two targets: Cache manages the file, here by offering to purge it, while Button
    // rides the trail.
    Tap(CardOf("a").Cache);
    EXPECT_EQ(DialogTitle(), "Purge the video?");
    EXPECT_EQ(DialogMessage(), "Alpe (" + Entry("a")->BestLabel +
                                   ") is deleted from this phone. Rides stream it until it's downloaded again.");
    EXPECT_EQ(DialogButtons(), (std::vector<std::pair<std::string, bool>>{{"Keep", false}, {"Purge", true}}));
    TapDialogButton("Keep");
    EXPECT_TRUE(Entry("a")->IsCached());

    Tap(CardOf("a").Button);
    // Ride() is a more derived type than the page Current() gives. The upcast makes both sides the
    // same pointer type, so the comparison is between the same base.
    EXPECT_EQ(shell.ui->Current(), static_cast<cadro::UiPage*>(&shell.ui->Ride()));
    // The ride screen has taken over, so the main screen has to be back before the card can be
    // tapped again.
    shell.ui->ShowMain();
    Frames();

    Tap(CardOf("a").Cache);
    TapDialogButton("Purge");
    EXPECT_FALSE(Entry("a")->IsCached());
    EXPECT_EQ(CardOf("a").Cache.Text(), "Download");
}

TEST_F(UiHomeTab, TheButtonOfARunningDownloadCancelsItAfterAsking) {
    List({Trail("a", "Alpe")});
    Downloading("a", 100, 1000);
    EXPECT_EQ(CardOf("a").Status.Text(), "Downloading 10%");
    Tap(CardOf("a").Button);
    EXPECT_EQ(DialogMessage(), "Alpe (" + Entry("a")->BestLabel + ") can be ridden once its download finishes: 10% so far.");
    TapDialogButton("OK");

    Tap(CardOf("a").Cache);
    EXPECT_EQ(DialogTitle(), "Cancel the download?");
    EXPECT_EQ(DialogMessage(), "Alpe: what's downloaded so far is deleted.");
    EXPECT_EQ(DialogButtons(), (std::vector<std::pair<std::string, bool>>{{"Keep", false}, {"Cancel download", true}}));
    TapDialogButton("Cancel download");
    Frames(3);
    // NotCached and not Paused: the partial file is gone. Had it been left behind, the trail would
    // count as paused.
    EXPECT_EQ(catalog().CacheState(*Entry("a")), CacheState::NotCached);
}

TEST_F(UiHomeTab, AResumeThatDoesNotFitSaysWhy) {
    List({Trail("a", "Alpe")});
    const auto entry = Entry("a");
    // Only the partial file is written, without a stored size as in Paused(), so the total has to
    // come from the size check below.
    platform::testing::WriteFile(entry->PartialPath(), "part");
    // The largest video there may be, 1 TiB: more than the test's disk has free.
    web().Answer(WebMethod::Head, entry->BestUrl(),
                 {.status = 200, .headers = {{"Content-Length", std::to_string(1LL << 40)}}});
    // The next list resumes it.
    home().Refresh();
    // Several steps follow one another here: the list arrives, the partial file is found, its size
    // is checked and the dialog opens.
    Frames(5);
    EXPECT_EQ(DialogTitle(), "Can't continue the download");
    // Compared only up to "needs ", so the test does not depend on how the rest of the message is
    // worded.
    EXPECT_TRUE(DialogMessage().starts_with("Alpe (" + entry->BestLabel + ") needs ")) << DialogMessage();
    EXPECT_EQ(DialogButtons(), (std::vector<std::pair<std::string, bool>>{{"OK", false}}));
}

TEST_F(UiHomeTab, TheStatusRowAndRetryFollowTheCatalog) {
    // These three are handles to the widgets, not copies of their state, so one lookup serves the
    // whole test and each read gives the current text and visibility.
    const Element row = home().Find<Element>("status-row");
    const Label status = home().Find<Label>("status");
    const Button retry = home().Find<Button>("retry");
    // The first fetch failed with nothing saved.
    EXPECT_EQ(status.Text(), "Couldn't load the trails from " + Host() + ". Check the connection.");
    EXPECT_FALSE(row.IsHidden());
    EXPECT_FALSE(retry.IsHidden());

    // Keeps the list on its way, so the loading state lasts long enough to be read.
    web().Hold(ListUrl(Host()));
    web().Respond(ListUrl(Host()), 200, Doc(Host(), {Trail("a")}));
    Tap(retry);
    Frames();
    // With no trails to show yet the row says "Loading trails..."; a refresh over an existing list
    // says "Refreshing..." instead.
    EXPECT_EQ(status.Text(), "Loading trails...");
    EXPECT_TRUE(retry.IsHidden());
    web().Release(ListUrl(Host()));
    Frames(2);
    EXPECT_TRUE(row.IsHidden());
    EXPECT_EQ(status.Text(), "");

    web().ClearAnswers();
    web().FailConnection(ListUrl(Host()));
    Tap(retry);  // hidden: nothing
    home().Refresh();
    Frames(2);
    // The same failure as at the start, but now there is a list to fall back on, so the text
    // speaks of saved trails and the grid keeps its card.
    EXPECT_EQ(status.Text(), "Offline: showing the saved trails from " + Host() + ".");
    EXPECT_FALSE(retry.IsHidden());
    EXPECT_EQ(Grid(), (std::vector<std::string>{"a"}));
}

TEST_F(UiHomeTab, TapsRightAfterAPullDoNothing) {
    List({Trail("a", "Alpe")});
    const auto& card = CardOf("a");
    const QPointF at = card.Button.WorldRect().center();
    shell.input.Press(at);
    Frames();
    shell.input.MoveTo(at + QPointF(0, 40));  // a pull of 20: no refresh, but taps blocked
    Frames();
    shell.input.Release();
    Frames();
    ASSERT_TRUE(home().TapsBlocked());
    Tap(card.Button);
    Tap(card.Cache);
    EXPECT_FALSE(shell.ui->Dialog());
    EXPECT_EQ(catalog().CacheState(*Entry("a")), CacheState::NotCached);
    // A step of 0.31 is longer than the block lasts, so the same tap now opens the dialog.
    shell.Step(0.31);
    Tap(card.Button);
    EXPECT_EQ(DialogTitle(), "Download it first");
}

TEST_F(UiHomeTab, CoversKeepNineSixteenthsOfTheirWidth) {
    List({Trail("a")});
    // Heights are width * 9 / 16, rounded: 321 gives 180.56 and so 181, 100 gives 56.25 and so 56.
    // An exact half goes to the even number: 200 gives 112.5 and so 112, 184 gives 103.5 and so
    // 104.
    const struct {
        int cover;
        int height;
        bool laidOut;  // the window can be that narrow
    } cases[] = {{320, 180, true}, {200, 112, true}, {321, 181, true}, {184, 104, false}, {100, 56, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cover);
        EXPECT_EQ(HomeTab::Card::CoverHeight(c.cover), c.height);
        if (!c.laidOut) continue;
        // One column: the cover spans the page less its padding.
        window()->resize(c.cover + 32, 700);
        Settle();
        QWidget* cover = CardOf("a").Cover.Widget();
        // Fatal, because the height below is only comparable if the window really gave the cover
        // this width.
        ASSERT_EQ(cover->width(), c.cover);
        EXPECT_EQ(cover->height(), c.height);
        EXPECT_EQ(CardOf("a").Button.Widget()->height(), c.height);
    }
}

TEST_F(UiHomeTab, TheGridFitsColumnsToItsWidth) {
    // The widths sit at the limits. 352 is two columns of 170 and a gap of 12, and 351 falls one
    // short. 744 is three columns of 240 and two gaps. Four columns of 240 with three gaps take
    // 996, so 1000 holds them. A width of 0 still gives one column.
    const struct {
        int width, columns;
    } cases[] = {{0, 1}, {300, 1}, {351, 1}, {352, 2}, {503, 2}, {744, 3}, {1000, 4}};
    for (const auto& c : cases) EXPECT_EQ(HomeTab::ColumnsFor(c.width, 240, 170, 12), c.columns) << c.width;

    List({Trail("a"), Trail("b"), Trail("c")});
    window()->resize(412, 800);
    Settle();
    EXPECT_EQ(home().Columns(), 2);
    const QRect a = CardOf("a").Cell.Widget()->geometry();
    const QRect b = CardOf("b").Cell.Widget()->geometry();
    const QRect c = CardOf("c").Cell.Widget()->geometry();
    EXPECT_EQ(a.top(), b.top());
    EXPECT_EQ(a.width(), b.width());
    // QRect::right() is the last pixel inside the rectangle, left + width - 1, so the gap between
    // two cards needs the extra 1 taken off.
    EXPECT_GE(b.left() - a.right() - 1, 12);
    EXPECT_EQ(c.left(), a.left());
    EXPECT_GT(c.top(), a.bottom());
    window()->resize(800, 800);
    Settle();
    EXPECT_EQ(home().Columns(), 3);
    // "c" started the second row at two columns; with three it has moved up beside the others.
    EXPECT_EQ(CardOf("c").Cell.Widget()->geometry().top(), CardOf("a").Cell.Widget()->geometry().top());
}

TEST_F(UiHomeTab, OnANarrowCardTheDownloadStateTakesTheLabelsPlace) {
    List({Trail("a"), Trail("b")});
    Downloading("a", 420, 1000);
    Settle();
    const auto& card = CardOf("a");
    // True when the badge lies inside its parent on both sides and is at least as wide as its size
    // hint, so its text is not cut. It reads the geometry at each call, so it can be asked again
    // after the resize.
    const auto fits = [&] {
        return card.Status.Widget()->geometry().left() >= 0 &&
               card.Status.Widget()->geometry().right() < card.Status.Widget()->parentWidget()->width() &&
               card.Status.Widget()->width() >= card.Status.Widget()->sizeHint().width();
    };
    // "a" shows a download state and gives up its label for it. "b" has no state to show and keeps
    // its label at the same width.
    EXPECT_TRUE(card.Label.IsHidden());
    EXPECT_TRUE(fits());
    EXPECT_FALSE(CardOf("b").Label.IsHidden());
    window()->resize(900, 700);
    Settle();
    EXPECT_FALSE(card.Label.IsHidden());
    EXPECT_TRUE(fits());
}

TEST_F(UiHomeTab, ALongNameEndsInAnEllipsisWithinTheCard) {
    const std::string name(200, 'W');
    List({Trail("a", name), Trail("b")});
    const Label label = CardOf("a").Name;
    // Text() gives back the whole name, while the Qt label's own text is the shortened one ending
    // in U+2026. Code that needs the name must not read it from the widget.
    EXPECT_EQ(label.Text(), name);
    EXPECT_TRUE(label.Widget()->text().endsWith(QChar(0x2026)));
    EXPECT_LE(label.Widget()->geometry().right(), CardOf("a").Cell.Widget()->width());
}

}  // namespace

namespace {

// Cards made, with their pictures, before the main screen was ever shown: its first show styles
// them all at once.
TEST(UiHomeTabFirstShow, CardsMadeBeforeTheMainScreenIsShownShowTheirCoversAtNineSixteenths) {
    Shell shell;  // the start screen
    shell.ui->Root().Widget()->window()->resize(450, 800);
    auto& catalog = *shell.App().Trails();
    ASSERT_TRUE(shell.StepUntil([&] { return !catalog.Fetching(); }));
    // Real pictures, as the app decodes them.
    platform::desktop::QtImageDecoder decoder;
    platform::ServiceSet withPictures = platform::Services::Current();
    withPictures.images = &decoder;
    // Declared after the decoder and therefore destroyed before it, so the service set in use
    // never points at a decoder that is gone.
    const platform::ScopedServices pictures(withPictures);
    // The picture is 16:9 like the cover and has a single colour, so one pixel is enough to tell
    // whether it is drawn at a given place.
    QImage picture(320, 180, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const std::string host = CadroPrefs::ServerHosts()[0];
    shell.stepped.Web().ClearAnswers();
    std::vector<nlohmann::json> trails;
    for (const char* id : {"a", "b", "c"}) {
        nlohmann::json trail = Trail(id);
        trail["cover"] = "cover.png";
        trails.push_back(trail);
        shell.stepped.Web().Respond("https://" + host + "/trails/" + id + "/cover.png", 200, png.toStdString());
    }
    shell.stepped.Web().Respond(ListUrl(host), 200, Doc(host, trails));
    catalog.Refresh();
    // More frames than a plain list needs: the covers can be requested only once the list has
    // arrived, and then have to be decoded.
    for (int i = 0; i < 6; ++i) shell.Step();
    Settle();
    // The size is tested first, so the first trail is not read from an empty list. A cover has to
    // be there before ShowMain(), or the case this test is about would not arise.
    ASSERT_TRUE(catalog.Trails().size() == 3 && catalog.Trails()[0]->Cover);
    shell.ui->ShowMain();
    for (int i = 0; i < 3; ++i) shell.Step();
    Settle();
    // One more frame after the layout has settled, for work that a frame does with the final
    // sizes.
    shell.Step();
    const auto& home = static_cast<HomeTab&>(shell.ui->Main().Tab(cadro::MainScreen::HomeTab));
    ASSERT_EQ(home.Cards().size(), 3u);
    for (const auto& card : home.Cards()) {
        QWidget* cover = card.Cover.Widget();
        // Makes sure the cover has been laid out; a tiny default width would make the ratio below
        // meaningless.
        ASSERT_GT(cover->width(), 100);
        EXPECT_EQ(cover->height(), HomeTab::Card::CoverHeight(cover->width())) << cover->width();
        EXPECT_EQ(card.Button.Widget()->height(), cover->height());
        // The picture is drawn behind the badges, at the cover's size; the placeholder look is gone.
        const auto* layer = cover->findChild<QWidget*>("cadro-cover", Qt::FindDirectChildrenOnly);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->size(), cover->size());
        EXPECT_FALSE(card.Cover.HasClass("trail-cover--empty"));
        const QImage drawn = cover->grab().toImage();
        // Probes the middle, 4 pixels above the lower edge: a picture layer that is too short
        // would leave the background showing there.
        EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() - 4), QColor(Qt::darkGreen));
        // The corners are the page's, not the picture's.
        EXPECT_NE(drawn.pixelColor(0, 0), QColor(Qt::darkGreen));
    }
}

}  // namespace

namespace {

// Only the cards in view are made at first: the rest are made as they scroll in, in their places
// in the grid, showing their own trails and taking taps, while the grid keeps the height of the
// whole list. A new list or another width meanwhile places each card where it belongs.
class UiHomeTabLong : public UiHomeTab {
protected:
    static std::vector<nlohmann::json> Trails(const std::string& prefix, int count) {
        std::vector<nlohmann::json> trails;
        for (int i = 0; i < count; ++i) {
            // The name has to be "Trail " and the id, because CheckPlaces() compares the card's
            // name with exactly that.
            trails.push_back(Trail(prefix + std::to_string(i), "Trail " + prefix + std::to_string(i)));
        }
        return trails;
    }
    QScrollBar* Bar() { return home().Find<ScrollView>("scroll").Widget()->verticalScrollBar(); }
    void ScrollTo(int value) {
        Bar()->setValue(value);
        // Only layout requests are sent and no frame is stepped, so a card found made after this
        // was made by the scrolling itself.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    // Each made card at its place in the shown order, with its trail's name; returns how many.
    std::size_t CheckPlaces() {
        auto* layout = static_cast<QGridLayout*>(home().Find<Element>("trail-grid").Widget()->layout());
        std::size_t made = 0;
        const std::vector<std::string> order = home().Order();
        for (std::size_t at = 0; at < order.size(); ++at) {
            const HomeTab::Card& card = CardOf(order[at]);
            // A card not made yet has no place in the grid to check, so it is skipped and not
            // counted.
            if (!card.Made()) continue;
            ++made;
            const int columns = home().Columns();
            // The place in the order gives the cell, filled row by row: with two columns, place 5
            // is row 2, column 1.
            QLayoutItem* item = layout->itemAtPosition(static_cast<int>(at) / columns, static_cast<int>(at) % columns);
            EXPECT_TRUE(item && item->widget() == card.Cell.Widget()) << order[at];
            EXPECT_EQ(card.Name.Text(), "Trail " + order[at]);
        }
        return made;
    }
    bool InView(const HomeTab::Card& card) {
        QWidget* viewport = home().Find<ScrollView>("scroll").Widget()->viewport();
        // Maps the picture button into the viewport's coordinates. A card counts as in view when
        // the button's centre is, even if its edges are cut off. The card must be made already.
        const QRect at(card.Button.Widget()->mapTo(viewport, QPoint(0, 0)), card.Button.Widget()->size());
        return viewport->rect().contains(at.center());
    }
};

TEST_F(UiHomeTabLong, CardsOutOfViewAreMadeAsTheyScrollInAndTakeTaps) {
    window()->resize(412, 800);
    Settle();
    // Set before the list arrives: with no budget, frames make no cards beyond those in view, so
    // the rest stay unmade until the test scrolls to them.
    home().SetBudget(0);
    List(Trails("t", 40));
    // Cards() holds an entry for each trail, made or not.
    ASSERT_EQ(home().Cards().size(), 40u);
    EXPECT_GT(home().UnmadeCards(), 0u);
    EXPECT_GT(CheckPlaces(), 0u);
    // Kept for the comparison at the end: this is the scroll range while most of the list is still
    // only reserved space.
    const int range = Bar()->maximum();
    ASSERT_GT(range, 0);

    // Made the moment they scroll in, before a frame draws them; the end then settles where the
    // made cards' own heights put it.
    ScrollTo(Bar()->maximum());
    const HomeTab::Card& last = CardOf(home().Order().back());
    ASSERT_TRUE(last.Made());
    Settle();
    ScrollTo(Bar()->maximum());
    EXPECT_TRUE(InView(last));
    CheckPlaces();
    Tap(last.Button);
    Frames();
    EXPECT_EQ(DialogTitle(), "Download it first");
    EXPECT_NE(DialogMessage().find("Trail " + home().Order().back()), std::string::npos) << DialogMessage();
    TapDialogButton("Not now");

    // The grid was as tall before the cards were made.
    home().SetBudget(6);
    // The limit of 200 frames ends the loop if cards stop being made; the assertion after it then
    // reports the failure.
    for (int i = 0; i < 200 && home().UnmadeCards() > 0; ++i) Frames();
    ASSERT_EQ(home().UnmadeCards(), 0u);
    Settle();
    EXPECT_EQ(CheckPlaces(), 40u);
    // The space reserved for unmade cards is an estimate, so the range may differ by up to 24
    // pixels once the real heights are in.
    EXPECT_NEAR(Bar()->maximum(), range, 24);
}

TEST_F(UiHomeTabLong, AListOrAWidthThatChangesWhileCardsAreMadePlacesEachWhereItBelongs) {
    window()->resize(412, 800);
    Settle();
    home().SetBudget(0);
    List(Trails("t", 40));
    // The widget's address is remembered, so the test can tell a card that was moved from one that
    // was made anew.
    const QWidget* kept = CardOf("t0").Cell.Widget();
    ASSERT_NE(kept, nullptr);
    // "t0" is made and "t39" is not, so the next list has to carry over a card of each kind.
    ASSERT_FALSE(CardOf("t39").Made());

    // Some trails stay, some go, some come: the made card of one that stays is kept.
    std::vector<nlohmann::json> next = Trails("n", 30);
    // "t0" moves from place 0 to place 5, which with two columns is row 2, column 1: its card is
    // kept but has to change its cell.
    next.insert(next.begin() + 5, Trail("t0", "Trail t0"));
    next.push_back(Trail("t39", "Trail t39"));
    List(next);
    DeleteRemoved();
    ASSERT_EQ(home().Cards().size(), 32u);
    EXPECT_EQ(CardOf("t0").Cell.Widget(), kept);
    EXPECT_GT(home().UnmadeCards(), 0u);
    CheckPlaces();

    // Landscape: more columns, then the end of the list.
    window()->resize(800, 412);
    Settle();
    ASSERT_EQ(home().Columns(), 3);
    CheckPlaces();
    ScrollTo(Bar()->maximum());
    // With 32 trails in three columns "t39" is at place 31, row 10, column 1. Its card is made for
    // the first time here, after both the list and the column count have changed.
    ASSERT_TRUE(CardOf("t39").Made());
    Settle();
    ScrollTo(Bar()->maximum());
    EXPECT_TRUE(InView(CardOf("t39")));
    CheckPlaces();
    Tap(CardOf("t39").Button);
    Frames();
    EXPECT_NE(DialogMessage().find("Trail t39"), std::string::npos) << DialogMessage();
}

}  // namespace
