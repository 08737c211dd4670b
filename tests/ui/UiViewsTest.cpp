/*
 * Checks two views: the pull-to-refresh gesture inside the full shell, and the members list on its
 * own over the fake backend. For the pull, the test moves a fake pointer, steps the shell by a
 * frame and ticks the pull, then looks at the hint, the list and a count of refreshes. For the
 * members, it changes the fake's fields and calls Refresh or Tick, or raises the change event,
 * then compares the rows as plain strings. Time passes only by the stepped frames.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <filesystem>
#include <memory>

#include "UiTestSupport.h"
#include "platform/Text.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/LocaleScope.h"
#include "platform/ui/Documents.h"
#include "ui/MembersView.h"
#include "ui/PullToRefresh.h"

namespace {

using namespace platform::ui;
using cadro::MembersView;
using cadro::PullToRefresh;
using cadro::testing::Shell;

// A list with a hint above it and a separate pull area above both, over every screen.
class UiPull : public ::testing::Test {
protected:
    // The shell is a member and is complete before this body runs, so the UI itself is built
    // before the resource folder is switched; the fixture folder serves just the page loaded here.
    UiPull() {
        const char* source = std::getenv("CADRO_SOURCE_DIR");
        const auto fixtures = std::filesystem::path(source ? source : CADRO_TEST_SOURCE_DIR) / "tests/ui/fixtures";
        platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", fixtures.c_str());
        page = Element(Documents::Load("UI/PullList"));
        shell.ui->Root().Append(page);
        list = Find<ScrollView>(page, "list", "");
        hint = Find<Label>(page, "hint", "");
        // Lays the page out, so that the world rectangles used as press positions are real.
        QApplication::processEvents();
    }

    // With `slides` the list itself is the pull area and moves along; otherwise a separate element
    // takes the gesture and the list stays put. The refresh callback points into the fixture, so
    // the result must not outlive it.
    std::unique_ptr<PullToRefresh> Make(bool slides) {
        Element area = slides ? Element(list) : Find<Element>(page, "pull-area", "");
        return std::make_unique<PullToRefresh>(page, list, area, hint, *shell.ui, [this] { ++refreshes; });
    }
    // One frame: the shell reads the input, then the owner ticks the pull.
    void Frame(PullToRefresh& pull, double seconds = 1.0 / 60) {
        shell.Step(seconds);
        pull.Tick();
    }
    // A press at `from`, a drag of `travel` units down, and (optionally) the release.
    void Drag(PullToRefresh& pull, QPointF from, double travel, bool release = true) {
        // Press, move and release each get a frame of their own: the pull has to see the press at
        // its start point before the travel, and the release while the pull still has its amount.
        shell.input.Press(from);
        Frame(pull);
        shell.input.MoveTo(from + QPointF(0, travel));
        Frame(pull);
        if (release) {
            shell.input.Release();
            Frame(pull);
        }
    }
    // Starts 200 above the middle so that the drag has room downwards. It is computed from where
    // the list is now, and a list that slides gives another point during a pull.
    QPointF InList() const { return list.WorldRect().center() - QPointF(0, 200); }

    Shell shell;
    Element page;
    ScrollView list;
    Label hint;
    int refreshes = 0;
};

TEST_F(UiPull, SixtyFourUnitsReleaseARefreshAndLessDoesNot) {
    auto pull = Make(true);
    EXPECT_FALSE(list.HasClass("pull-return"));
    // The pull is half the travel: 127.8 gives 63.9, just short of the 64 needed.
    Drag(*pull, InList(), 127.8, false);
    EXPECT_FLOAT_EQ(pull->PullAmount(), 63.9f);
    EXPECT_EQ(hint.Text(), "Pull to refresh");
    EXPECT_FALSE(pull->PulledEnough());
    shell.input.Release();
    Frame(*pull);
    EXPECT_EQ(refreshes, 0);
    // The class comes on when a pull is let go and goes off when the next one starts, so the list
    // follows the finger directly and the class applies only on the way back.
    EXPECT_TRUE(list.HasClass("pull-return"));

    // 128 / 2 is exactly 64, and the limit itself is enough. The hint changes its text before the
    // release, so the rider can see what letting go will do.
    Drag(*pull, InList(), 128, false);
    EXPECT_FALSE(list.HasClass("pull-return"));  // off while pulling
    EXPECT_FLOAT_EQ(pull->PullAmount(), 64);
    EXPECT_EQ(hint.Text(), "Release to refresh");
    EXPECT_FLOAT_EQ(hint.Opacity(), 1);
    EXPECT_EQ(list.Translation(), QPointF(0, 64));
    shell.input.Release();
    Frame(*pull);
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(pull->Pulling());
    // The amount drops to 0 in the very frame of the release, and any gradual return is left to
    // the class.
    EXPECT_EQ(pull->PullAmount(), 0);
    EXPECT_EQ(hint.Text(), "Pull to refresh");
    EXPECT_TRUE(list.HasClass("pull-return"));
}

TEST_F(UiPull, ALongDragStopsAtTheMaximumAndScrollingDropsThePullWithoutEndingIt) {
    auto pull = Make(true);
    const QPointF start = InList();  // the list moves with the pull
    Drag(*pull, start, 400, false);
    // Half of 400 would be 200, but the pull stops at 140, and the list's offset and the hint's
    // height stop with it.
    EXPECT_FLOAT_EQ(pull->PullAmount(), 140);
    EXPECT_EQ(list.Translation(), QPointF(0, 140));
    EXPECT_EQ(hint.Widget()->minimumHeight(), 140);

    // The list leaves its top while the pointer is still down. The pull stays under way with
    // amount 0, and since it is measured from the original press, returning to the top gives 140
    // again without any movement.
    list.SetVerticalOffset(40);
    Frame(*pull);
    EXPECT_TRUE(pull->Pulling());
    EXPECT_EQ(pull->PullAmount(), 0);
    EXPECT_EQ(list.Translation(), QPointF(0, 0));
    list.SetVerticalOffset(0);
    Frame(*pull);
    EXPECT_FLOAT_EQ(pull->PullAmount(), 140);
    // Up past the start pulls nothing.
    shell.input.MoveTo(start - QPointF(0, 50));
    Frame(*pull);
    EXPECT_EQ(pull->PullAmount(), 0);
    shell.input.Release();
    Frame(*pull);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(UiPull, NoPullStartsUnderADialogOnAScrolledListOrOutsideTheArea) {
    auto pull = Make(true);
    // An open dialog keeps the press from starting a pull at all, which is why the list does not
    // even get the class of a returning pull.
    shell.ui->ShowDialog("Still downloading", "", "", nullptr, false, "");
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(list.HasClass("pull-return"));
    shell.ui->CloseDialog();

    // The offset limit is between 1 and 2. The 200 units of travel make a pull of 100, which would
    // be plenty, so the start condition alone decides.
    list.SetVerticalOffset(2);
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 0);
    list.SetVerticalOffset(1);  // one unit still counts as the top
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 1);
    list.SetVerticalOffset(0);

    // From here on the count must stay at 1: the press misses the list by 5 units, and after that
    // the page is hidden, though the pointer is where the list was.
    Drag(*pull, list.WorldRect().topLeft() - QPointF(0, 5), 200);  // above the list
    EXPECT_EQ(refreshes, 1);
    page.SetVisible(false);
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 1);
}

// A small wobble during a tap must still count as a tap. 10 units of travel pull exactly 5, which
// does not block, while 10.2 pull 5.1, which does.
TEST_F(UiPull, OnlyAPullOfMoreThanFiveUnitsBlocksTapsForAMoment) {
    auto pull = Make(true);
    Drag(*pull, InList(), 10);  // 5 units
    EXPECT_FALSE(pull->TapsBlocked());
    Drag(*pull, InList(), 10.2);
    EXPECT_TRUE(pull->TapsBlocked());
    // 0.25 seconds after the release taps are still blocked, and after 0.35 they are not, so the
    // block ends somewhere between the two.
    Frame(*pull, 0.25);
    EXPECT_TRUE(pull->TapsBlocked());
    Frame(*pull, 0.1);
    EXPECT_FALSE(pull->TapsBlocked());
}

TEST_F(UiPull, OverASeparateAreaOnlyTheHintGrows) {
    auto pull = Make(false);
    const QPointF inArea = Find<Element>(page, "pull-area", "").WorldRect().center();
    // The list is no longer the pull area, so a drag that starts on it does nothing, however long
    // it is.
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 0);
    Drag(*pull, inArea, 150, false);
    EXPECT_FLOAT_EQ(pull->PullAmount(), 75);
    EXPECT_EQ(hint.Widget()->minimumHeight(), 75);
    EXPECT_EQ(list.Translation(), QPointF(0, 0));
    shell.input.Release();
    Frame(*pull);
    EXPECT_EQ(refreshes, 1);
    // What has to return here is the hint's height and not the list's position, so a different
    // class goes on a different element.
    EXPECT_TRUE(hint.HasClass("pull-return-height"));
    EXPECT_FALSE(list.HasClass("pull-return"));
}

class UiMembers : public ::testing::Test {
protected:
    // The container has no parent and is never shown, so the fixture owns it and deletes it
    // itself.
    UiMembers() {
        cadro::testing::EnsureApplication();
        container = Element(new QWidget);
        view = std::make_unique<MembersView>(container, voice);
    }
    ~UiMembers() override {
        // The view goes first because it works on the container and the backend; the container
        // follows, and then whatever was still waiting to be deleted.
        view.reset();
        delete container.Widget();
        cadro::testing::DeleteRemoved();
    }
    // Each row as "name|chip" with the marker classes.
    std::vector<std::string> Rows() {
        // Rows replaced by a rebuild are only marked for deletion, so they are cleared away before
        // the current ones are read.
        cadro::testing::DeleteRemoved();
        std::vector<std::string> rows;
        for (const Element& row : container.Children()) {
            if (row.HasClass("note")) {
                rows.push_back("note: " + Label(row.Widget()).Text());
                continue;
            }
            EXPECT_TRUE(row.HasClass("member-row"));
            // Relies on the order of the labels in a row: the name first, the microphone chip
            // second.
            Label name(row.Widget()->findChildren<QLabel*>()[0]);
            Label chip(row.Widget()->findChildren<QLabel*>()[1]);
            EXPECT_TRUE(name.HasClass("member-name") && chip.HasClass("mic-chip"));
            // The chip's class and its text must agree in both directions.
            EXPECT_EQ(chip.HasClass("mic-chip--on"), chip.Text() == "mic on");
            rows.push_back(name.Text() + (name.HasClass("member-you") ? " [you]" : "") + "|" + chip.Text());
        }
        return rows;
    }

    cadro::testing::FakeBackend voice;
    Element container;
    std::unique_ptr<MembersView> view;
};

TEST_F(UiMembers, NotesWhenNotConnectedOrInTheLobby) {
    EXPECT_TRUE(Rows().empty());  // nothing until the owner shows it
    // A group name without a connection still gives "Not connected.", so the connection is checked
    // before the group.
    voice.group = "alps";
    view->Refresh();
    EXPECT_EQ(Rows(), std::vector<std::string>{"note: Not connected."});
    voice.connected = true;
    voice.group = "-1";
    // Tick notices by itself that the connection or the group differs from what was last shown,
    // without an event. The group "-1" stands for the lobby.
    view->Tick();
    EXPECT_EQ(Rows(), std::vector<std::string>{"note: Not in a group."});
}

TEST_F(UiMembers, TheRiderFirstThenNamesWithoutCaseThenIdsWithTheirMicrophones) {
    // The order of names depends on the locale, "Émile" above all, so it is fixed for the test.
    platform::testing::LocaleScope locale("en_US");
    voice.connected = true;
    voice.group = "alps";
    voice.selfId = 9;
    voice.AddMember(9, "Zoe", {{"mic", "on"}});  // the rider's own info decides, not this
    voice.AddMember(4, "bob", {{"mic", "on"}});
    voice.AddMember(2, "Bob", {{"mic", "off"}});
    voice.AddMember(7, "anna");
    // The value true is not the text "on", so this microphone counts as off, just like anna's, who
    // has no such entry.
    voice.AddMember(5, "Émile", {{"mic", true}});
    voice.ownInfo = {{"mic", "on"}};
    view->Refresh();
    // Zoe leads as the rider although her name sorts last. "Bob" and "bob" are equal without case,
    // so id 2 comes before id 4.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Zoe  (you) [you]|mic on", "anna|mic off", "Bob|mic off", "bob|mic on",
                                                "Émile|mic off"}));
    // The rider switches the microphone off: the Changed it raises rebuilds the rows.
    voice.ownInfo = {{"mic", "off"}};
    // Member 9 still says "on" in the member map. The row turns to "mic off" because the rider's
    // state is read from the own info.
    voice.changed.Raise();
    EXPECT_EQ(Rows().front(), "Zoe  (you) [you]|mic off");
    // A change inside the group does not alter connection or group: Tick leaves the rows.
    voice.AddMember(1, "Carl");
    view->Tick();
    EXPECT_EQ(Rows().size(), 5u);
    voice.group = "qc_friends";
    view->Tick();
    EXPECT_EQ(Rows().size(), 6u);
}

}  // namespace
