/*
 * Drives the pull gesture and the member list through a Shell that runs the interface frame by
 * frame. Pull tests queue pointer input, step the shell so that it reads the input, then tick the
 * pull and check the amount, the hint, the list's position and the refresh count. Member tests
 * connect the shell's voice controller to a local comm server, let a second session join a group
 * there, and read the drawn rows back as strings. The sorting test needs neither and calls the
 * static ordering function directly.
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
#include "CommClient/Session.h"
#include "server/RunningCommServer.h"
#include "ui/MembersView.h"
#include "voice/CadroVoice.h"
#include "voice/LoopbackServer.h"
#include "ui/PullToRefresh.h"

namespace {

using namespace platform::ui;
using cadro::MembersView;
using cadro::PullToRefresh;
using cadro::testing::Shell;

// A list with a hint above it and a separate pull area above both, over every screen.
class UiPull : public ::testing::Test {
protected:
    // The resources override is a local of this constructor, so the page has to be loaded before
    // the body ends. Pending Qt events are processed last, before a test asks the list for its
    // geometry.
    UiPull() {
        const char* source = std::getenv("CADRO_SOURCE_DIR");
        const auto fixtures = std::filesystem::path(source ? source : CADRO_TEST_SOURCE_DIR) / "tests/ui/fixtures";
        platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", fixtures.c_str());
        page = Element(Documents::Load("UI/PullList"));
        shell.ui->Root().Append(page);
        list = Find<ScrollView>(page, "list", "");
        hint = Find<Label>(page, "hint", "");
        QApplication::processEvents();
    }

    // With `slides` the list is its own pull area and moves with the finger; otherwise the
    // separate element takes the drag. The callback captures the fixture to count refreshes, so
    // the returned object must not outlive it.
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
        // Press, move and release each get a frame of their own, so the pull sees them as separate
        // states. The pull amount is half of `travel`: 128 units of drag give 64. With `release`
        // false the pointer stays down and the test has to release it.
        shell.input.Press(from);
        Frame(pull);
        shell.input.MoveTo(from + QPointF(0, travel));
        Frame(pull);
        if (release) {
            shell.input.Release();
            Frame(pull);
        }
    }
    // Taken from the list's current rectangle, so the point shifts while the list is pulled down.
    // Starting 200 units above the centre leaves room for a long downward drag.
    QPointF InList() const { return list.WorldRect().center() - QPointF(0, 200); }

    // Declared first so that it exists before the constructor body appends the page to its root,
    // and is destroyed after the element handles.
    Shell shell;
    Element page;
    ScrollView list;
    Label hint;
    int refreshes = 0;
};

TEST_F(UiPull, SixtyFourUnitsReleaseARefreshAndLessDoesNot) {
    auto pull = Make(true);
    EXPECT_FALSE(list.HasClass("pull-return"));
    // 127.8 / 2 = 63.9, just short of the 64 that arms a refresh.
    Drag(*pull, InList(), 127.8, false);
    EXPECT_FLOAT_EQ(pull->PullAmount(), 63.9f);
    EXPECT_EQ(hint.Text(), "Pull to refresh");
    EXPECT_FALSE(pull->PulledEnough());
    shell.input.Release();
    Frame(*pull);
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(list.HasClass("pull-return"));

    // 128 / 2 = 64, and the threshold itself already counts as enough.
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
    EXPECT_EQ(pull->PullAmount(), 0);
    EXPECT_EQ(hint.Text(), "Pull to refresh");
    EXPECT_TRUE(list.HasClass("pull-return"));
}

TEST_F(UiPull, ALongDragStopsAtTheMaximumAndScrollingDropsThePullWithoutEndingIt) {
    auto pull = Make(true);
    const QPointF start = InList();  // the list moves with the pull
    // 400 / 2 would be 200, but the amount is capped at 140. The list's offset and the hint's
    // height both follow the capped value.
    Drag(*pull, start, 400, false);
    EXPECT_FLOAT_EQ(pull->PullAmount(), 140);
    EXPECT_EQ(list.Translation(), QPointF(0, 140));
    EXPECT_EQ(hint.Widget()->minimumHeight(), 140);

    list.SetVerticalOffset(40);
    Frame(*pull);
    EXPECT_TRUE(pull->Pulling());
    EXPECT_EQ(pull->PullAmount(), 0);
    EXPECT_EQ(list.Translation(), QPointF(0, 0));
    // The pointer has not moved, yet the full 140 is back: the amount comes from the distance to
    // the start point on each tick and is not accumulated.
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
    // A drag of 200 would pull 100 and refresh if it were accepted, so a count of zero shows that
    // the dialog kept the pull from starting.
    shell.ui->ShowDialog("Still downloading", "", "", nullptr, false, "");
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(list.HasClass("pull-return"));
    shell.ui->CloseDialog();

    list.SetVerticalOffset(2);
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 0);
    list.SetVerticalOffset(1);  // one unit still counts as the top
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 1);
    list.SetVerticalOffset(0);
    // ReturnMs is in milliseconds and Frame takes seconds. The next press is placed relative to
    // the list's top edge, so the list must be at rest before that edge is read.
    Frame(*pull, PullToRefresh::ReturnMs / 1000.0);  // the list glides back to rest

    Drag(*pull, list.WorldRect().topLeft() - QPointF(0, 5), 200);  // above the list
    EXPECT_EQ(refreshes, 1);
    page.SetVisible(false);
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(UiPull, OnlyAPullOfMoreThanFiveUnitsBlocksTapsForAMoment) {
    auto pull = Make(true);
    // 10 / 2 = 5 is not more than five, so taps go through; 10.2 / 2 = 5.1 blocks them.
    Drag(*pull, InList(), 10);  // 5 units
    EXPECT_FALSE(pull->TapsBlocked());
    Drag(*pull, InList(), 10.2);
    EXPECT_TRUE(pull->TapsBlocked());
    // The block still holds 0.25 s after the release frame and is gone at 0.25 + 0.1 = 0.35 s, so
    // its length lies between the two.
    Frame(*pull, 0.25);
    EXPECT_TRUE(pull->TapsBlocked());
    Frame(*pull, 0.1);
    EXPECT_FALSE(pull->TapsBlocked());
}

TEST_F(UiPull, OverASeparateAreaOnlyTheHintGrows) {
    auto pull = Make(false);
    const QPointF inArea = Find<Element>(page, "pull-area", "").WorldRect().center();
    // The list is no pull area here, so a drag that would otherwise pull 100 is ignored.
    Drag(*pull, InList(), 200);
    EXPECT_EQ(refreshes, 0);
    Drag(*pull, inArea, 150, false);
    EXPECT_FLOAT_EQ(pull->PullAmount(), 75);
    EXPECT_EQ(hint.Widget()->minimumHeight(), 75);
    EXPECT_EQ(list.Translation(), QPointF(0, 0));
    shell.input.Release();
    Frame(*pull);
    EXPECT_EQ(refreshes, 1);
    // The return animation class goes to the hint's height alone, since the list never left its
    // place.
    EXPECT_TRUE(hint.HasClass("pull-return-height"));
    EXPECT_FALSE(list.HasClass("pull-return"));
}

// The map is keyed by id, so a repeated id in the list would replace the earlier member.
LibCommClient::MemberMap Members(std::initializer_list<std::pair<std::int32_t, const char*>> list) {
    LibCommClient::MemberMap members;
    for (const auto& [id, name] : list) {
        auto member = std::make_shared<LibCommClient::Member>();
        member->TpId = id;
        member->UserName = name;
        members[id] = member;
    }
    return members;
}

// The id is appended so that members with equal names can be told apart in the expected order.
std::vector<std::string> Names(const std::vector<LibCommClient::MemberPtr>& members) {
    std::vector<std::string> names;
    for (const auto& member : members) names.push_back(member->UserName + "#" + std::to_string(member->TpId));
    return names;
}

TEST(UiMembersOrder, TheRiderFirstThenNamesWithoutCaseInTheLocalesOrderThenIds) {
    platform::testing::LocaleScope locale("en_US");
    // Bob, bob and bob compare equal without case, so their ids 2, 3 and 4 decide. Zoe leads only
    // because 9 is passed as the rider's id; with 1, which no member has, anna comes first.
    const auto members = Members({{9, "Zoe"}, {4, "bob"}, {2, "Bob"}, {7, "anna"}, {5, "Émile"}, {3, "bob"}});
    EXPECT_EQ(Names(MembersView::Sorted(members, 9)),
              (std::vector<std::string>{"Zoe#9", "anna#7", "Bob#2", "bob#3", "bob#4", "Émile#5"}));
    EXPECT_EQ(Names(MembersView::Sorted(members, 1)).front(), "anna#7");
}

// The view over the app's real voice controller, connected to a real comm server that a second
// rider (the client library) shares.
class UiMembers : public ::testing::Test {
protected:
    UiMembers() {
        container = Element(new QWidget);
        shell.ui->Root().Append(container);
        view = std::make_unique<MembersView>(container, shell.Voice());
    }
    // The view goes first, while the container and voice controller it was built on still exist.
    // The second session is closed while the server is still running, and is null in a test where
    // nobody else joined.
    ~UiMembers() override {
        view.reset();
        if (other) other->Close();
    }
    // Each row as "name|chip" with the marker classes.
    std::vector<std::string> Rows() {
        // Runs before the children are read, so that rows the view has already dropped are not
        // counted.
        cadro::testing::DeleteRemoved();
        std::vector<std::string> rows;
        for (const Element& row : container.Children()) {
            if (row.HasClass("note")) {
                rows.push_back("note: " + Label(row.Widget()).Text());
                continue;
            }
            EXPECT_TRUE(row.HasClass("member-row"));
            const auto labels = row.Widget()->findChildren<QLabel*>();
            // An EXPECT does not stop the loop, so a short row is reported and skipped here before
            // labels[0] and labels[1] are read.
            if (labels.size() < 2) {
                ADD_FAILURE() << "a member row without its name and chip";
                continue;
            }
            Label name(labels[0]);
            Label chip(labels[1]);
            EXPECT_TRUE(name.HasClass("member-name") && chip.HasClass("mic-chip"));
            // The highlight class and the text must agree in both directions: present with "mic
            // on", absent with any other text.
            EXPECT_EQ(chip.HasClass("mic-chip--on"), chip.Text() == "mic on");
            rows.push_back(name.Text() + (name.HasClass("member-you") ? " [you]" : "") + "|" + chip.Text());
        }
        return rows;
    }
    // A second rider in `group` with its microphone on.
    void OtherJoins(const std::string& name, const std::string& group) {
        other = std::make_unique<LibCommClient::Session>("127.0.0.1", server.Port(), nullptr);
        ASSERT_EQ(other->Connect(), 0);
        other->UpdateUser("8", name, "test");
        other->JoinGroup(group, {{"mic", "on"}});
    }
    // The bar after the name makes this a match on the whole name: "Bob" does not find "Bobby|mic
    // on". The rider's own row has " [you]" before the bar.
    bool Shows(const std::string& name) {
        for (const std::string& row : Rows()) {
            if (row.starts_with(name + "|")) return true;
        }
        return false;
    }

    // Must stay above `shell`, whose initializer reads the server's port; it is also destroyed
    // after the shell and the second session.
    cadro::server::testing::RunningCommServer server{cadro::testing::LoopbackServer()};
    Shell shell{Shell::Options{.loggedIn = true, .commPort = server.Port()}};
    Element container;
    std::unique_ptr<MembersView> view;
    std::unique_ptr<LibCommClient::Session> other;
};

TEST_F(UiMembers, NotesWhenNotConnectedOrInTheLobbyThenTheGroupsRiders) {
    EXPECT_TRUE(Rows().empty());  // nothing until the owner shows it
    shell.Voice().Disconnect();
    view->Refresh();
    EXPECT_EQ(Rows(), std::vector<std::string>{"note: Not connected."});
    shell.Voice().Connect();
    // Connecting takes several frames. The condition ticks the view before it checks the
    // connection, so one more tick follows the wait to draw the connected state.
    ASSERT_TRUE(shell.StepUntil([&] {
        view->Tick();
        return shell.Comm().IsConnected();
    }));
    view->Tick();
    EXPECT_EQ(Rows(), std::vector<std::string>{"note: Not in a group."});

    shell.Voice().JoinGroup("alps");
    OtherJoins("Bob", "alps");
    // Bob's arrival has to travel through the server, so frames run until his row appears; only
    // then is the full list compared.
    ASSERT_TRUE(shell.StepUntil([&] {
        view->Tick();
        return Shows("Bob");
    }));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Ann  (you) [you]|mic off", "Bob|mic on"}));
}

// Riders choose their names: markup in one is text, not a picture or a heading.
TEST_F(UiMembers, ANameWithMarkupIsDrawnAsItsText) {
    const std::string name = "<img src=x width=4000><h1>Big</h1>";
    ASSERT_TRUE(shell.StepUntil([&] { return shell.Comm().IsConnected(); }));
    shell.Voice().JoinGroup("alps");
    OtherJoins(name, "alps");
    // This wait already proves that the name reaches the label unchanged, as Shows compares the
    // raw markup text.
    ASSERT_TRUE(shell.StepUntil([&] {
        view->Tick();
        return Shows(name);
    }));
    // Covers the labels at every depth of the container. Rendered as rich text the heading and
    // image would change the size, hence the bound on height as well as the format check.
    for (QLabel* label : container.Widget()->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        EXPECT_LT(label->sizeHint().height(), 200);
    }
}

}  // namespace
