/*
 * Drives the audio tab of the running app with taps, typed text and drags, then compares what its
 * labels, style classes and dialogs show with the voice, comm and music objects behind it. The
 * base fixture opens the main screen and taps its way to the tab; the two derived ones change only
 * the login and whether a real comm server listens. Web answers are scripted before the track list
 * is loaded, because loading is what asks for them. Time moves only when a test steps the shell,
 * so a result is read after enough steps have carried it to the view.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommClient/Session.h"
#include "UiTestSupport.h"
#include "app/CadroPrefs.h"
#include "music/MyMusic.h"
#include "platform/ui/Foldout.h"
#include "server/RunningCommServer.h"
#include "ui/AudioTab.h"
#include "ui/MainScreen.h"
#include "ui/MyMusicView.h"
#include "voice/AudioChannels.h"
#include "voice/LoopbackServer.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ui;
using cadro::AudioChannels;
using cadro::AudioTab;
using cadro::CadroPrefs;
using cadro::MyMusic;
using cadro::testing::Shell;
using cadro::testing::Tap;
using State = MyMusic::State;
using CommServer = cadro::server::testing::RunningCommServer;

// Position of the audio tab among the main screen's tabs. The cast in tab() is unchecked, so this
// must change together with the tab order.
constexpr int AudioTabIndex = 3;
// Answers and holds are keyed by the whole address, and the pull test counts requests by comparing
// it for equality, so it must match what the app asks for to the letter.
const std::string ListUrl = "https://localhost/api/music/list.php";
// The file name is appended, so a hold on this plus "Song.mp3" stops that one upload.
const std::string UploadUrl = "https://localhost/api/music/upload.php?name=";
const std::string DeleteUrl = "https://localhost/api/music/delete.php";
// A server without tracks. The zero max_track_bytes does not block uploads: the 3 MB song below
// still reaches Uploading with this answer.
const std::string EmptyList = R"({"tracks":[],"max_track_bytes":0})";

// The real app on its main screen with the audio tab selected by a tap on its button.
class UiAudio : public ::testing::Test {
protected:
    // With a real comm server, which a second rider (the client library) may share.
    explicit UiAudio(bool loggedIn = true, bool withServer = false)
        : server(withServer ? std::make_unique<CommServer>(cadro::testing::LoopbackServer()) : nullptr),
          shell(Shell::Options{.loggedIn = loggedIn, .commPort = server ? server->Port() : std::uint16_t{0}}) {
        // The main screen is shown and given a frame before its tab button is tapped; the step
        // after the tap gives the audio tab a frame before the test body looks at it.
        shell.ui->ShowMain();
        shell.Step();
        Tap(shell.ui->Main().Find<Button>("tab-audio"));
        shell.Step();
    }

    AudioTab& tab() { return static_cast<AudioTab&>(shell.ui->Main().Tab(AudioTabIndex)); }
    template <typename Kind = Element>
    Kind Get(const char* name) {
        // Looked up again on each call, starting from the tab.
        return tab().Find<Kind>(name);
    }
    std::string Text(const char* name) { return Get<Label>(name).Text(); }
    // A tap as the rider gives it: scrolled into view first.
    void TapShown(const Element& element) {
        // Laid out first: a list that just changed would be tapped where its rows were.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Works only for elements inside the scroll area, which is why dialog buttons get a plain
        // Tap instead. The step afterwards lets callers check the outcome straight away.
        Get<ScrollView>("scroll").Widget()->ensureWidgetVisible(element.Widget());
        Tap(element);
        shell.Step();
    }
    // Returns the rows in child order and skips other children, such as the note. The buttons only
    // wrap widgets, so fetch them again after a change that may replace rows.
    std::vector<Button> Rows(const char* list) {
        // Rows already taken out of the list must be gone before the children are read, or they
        // could be counted too.
        cadro::testing::DeleteRemoved();
        std::vector<Button> rows;
        for (const Element& child : Get(list).Children()) {
            if (child.HasClass("list-row")) rows.emplace_back(child.Widget());
        }
        return rows;
    }
    // The title as shown, without ".mp3"; empty when the row has no name label. A row has other
    // labels as well, such as the code chip, so the class decides.
    static std::string RowName(const Button& row) {
        for (QLabel* label : row.Widget()->findChildren<QLabel*>()) {
            if (Label(label).HasClass("list-name")) return Label(label).Text();
        }
        return {};
    }
    // The note can be present but hidden, so finding the child is not enough.
    bool NoteShown() {
        cadro::testing::DeleteRemoved();
        for (const Element& child : Get("music-list").Children()) {
            if (child.HasClass("note") && !child.IsHidden()) return true;
        }
        return false;
    }
    // The open dialog's texts: its labels, then each button as "text" or "text [red]".
    std::vector<std::string> Dialog() {
        std::vector<std::string> out;
        // No dialog gives an empty list, so a comparison with expected texts fails in the ordinary
        // way.
        if (!shell.ui->Dialog()) return out;
        for (QLabel* label : shell.ui->Dialog().Widget()->findChildren<QLabel*>()) out.push_back(Label(label).Text());
        for (QPushButton* pushed : shell.ui->Dialog().Widget()->findChildren<QPushButton*>()) {
            const Button button(pushed);
            out.push_back(button.Text() + (button.HasClass("btn--red") ? " [red]" : ""));
        }
        return out;
    }
    // Finds a button by its exact text, without the " [red]" that Dialog() adds. It throws when
    // there is no match, which fails the test with the missing text instead of tapping an empty
    // button.
    Button DialogButton(const std::string& text) {
        if (!shell.ui->Dialog()) throw std::runtime_error("no dialog for " + text);
        for (QPushButton* pushed : shell.ui->Dialog().Widget()->findChildren<QPushButton*>()) {
            if (Button(pushed).Text() == text) return Button(pushed);
        }
        throw std::runtime_error("no dialog button " + text);
    }
    MyMusic& Music() { return *shell.App().Music(); }
    // Puts a file of the given size into the phone's music folder, replacing one of the same name.
    // The content is filler; only name and size matter here. The stream is a temporary, so the
    // file is closed on return and a following Reload sees its full size.
    void Phone(const std::string& name, std::size_t bytes) {
        fs::create_directories(MyMusic::MusicDir());
        std::ofstream(MyMusic::MusicDir() / name, std::ios::binary) << std::string(bytes, 'x');
    }
    // Loading spans several frames: the request, its answer and the view's update. Script the
    // list's answer before calling this.
    void Reload() {
        Music().Load();
        for (int i = 0; i < 4; ++i) shell.Step();
    }
    // Takes the full file name with its ending, unlike RowName, and gives null when the list has
    // no such track.
    MyMusic::TrackPtr Track(const std::string& name) {
        for (const auto& track : Music().Tracks()) {
            if (track->Name == name) return track;
        }
        return nullptr;
    }

    // Declared before the shell because the shell's initialiser reads the port from it. Members
    // are destroyed in reverse, so the server also outlives the shell that is connected to it.
    std::unique_ptr<CommServer> server;
    Shell shell;
};

// The same tab with nobody logged in, where tracks live on the phone alone.
class UiAudioGuest : public UiAudio {
protected:
    UiAudioGuest() : UiAudio(false) {}
};

// Adds a real comm server and waits for the app's connection, so the tests start out connected.
class UiAudioServer : public UiAudio {
protected:
    UiAudioServer() : UiAudio(true, true) {
        // An ASSERT cannot be used in a constructor, as it returns from the function. When the
        // wait fails, the failure is recorded and the test body still runs.
        EXPECT_TRUE(shell.StepUntil([&] { return shell.Comm().IsConnected(); }));
    }
    // The second rider leaves first; the shell and the server belong to the base class and are
    // still alive here.
    ~UiAudioServer() override {
        if (other) other->Close();
    }
    // Brings in a second rider, Bob, through the client library. The group is the full name on the
    // server, such as "qc_crew", since the library knows nothing of the tab's prefix. A failed
    // ASSERT leaves only this helper, so callers notice it when their next wait runs out.
    void OtherJoins(const std::string& group) {
        other = std::make_unique<LibCommClient::Session>("127.0.0.1", server->Port(), nullptr);
        ASSERT_EQ(other->Connect(), 0);
        other->UpdateUser("8", "Bob", "test");
        other->JoinGroup(group, {{"mic", "on"}});
    }
    // Member names in the order shown. The rider's own entry carries its "  (you)" ending with two
    // blanks.
    std::vector<std::string> Members() {
        cadro::testing::DeleteRemoved();
        std::vector<std::string> names;
        for (QLabel* label : Get("members").Widget()->findChildren<QLabel*>()) {
            if (Label(label).HasClass("member-name")) names.push_back(Label(label).Text());
        }
        return names;
    }

    std::unique_ptr<LibCommClient::Session> other;
};

// Rejected names run first, while the rider is in no group; each accepted name is left again
// before the next one.
TEST_F(UiAudio, AChatNameOfBlanksJoinsNothingAndANameIsStoredTrimmedAndJoinedWithItsPrefix) {
    const struct {
        std::string typed;
        std::string stored;  // empty: nothing happens
    } cases[] = {{"", ""}, {"   ", ""}, {" \t ", ""}, {"  Alps crew  ", "Alps crew"}, {"x", "x"}};
    for (const auto& c : cases) {
        // A known value before each case, so that storing an empty name would show up as a change.
        CadroPrefs::SetCustomGroup("before");
        Get<TextField>("chat-name").SetText(c.typed);
        TapShown(Get<Button>("join-leave"));
        if (c.stored.empty()) {
            EXPECT_EQ(CadroPrefs::CustomGroup(), "before") << '"' << c.typed << '"';
            EXPECT_FALSE(shell.Voice().InGroup()) << '"' << c.typed << '"';
            EXPECT_EQ(Text("chat-status"), "Enter a name and Join: friends who join the same name can talk.");
            continue;
        }
        // Only the ends are trimmed: "  Alps crew  " is stored as "Alps crew" with its inner
        // blank, and the group joined is "qc_Alps crew".
        EXPECT_EQ(CadroPrefs::CustomGroup(), c.stored);
        EXPECT_EQ(shell.Comm().Group(), "qc_" + c.stored);
        EXPECT_TRUE(tab().InChat());
        // Not connected here: in the chat but not yet joined.
        EXPECT_EQ(Text("chat-status"), "Joining...");
        EXPECT_EQ(Get<Button>("join-leave").Text(), "Leave");
        EXPECT_FALSE(Get<Button>("join-leave").HasClass("btn--green"));
        EXPECT_FALSE(Get<TextField>("chat-name").Enabled());
        EXPECT_FALSE(Get<Button>("mic").Enabled());
        EXPECT_FALSE(Get("members").IsHidden());
        // The same button now leaves. Besides checking that, it returns the tab to its idle state
        // for the next case.
        TapShown(Get<Button>("join-leave"));
        EXPECT_FALSE(tab().InChat());
        EXPECT_EQ(Get<Button>("join-leave").Text(), "Join");
        EXPECT_TRUE(Get<Button>("join-leave").HasClass("btn--green"));
        EXPECT_TRUE(Get<TextField>("chat-name").Enabled());
        EXPECT_TRUE(Get("members").IsHidden());
    }
}

TEST_F(UiAudio, TheChatNameStartsAsStoredAndTheSpeakerSwitchesByTap) {
    EXPECT_EQ(Get<TextField>("chat-name").Text(), CadroPrefs::CustomGroup());
    // Compared with the state found, not with a fixed default; the second tap puts it back.
    const bool before = shell.Voice().SpeakerOn();
    TapShown(Get<Button>("speaker"));
    EXPECT_EQ(shell.Voice().SpeakerOn(), !before);
    EXPECT_EQ(Get<Button>("speaker").HasClass("deck-btn--on"), !before);
    TapShown(Get<Button>("speaker"));
    EXPECT_EQ(shell.Voice().SpeakerOn(), before);
}

TEST_F(UiAudio, ChannelRowsTapJoinsTapOnAnotherSwitchesTapOnTheJoinedOneLeaves) {
    const auto& all = AudioChannels::All();
    ASSERT_GE(all.size(), 2u);
    // Fetched once and used to the end, so this also relies on the list keeping its row widgets
    // when the joined channel changes.
    std::vector<Button> rows = Rows("channel-list");
    ASSERT_EQ(rows.size(), all.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(RowName(rows[i]), all[i].name);
        // With three rows, the first has first and line, the middle one only line, and the third
        // only last.
        EXPECT_EQ(rows[i].HasClass("list-row--first"), i == 0);
        EXPECT_EQ(rows[i].HasClass("list-row--last"), i + 1 == rows.size());
        EXPECT_EQ(rows[i].HasClass("list-row--line"), i + 1 < rows.size());
        EXPECT_FALSE(rows[i].HasClass("list-row--on"));
    }
    // The two escaped bytes are the middle dot in UTF-8. The blank after them also ends the hex
    // escape, which would otherwise swallow a following hex digit.
    EXPECT_EQ(Get<FoldoutElement>("channel-fold").Title(), "Channel \xC2\xB7 Off");

    // Collects every lit row instead of stopping at the first, so an old row that stays lit after
    // a switch is caught.
    const auto onRows = [&] {
        std::vector<std::size_t> on;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].HasClass("list-row--on")) on.push_back(i);
        }
        return on;
    };
    TapShown(rows[0]);
    EXPECT_EQ(shell.Comm().Group(), all[0].group);
    EXPECT_EQ(onRows(), std::vector<std::size_t>{0});
    EXPECT_EQ(Get<FoldoutElement>("channel-fold").Title(), "Channel \xC2\xB7 " + all[0].name);
    // A channel is a group as well, but it does not count as being in the chat.
    EXPECT_FALSE(tab().InChat());

    // No leave in between: one tap moves the rider from the first group to the second.
    TapShown(rows[1]);
    EXPECT_EQ(shell.Comm().Group(), all[1].group);
    EXPECT_EQ(onRows(), std::vector<std::size_t>{1});

    TapShown(rows[1]);
    EXPECT_FALSE(shell.Voice().InGroup());
    EXPECT_TRUE(onRows().empty());
    EXPECT_EQ(Get<FoldoutElement>("channel-fold").Title(), "Channel \xC2\xB7 Off");
}

TEST_F(UiAudioServer, AloneInTheChatThenTwoWithBothInTheMembersAndTheFoldedTitle) {
    Get<TextField>("chat-name").SetText("crew");
    TapShown(Get<Button>("join-leave"));
    // The join goes through a real server, so the number of frames it takes is not fixed. On
    // failure the text reached so far is printed.
    ASSERT_TRUE(shell.StepUntil([&] { return Text("chat-status") == "Just you so far."; })) << Text("chat-status");
    EXPECT_TRUE(Get<Button>("mic").Enabled());
    EXPECT_EQ(Members(), std::vector<std::string>{"Ann  (you)"});
    const FoldoutElement fold = Get<FoldoutElement>("chat-fold");
    // Only a closed section carries the chat's state in its title, so it stays closed while the
    // title is checked with the microphone off and on.
    fold.SetOpen(false);
    shell.Step();
    EXPECT_EQ(fold.Title(), "Quick Chat: crew \xC2\xB7 just you");
    shell.Voice().ToggleMicrophone();
    ASSERT_TRUE(shell.StepUntil([&] { return shell.Voice().MicOn(); }));
    // The wait may end in a frame whose title was already written, so the tab gets one more.
    shell.Step();
    EXPECT_EQ(fold.Title(), "Quick Chat: crew \xC2\xB7 just you \xC2\xB7 mic on");
    EXPECT_TRUE(Get<Button>("mic").HasClass("deck-btn--on"));
    shell.Voice().ToggleMicrophone();
    shell.Step();
    EXPECT_FALSE(Get<Button>("mic").HasClass("deck-btn--on"));
    fold.SetOpen(true);
    shell.Step();

    OtherJoins("qc_crew");
    ASSERT_TRUE(shell.StepUntil([&] { return Text("chat-status") == "2 in the chat"; })) << Text("chat-status");
    // The head count and the member rows are waited for separately, as one may be updated before
    // the other.
    ASSERT_TRUE(shell.StepUntil([&] { return Members().size() == 2; }));
    EXPECT_EQ(Members(), (std::vector<std::string>{"Ann  (you)", "Bob"}));

    // While the section is open its content tells the same, so the title stays bare even with two
    // in the chat.
    EXPECT_EQ(fold.Title(), "Quick Chat");
    fold.SetOpen(false);
    shell.Step();
    EXPECT_EQ(fold.Title(), "Quick Chat: crew \xC2\xB7 2 in the chat");
    fold.SetOpen(true);
    shell.Step();
    EXPECT_EQ(fold.Title(), "Quick Chat");
}

TEST_F(UiAudio, AnUploadingTrackIsCancelledByOneTapWithoutADialog) {
    // 3 * 1024 * 1024 bytes, which the dialog shows as "3 MB".
    Phone("Song.mp3", 3 * 1024 * 1024);
    shell.stepped.Web().Respond(ListUrl, 200, EmptyList);
    // Without an answer the upload stays under way, which gives the later tap something to cancel.
    shell.stepped.Web().Hold(UploadUrl + "Song.mp3");
    Reload();
    ASSERT_NE(Track("Song.mp3"), nullptr);
    std::vector<Button> rows = Rows("music-list");
    ASSERT_EQ(rows.size(), 1u);
    // Even a single row gets a line below it and no last mark, since the add button is joined to
    // the list's end.
    EXPECT_TRUE(rows[0].HasClass("list-row--first") && rows[0].HasClass("list-row--line"));
    EXPECT_TRUE(Get<Button>("music-add").HasClass("music-add--joined"));
    EXPECT_TRUE(Get("music-guest").IsHidden());

    // The code chip keeps its own height, centred in the row, not stretched to the row's.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The centres may differ by one pixel, because halving whole pixel heights rounds.
    for (QLabel* label : rows[0].Widget()->findChildren<QLabel*>()) {
        if (!Label(label).HasClass("list-code")) continue;
        EXPECT_EQ(label->height(), label->sizeHint().height());
        EXPECT_LT(label->height(), rows[0].Widget()->height());
        EXPECT_NEAR(label->geometry().center().y(), rows[0].Widget()->rect().center().y(), 1);
    }

    TapShown(rows[0]);
    EXPECT_EQ(Dialog(), (std::vector<std::string>{"Song", "On this phone only, 3 MB.", "Upload",
                                                  "Delete from phone [red]", "Cancel"}));
    Tap(DialogButton("Upload"));
    for (int i = 0; i < 3; ++i) shell.Step();
    ASSERT_EQ(Track("Song.mp3")->State, State::Uploading);
    EXPECT_EQ(Get<FoldoutElement>("music-fold").Title(), "My Music \xC2\xB7 1 \xC2\xB7 1 transferring");

    // The row is fetched anew. With the transfer running, the same tap that opened the dialog
    // before now cancels at once.
    TapShown(Rows("music-list")[0]);
    EXPECT_FALSE(shell.ui->Dialog());
    EXPECT_EQ(Track("Song.mp3")->State, State::PhoneOnly);
    shell.Step();
    EXPECT_EQ(Get<FoldoutElement>("music-fold").Title(), "My Music \xC2\xB7 1");
}

TEST_F(UiAudio, TheActionsOfTheServersTracksWithTheirRedOnes) {
    Phone("Both.mp3", 10);
    // The server's size wins in the text: 2097152 bytes read as "2 MB" although the phone's copy
    // has 10. A size of 0 is left out, so Far says just "On the server."
    shell.stepped.Web().Respond(ListUrl, 200,
                                R"({"tracks":[{"name":"Both.mp3","size":2097152},{"name":"Far.mp3","size":0}]})");
    Reload();
    // The two copies are matched by name alone; their sizes differ here.
    ASSERT_EQ(Track("Both.mp3")->State, State::Both);
    ASSERT_EQ(Track("Far.mp3")->State, State::ServerOnly);
    const struct {
        std::string name;
        std::vector<std::string> dialog;
    } cases[] = {
        {"Both.mp3",
         {"Both", "On the server and this phone, 2 MB.", "Purge from phone", "Delete from server [red]",
          "Delete from both [red]", "Cancel"}},
        {"Far.mp3", {"Far", "On the server.", "Download", "Delete from server [red]", "Cancel"}},
    };
    for (const auto& c : cases) {
        for (const Button& row : Rows("music-list")) {
            // Rows show the title without the ending, so it is added back to compare. If no row
            // matches, no dialog opens and the comparison below fails.
            if (RowName(row) + ".mp3" == c.name) TapShown(row);
        }
        EXPECT_EQ(Dialog(), c.dialog) << c.name;
        Tap(DialogButton("Cancel"));
        shell.Step();
    }

    // While the server deletes it, the row is busy and a tap does nothing.
    shell.stepped.Web().Hold(DeleteUrl);
    // This handle is kept through the deletion: the row stays the same widget and only gains the
    // busy class.
    const Button far = Rows("music-list")[1];
    ASSERT_EQ(RowName(far), "Far");
    TapShown(far);
    Tap(DialogButton("Delete from server"));
    shell.Step();
    ASSERT_TRUE(Track("Far.mp3")->Deleting);
    EXPECT_TRUE(far.HasClass("list-row--busy"));
    EXPECT_FALSE(Rows("music-list")[0].HasClass("list-row--busy"));
    TapShown(far);
    EXPECT_FALSE(shell.ui->Dialog());
}

TEST_F(UiAudioGuest, APhoneTrackOffersOnlyDeleteFromPhoneAndCancel) {
    // An empty file is still listed as a track.
    Phone("Tune.mp3", 0);
    Reload();
    EXPECT_FALSE(Get("music-guest").IsHidden());
    ASSERT_EQ(Rows("music-list").size(), 1u);
    EXPECT_EQ(RowName(Rows("music-list")[0]), "Tune");
    TapShown(Rows("music-list")[0]);
    EXPECT_EQ(Dialog(), (std::vector<std::string>{"Tune", "On this phone. Log in (Me) to keep it on the server.",
                                                   "Delete from phone [red]", "Cancel"}));
    Tap(DialogButton("Delete from phone"));
    shell.Step();
    // Gone from the list and from the disk after a single step, as no server takes part.
    EXPECT_TRUE(Music().Tracks().empty());
    EXPECT_FALSE(fs::exists(MyMusic::MusicDir() / "Tune.mp3"));
    EXPECT_TRUE(NoteShown());
    // With no rows left there is nothing for the add button to be joined to.
    EXPECT_FALSE(Get<Button>("music-add").HasClass("music-add--joined"));
}

TEST_F(UiAudio, TheEmptyNoteWaitsUntilTheListHasLoaded) {
    shell.stepped.Web().Respond(ListUrl, 200, EmptyList);
    // The answer is already set but held back, so the list stays in its loading state until the
    // release.
    shell.stepped.Web().Hold(ListUrl);
    Music().Load();
    shell.Step();
    ASSERT_TRUE(Music().Loading());
    // An empty list means nothing yet while loading, so the status line speaks instead of the
    // note.
    EXPECT_FALSE(NoteShown());
    EXPECT_EQ(Text("music-status"), "Loading...");
    EXPECT_FALSE(Get("music-status").IsHidden());

    shell.stepped.Web().Release(ListUrl);
    for (int i = 0; i < 4; ++i) shell.Step();
    ASSERT_FALSE(Music().Loading());
    EXPECT_TRUE(NoteShown());
    EXPECT_EQ(Get<FoldoutElement>("music-fold").Title(), "My Music \xC2\xB7 0");
}

// The pull reloads the list when it starts over its own area; the same drag over the channels
// is no pull.
TEST_F(UiAudio, APullOverTheMusicAreaReloadsTheListAndOneElsewhereDoesNot) {
    shell.stepped.Web().Respond(ListUrl, 200, EmptyList);
    // Counts the list requests made so far. The tests compare with an earlier count, so those sent
    // while the app started do not matter.
    const auto lists = [&] {
        std::size_t count = 0;
        for (const auto& request : shell.stepped.Web().Requests()) count += request.url == ListUrl ? 1 : 0;
        return count;
    };
    // Press, move and release each get their own frame, and the frames after the release leave
    // time for a reload to be requested.
    const auto drag = [&](QPointF from) {
        shell.input.Press(from);
        shell.Step();
        shell.input.MoveTo(from + QPointF(0, 200));  // a pull of 100
        shell.Step();
        shell.input.Release();
        for (int i = 0; i < 3; ++i) shell.Step();
    };
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Both drags start with the content at its top, give or take a pixel, so neither is spent on
    // scrolling back up.
    ASSERT_LE(Get<ScrollView>("scroll").VerticalOffset(), 1);
    const std::size_t before = lists();
    drag(Get("channel-list").WorldRect().center());
    EXPECT_EQ(lists(), before);
    drag(Get("music-pull-area").WorldRect().center());
    EXPECT_EQ(lists(), before + 1);
}

// Only the rows in view are made at first; one that scrolls in later shows its own track, takes
// its tap, and the list was as tall before. A shorter list meanwhile keeps the rows in order.
TEST_F(UiAudioGuest, RowsOutOfViewAreMadeAsTheyScrollInAndTakeTaps) {
    // With a budget of 0 no rows are made ahead, so the number made stays below 60 until the list
    // is scrolled.
    tab().Music().SetBudget(0);
    char name[32];
    for (int i = 0; i < 60; ++i) {
        // Two digits keep text order equal to number order: "Song 09" comes before "Song 10".
        std::snprintf(name, sizeof name, "Song %02d.mp3", i);
        Phone(name, 0);
    }
    Reload();
    ASSERT_EQ(Music().Tracks().size(), 60u);
    EXPECT_LT(tab().Music().MadeRows(), 60u);
    // Laid out to the end: the list grows, then the scroll area's content around it.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* bar = Get<ScrollView>("scroll").Widget()->verticalScrollBar();
    // The scroll range while most rows are still unmade, kept for the check at the end.
    const int range = bar->maximum();
    // The made rows, in the list's order, each naming the track at its place.
    const auto inOrder = [&] {
        // The position only moves forward. With rows Song 03 then Song 01, it stops at 3, finds no
        // 01 after it, runs to the end and fails. Rows not yet made are simply skipped over.
        std::size_t at = 0;
        for (const Button& row : Rows("music-list")) {
            while (at < Music().Tracks().size() && Music().Tracks()[at]->Title() != RowName(row)) ++at;
            EXPECT_LT(at, Music().Tracks().size()) << RowName(row);
        }
    };
    inOrder();

    // Jumps straight to the end, so the last rows have to be made without those in between.
    bar->setValue(bar->maximum());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const std::vector<Button> rows = Rows("music-list");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(RowName(rows.back()), "Song 59");
    const int rowHeight = rows.back().Widget()->height();
    TapShown(rows.back());
    EXPECT_EQ(Dialog().at(0), "Song 59");
    Tap(DialogButton("Cancel"));
    shell.Step();
    inOrder();

    // One track from the middle and one next to the end, so the rows after each must move up.
    Music().DeleteFromPhone(Track("Song 10.mp3"));
    Music().DeleteFromPhone(Track("Song 58.mp3"));
    shell.Step();
    inOrder();
    tab().Music().SetBudget(4);
    // The rest are made a few in each frame.
    for (int i = 0; i < 1000 && tab().Music().MadeRows() < Music().Tracks().size(); ++i) shell.Step();
    ASSERT_EQ(tab().Music().MadeRows(), Music().Tracks().size());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ASSERT_EQ(Rows("music-list").size(), 58u);
    inOrder();
    // Two tracks fewer shorten the range by two row heights. This holds only if the unmade rows
    // took up the same room as real ones from the start.
    EXPECT_NEAR(bar->maximum(), range - 2 * rowHeight, 2);
}

}  // namespace
