#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <optional>

#include "UiTestSupport.h"
#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "comm/CadroComm.h"
#include "platform/testing/EnvScope.h"
#include "platform/ui/Documents.h"
#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"
#include "ui/MainScreen.h"
#include "ui/MembersView.h"
#include "platform/Component.h"
#include "platform/SceneObject.h"
#include "ui/RideScreen.h"
#include "ui/StartScreen.h"

namespace {

using namespace platform::ui;
using cadro::AppLog;
using cadro::CadroUI;
using cadro::UiPage;
using cadro::testing::DialogButtons;
using cadro::testing::Shell;
using cadro::testing::Tap;
using platform::Orientation;

// Builds a new entry on every call, with one HD video and the id "alps" by which the ride test
// recognises it.
std::shared_ptr<const cadro::TrailEntry> SomeTrail() {
    auto trail = std::make_shared<cadro::Trail>();
    trail->id = "alps";
    // videos must hold a value before V_HD can be written through it.
    trail->videos = cadro::TrailVideo{};
    trail->videos->V_HD = "alps_hd.mp4";
    return cadro::TrailEntry::TryBuild(trail, "https://localhost/trails/", "/tmp/cadro-ui-test-cache");
}

// A page that counts what the shell calls on it.
class CountingPage final : public UiPage {
public:
    CountingPage(Element root, CadroUI& ui) : UiPage(root, ui) {}
    // One over the shell's screens, made current.
    static std::unique_ptr<CountingPage> Shown(Shell& shell) {
        Element root(new QWidget);
        shell.ui->Root().Append(root);
        auto page = std::make_unique<CountingPage>(root, *shell.ui);
        // The root is already inside the shell's by now. Show calls OnShow, so the page comes back
        // with shows at 1.
        shell.ui->Show(*page);
        return page;
    }
    void OnShow() override { ++shows; }
    void OnHide() override { ++hides; }
    // Answers true, as a page does that has used the press itself.
    bool OnBack() override {
        ++backs;
        return true;
    }
    int shows = 0;
    int hides = 0;
    int backs = 0;
};

// Goes by what is visible instead of by Current(), so two screens left showing together would both
// be listed.
std::vector<std::string> ShownScreens(const CadroUI& ui) {
    std::vector<std::string> shown;
    // The casts give the list a single element type, without which the loop could not deduce one.
    for (const UiPage* page : {static_cast<const UiPage*>(&ui.Start()), static_cast<const UiPage*>(&ui.Main()),
                               static_cast<const UiPage*>(&ui.Ride())}) {
        EXPECT_TRUE(page->Root().HasClass("screen"));
        if (!page->Root().IsHidden()) shown.push_back(page->ClassName());
    }
    return shown;
}

TEST(UiShell, StartsOnTheStartScreenWithoutALoginAndOnTheMainScreenWithOne) {
    {
        Shell shell(false);
        EXPECT_EQ(ShownScreens(*shell.ui), std::vector<std::string>{"StartScreen"});
        EXPECT_EQ(shell.ui->Current(), &shell.ui->Start());
        EXPECT_FALSE(shell.Comm().IsActive());
    }
    {
        Shell shell(true);
        EXPECT_EQ(ShownScreens(*shell.ui), std::vector<std::string>{"MainScreen"});
        EXPECT_TRUE(shell.Comm().IsActive());
    }
}

TEST(UiShell, ARideStartedUprightTurnsToLandscapeAtOnceAndMayTurnBetweenItsSidesHalfASecondLater) {
    Shell shell(true);
    auto& screen = shell.Screen();
    // An upright size is what makes the forced turn necessary.
    screen.SetSize(450, 800);
    shell.ui->StartRide(SomeTrail());
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Ride());
    EXPECT_EQ(shell.ui->Ride().Trail()->Data->id, "alps");
    EXPECT_EQ(screen.CurrentOrientation(), Orientation::LandscapeLeft);
    EXPECT_GT(screen.Width(), screen.Height());
    EXPECT_FALSE(screen.AllowsPortrait());
    EXPECT_FALSE(screen.AllowsPortraitUpsideDown());
    EXPECT_TRUE(screen.AllowsLandscapeLeft() && screen.AllowsLandscapeRight());
    // The two steps stand on either side of the half second: 0.49 is just short of it, and 0.49 +
    // 0.02 = 0.51 is just past.
    shell.Step(0.49);
    EXPECT_EQ(screen.CurrentOrientation(), Orientation::LandscapeLeft);
    shell.Step(0.02);
    EXPECT_EQ(screen.CurrentOrientation(), Orientation::AutoRotation);
    EXPECT_FALSE(screen.AllowsPortrait());  // free between the landscape sides only
    EXPECT_TRUE(shell.ui->Root().HasClass("landscape"));
    EXPECT_FALSE(shell.ui->Root().HasClass("portrait"));

    // Already landscape: no forcing, automatic rotation among the landscape sides at once.
    shell.ui->ShowMain();
    // Counted after ShowMain, which keeps any call made by leaving the ride out of the difference.
    const auto calls = screen.OrientationCalls().size();
    shell.ui->StartRide(SomeTrail());
    // Exactly one more call: a forced turn would add LandscapeLeft first and AutoRotation only
    // later.
    ASSERT_EQ(screen.OrientationCalls().size(), calls + 1);
    EXPECT_EQ(screen.CurrentOrientation(), Orientation::AutoRotation);
    EXPECT_FALSE(screen.AllowsPortrait());
}

TEST(UiShell, LeavingTheRideWithinHalfASecondDropsThePendingStep) {
    Shell shell(true);
    auto& screen = shell.Screen();
    shell.ui->StartRide(SomeTrail());
    // The press is handled 0.2 + 0.1 = 0.3 seconds into the ride, while the change to automatic
    // rotation is still waiting.
    shell.Step(0.2);
    shell.input.PressBack();  // the ride screen ends the ride
    shell.Step(0.1);
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
    EXPECT_EQ(shell.ui->Ride().Trail(), nullptr);
    EXPECT_TRUE(screen.AllowsPortrait());
    // A copy, so calls made later show up as a difference.
    const auto calls = screen.OrientationCalls();
    ASSERT_EQ(calls.back(), Orientation::AutoRotation);
    // Brings the total to 0.8 seconds, past the moment the dropped step was due. Had it survived,
    // it would add another AutoRotation.
    shell.Step(0.5);
    EXPECT_EQ(screen.OrientationCalls(), calls);
}

TEST(UiShell, BackClosesOnlyTheDialogAndOtherwiseGoesToTheScreen) {
    Shell shell(true);
    auto page = CountingPage::Shown(shell);
    shell.ui->ShowDialog(
        "Log out?", "", "Log out", [] {}, false, "Keep");
    shell.input.PressBack();
    shell.Step();
    EXPECT_FALSE(shell.ui->Dialog());
    EXPECT_EQ(page->backs, 0);
    // With the dialog gone, the same press now reaches the page.
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(page->backs, 1);
    shell.Step();
    EXPECT_EQ(page->backs, 1);  // one press, one back
}

TEST(UiShell, ShowingTheCurrentPageCallsNothing) {
    Shell shell(true);
    auto page = CountingPage::Shown(shell);
    Element root = page->Root();
    shell.ui->Show(*page);
    // Still the 1 from Shown; a repeated OnShow would make it 2.
    EXPECT_EQ(page->shows, 1);
    EXPECT_EQ(page->hides, 0);
    // Guards against a switch that hides the outgoing page after showing the incoming one, which
    // are the same page here.
    EXPECT_FALSE(root.IsHidden());
    // The screen that was current before the page must stay hidden too.
    EXPECT_TRUE(shell.ui->Main().Root().IsHidden());
    shell.ui->ShowMain();
    EXPECT_EQ(page->hides, 1);
    EXPECT_TRUE(root.IsHidden());
}

TEST(UiShell, DialogsHaveTheirButtonsInOrderAndATapClosesBeforeItActs) {
    Shell shell;
    struct Case {
        const char* name;
        bool withAction;
        bool destructive;
        std::vector<std::pair<std::string, bool>> buttons;
    };
    // Every case passes the same labels, "Purge" and "Keep", so the buttons expected differ only
    // through the action and the red flag.
    const Case cases[] = {
        {"message", false, true, {{"OK", false}}},  // no action: only OK, never red
        {"confirm", true, false, {{"Keep", false}, {"Purge", false}}},
        {"destructive", true, true, {{"Keep", false}, {"Purge", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        // Starts true, so only an action that runs and finds no open dialog can turn it false.
        bool openWhileRunning = true;
        // Left empty for the message case, which is how the shell is told there is nothing to
        // confirm.
        std::function<void()> action;
        if (c.withAction) action = [&] { ++runs, openWhileRunning = static_cast<bool>(shell.ui->Dialog()); };
        shell.ui->ShowDialog("Purge the video?", "It can be downloaded again.", "Purge", action, c.destructive, "Keep");
        Element dialog = shell.ui->Dialog();
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog.HasClass("dialog-backdrop"));
        EXPECT_EQ(dialog.Widget()->parentWidget(), shell.ui->Root().Widget());
        // Qt draws later siblings above earlier ones, so the last child covers the screens.
        EXPECT_EQ(shell.ui->Root().Children().back(), dialog);  // above every screen
        std::vector<std::string> texts;
        for (QLabel* label : dialog.Widget()->findChildren<QLabel*>()) texts.push_back(Label(label).Text());
        EXPECT_EQ(texts, (std::vector<std::string>{"Purge the video?", "It can be downloaded again."}));
        EXPECT_EQ(DialogButtons(*shell.ui), c.buttons);
        auto buttons = dialog.Widget()->findChildren<QPushButton*>();
        // The last button is the one that acts: "Purge" where there is an action, otherwise the
        // lone "OK".
        Tap(Element(buttons.back()));
        EXPECT_FALSE(shell.ui->Dialog());
        EXPECT_EQ(runs, c.withAction ? 1 : 0);
        // Without an action nothing ever changes the flag, so it says something only here.
        if (c.withAction) {
            EXPECT_FALSE(openWhileRunning);
        }
        // Comes last in the round, because the dialog handle and button pointers above belong to
        // the removed dialog.
        cadro::testing::DeleteRemoved();
    }
}

TEST(UiShell, AnActionListEndsWithCancelAndLeavesAnEmptyMessageOut) {
    Shell shell;
    std::vector<std::string> ran;
    // Each entry is a label, its action and whether it is red. "Cancel" is not passed in; the
    // shell adds it.
    shell.ui->ShowActions(
        "Song", "",
        {{"Play", [&] { ran.push_back("Play"); }, false}, {"Delete", [&] { ran.push_back("Delete"); }, true}});
    Element dialog = shell.ui->Dialog();
    EXPECT_EQ(DialogButtons(*shell.ui),
              (std::vector<std::pair<std::string, bool>>{{"Play", false}, {"Delete", true}, {"Cancel", false}}));
    std::vector<std::string> labels;
    for (QLabel* label : dialog.Widget()->findChildren<QLabel*>()) labels.push_back(Label(label).Classes().front());
    // An empty message gets no label at all, not an empty one that would still take up space.
    EXPECT_EQ(labels, std::vector<std::string>{"dialog-title"});
    // Index 1 is "Delete". The comparison below also proves that "Play" did not run.
    Tap(Element(dialog.Widget()->findChildren<QPushButton*>()[1]));
    EXPECT_EQ(ran, std::vector<std::string>{"Delete"});
}

// A rectangle in the panel's coordinates.
QRect InPanel(const CadroUI& ui, const QWidget* widget) {
    // mapTo needs the root to be an ancestor of the widget, which holds for anything inside an
    // open dialog.
    return QRect(widget->mapTo(ui.Root().Widget(), QPoint(0, 0)), widget->size());
}

// The box is a 320-wide card in the middle of the screen, 16 inside and 12 between its blocks; a
// confirmation's buttons sit 8 apart at the right, the confirm one last and filled; an action
// list's buttons fill the box's width, 8 apart, with a quieter "Cancel" last.
TEST(UiShell, DialogsAreCentredCardsWithTheirButtonsSpacedAndAligned) {
    Shell shell;
    const QSize window = shell.ui->Root().Widget()->size();
    // Looked up on every call, since each new dialog replaces the widgets of the one before.
    auto box = [&] { return shell.ui->Dialog().Widget()->findChild<QWidget*>("dialog"); };
    auto buttons = [&] { return shell.ui->Dialog().Widget()->findChildren<QPushButton*>(); };
    // Qt lays widgets out through posted events, so positions are final only once these have been
    // processed after the step.
    auto settle = [&] {
        shell.Step();
        QApplication::processEvents();
    };

    shell.ui->ShowDialog("Purge the video?", "It can be downloaded again.", "Purge", [] {}, true, "Keep");
    settle();
    const QRect card = InPanel(*shell.ui, box());
    EXPECT_EQ(card.width(), 320);
    // One pixel of slack for whole-number centres: in a window 800 wide, a card from 240 to 559
    // has its centre at 399, while half the window is 400.
    EXPECT_NEAR(card.center().x(), window.width() / 2, 1);
    EXPECT_NEAR(card.center().y(), window.height() / 2, 1);
    const QRect title = InPanel(*shell.ui, box()->findChildren<QLabel*>()[0]);
    const QRect message = InPanel(*shell.ui, box()->findChildren<QLabel*>()[1]);
    EXPECT_EQ(title.left() - card.left(), 16);
    EXPECT_EQ(title.top() - card.top(), 16);
    // QRect::bottom() is the last row inside, hence the extra 1. A title ending at row 35 and a
    // message starting at row 48 have 48 - 35 - 1 = 12 rows between them.
    EXPECT_EQ(message.top() - title.bottom() - 1, 12);
    const QRect keep = InPanel(*shell.ui, buttons()[0]);
    const QRect purge = InPanel(*shell.ui, buttons()[1]);
    EXPECT_EQ(purge.left() - keep.right() - 1, 8);
    // No extra 1 here, as both edges are the last column inside their rectangles.
    EXPECT_EQ(card.right() - purge.right(), 16);
    EXPECT_EQ(card.bottom() - purge.bottom(), 16);
    EXPECT_EQ(keep.top() - message.bottom() - 1, 12);
    EXPECT_TRUE(Button(buttons()[0]).HasClass("btn--secondary"));
    EXPECT_TRUE(Button(buttons()[1]).HasClass("btn--red"));

    shell.ui->ShowDialog("Still downloading", "42% so far.", "", nullptr, false, "");
    settle();
    // A lone button is the primary one, and it keeps to the right edge like a confirm button.
    EXPECT_TRUE(Button(buttons()[0]).HasClass("btn--primary"));
    EXPECT_EQ(InPanel(*shell.ui, box()).right() - InPanel(*shell.ui, buttons()[0]).right(), 16);

    shell.ui->ShowActions("Song", "", {{"Play", [] {}, false}, {"Delete", [] {}, true}});
    settle();
    const QRect list = InPanel(*shell.ui, box());
    EXPECT_EQ(list.width(), 320);
    const auto actions = buttons();
    // Stops the test before the indexing below if the list is not "Play", "Delete" and the added
    // "Cancel".
    ASSERT_EQ(actions.size(), 3);
    for (int i = 0; i < actions.size(); ++i) {
        const QRect each = InPanel(*shell.ui, actions[i]);
        EXPECT_EQ(each.left() - list.left(), 16);
        // The card's 320 less 16 on each side leaves 288.
        EXPECT_EQ(each.width(), 320 - 32);
        if (i > 0) {
            EXPECT_EQ(each.top() - InPanel(*shell.ui, actions[i - 1]).bottom() - 1, 8);
        }
    }
    EXPECT_EQ(Button(actions.back()).Text(), "Cancel");
    EXPECT_TRUE(Button(actions.back()).HasClass("btn--secondary"));
    EXPECT_FALSE(Button(actions[0]).HasClass("btn--secondary"));
}

TEST(UiShell, ASecondDialogReplacesTheFirstWithoutRunningItsActions) {
    Shell shell;
    int firstRuns = 0;
    shell.ui->ShowDialog(
        "Cancel the download?", "", "Cancel download", [&] { ++firstRuns; }, true, "Keep");
    Element first = shell.ui->Dialog();
    shell.ui->ShowDialog("Can't download", "No space left.", "", nullptr, false, "");
    EXPECT_NE(shell.ui->Dialog(), first);
    // The replaced dialog is hidden and detached at once, but its widget is still there to be
    // asked.
    EXPECT_TRUE(first.Widget()->isHidden());
    EXPECT_EQ(first.Widget()->parentWidget(), nullptr);
    int dialogs = 0;
    // Adds 1 per child with the backdrop class, so a first dialog left in place would make it 2.
    for (const Element& child : shell.ui->Root().Children()) dialogs += child.HasClass("dialog-backdrop");
    EXPECT_EQ(dialogs, 1);
    cadro::testing::DeleteRemoved();
    // Read after DeleteRemoved, so an action run while the old dialog is destroyed would be
    // counted as well.
    EXPECT_EQ(firstRuns, 0);
}

TEST(UiShell, ALoginExpiredDuringARideLeadsToTheStartScreenWithTheMessageOnceAfterIt) {
    Shell shell(true);
    shell.ui->StartRide(SomeTrail());
    shell.Account().SessionExpired.Raise();
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Ride());
    shell.input.PressBack();
    shell.Step();
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Start());
    Label message = shell.ui->Start().Find<Label>("message");
    EXPECT_EQ(message.Text(), CadroUI::ExpiredMessage);
    EXPECT_FALSE(message.IsHidden());
    // Once: the next visit of the start screen has no message.
    shell.ui->ShowMain();
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
    shell.ui->ShowStart();
    EXPECT_TRUE(message.IsHidden());

    // Outside a ride the start screen comes at once.
    shell.ui->ShowMain();
    shell.Account().SessionExpired.Raise();
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Start());
    EXPECT_EQ(message.Text(), CadroUI::ExpiredMessage);
}

// A dialog belongs to the screen it was opened over: a change of screen (here a login that
// expires on the main screen) closes it, and its confirm can no longer run.
TEST(UiShell, ChangingTheScreenClosesTheOpenDialog) {
    Shell shell(true);
    int confirmed = 0;
    shell.ui->ShowDialog("Log out?", "", "Log out", [&] { ++confirmed; }, true, "Cancel");
    const Element dialog = shell.ui->Dialog();
    ASSERT_TRUE(dialog);
    shell.Account().SessionExpired.Raise();
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Start());
    EXPECT_FALSE(shell.ui->Dialog());
    EXPECT_TRUE(dialog.Widget()->isHidden());
    shell.Step();
    EXPECT_EQ(confirmed, 0);
}

// Taps land where the rider's finger is: a button under a dialog gets nothing.
TEST(UiShell, AButtonUnderADialogTakesNoTap) {
    Shell shell;
    Button guest = shell.ui->Start().Find<Button>("guest");
    shell.ui->ShowDialog("Note", "Something happened.", "", nullptr, false, "");
    shell.Step();
    Tap(guest);
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Start());
    shell.ui->CloseDialog();
    shell.Step();
    Tap(guest);
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
}

// A members view on the app's object, let go in OnDestroy as the UI lets go of its pages: the
// components' OnDestroy all run before any is deleted, and the voice controller's raise events in
// theirs.
class MembersHolder final : public platform::Component {
public:
    void Hold(Element container, cadro::CadroVoice& voice) {
        view = std::make_unique<cadro::MembersView>(container, voice);
        view->Refresh();
    }

protected:
    void OnDestroy() override { view.reset(); }

private:
    std::unique_ptr<cadro::MembersView> view;
};

// The app ends with every screen built and a view subscribed to the voice controller, in a group:
// the voice controller's last Changed and Disconnected reach no widget that is gone.
TEST(UiShell, TheAppEndsCleanlyWithEveryScreenBuiltAndAMembersViewSubscribed) {
    auto shell = std::make_unique<Shell>(true);
    shell->ui->StartRide(SomeTrail());
    shell->ui->ShowMain();
    for (int tab = 0; tab < cadro::MainScreen::TabCount; ++tab) shell->ui->Main().SelectTab(tab);
    Element container(new QWidget);
    shell->ui->Main().Root().Append(container);
    shell->App().Object().AddComponent<MembersHolder>().Hold(container, shell->Voice());
    shell->Voice().JoinGroup("alps");
    shell->Step();
    shell.reset();  // under the address sanitizer, a use of a freed widget or event fails here
}

TEST(UiShell, ARotationOrANewSafeAreaAppliesInTheNextFrame) {
    Shell shell(true);
    auto& screen = shell.Screen();
    Element root = shell.ui->Root();
    std::vector<Element> safe;
    for (QWidget* widget : root.Widget()->findChildren<QWidget*>()) {
        // Collected from all descendants, so elements of hidden screens have to be padded too.
        if (Element(widget).HasClass("safe-area")) safe.emplace_back(widget);
    }
    ASSERT_FALSE(safe.empty()) << "the documents mark the elements the safe area pads";
    EXPECT_TRUE(root.HasClass("portrait"));

    screen.Rotate();
    EXPECT_TRUE(root.HasClass("portrait"));  // not before the frame
    shell.Step();
    EXPECT_TRUE(root.HasClass("landscape"));
    EXPECT_FALSE(root.HasClass("portrait"));

    // A notch of 30 on the left and a bar of 20 at the bottom of an 800 x 450 screen.
    screen.SetSafeArea({30, 0, 770, 430});
    shell.Step();
    for (const Element& element : safe) EXPECT_EQ(element.Padding(), QMarginsF(30, 0, 0, 20)) << element.Name();
}

// The panel's first paint, through to the calls Qt queues after it.
void PaintFirstFrame(const CadroUI& ui) {
    QWidget* root = ui.Root().Widget();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
    root->repaint();
    QCoreApplication::processEvents();
}

bool Logged(Shell& shell, const std::string& line) {
    const auto lines = shell.Logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(UiShell, AMissingDocumentStopsTheUiAndAMissingFontOnlyLogs) {
    cadro::testing::EnsureApplication();
    platform::testing::TempFolder folder;
    const std::filesystem::path source = std::getenv("CADRO_RESOURCES_DIR");
    std::filesystem::create_directories(folder.Path() / "UI");
    {
        // The app runs on without its UI and says why.
        platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", folder.Path().c_str());
        Shell shell(Shell::Options{.ui = false});
        EXPECT_EQ(shell.App().Ui(), nullptr);
        EXPECT_TRUE(Logged(shell, "UI not started: UI layout missing: Resources/UI/StartScreen.ui"));
    }
    std::filesystem::copy(source / "UI", folder.Path() / "UI", std::filesystem::copy_options::recursive);
    // A screen or a tab that is built only later stops the UI at the start all the same.
    for (const char* name : {"RideScreen", "MeTab"}) {
        SCOPED_TRACE(name);
        const auto document = folder.Path() / "UI" / (std::string(name) + ".ui");
        const auto aside = folder.Path() / (std::string(name) + ".ui");
        std::filesystem::rename(document, aside);
        {
            platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", folder.Path().c_str());
            Shell shell(Shell::Options{.loggedIn = true, .ui = false});
            EXPECT_EQ(shell.App().Ui(), nullptr);
            EXPECT_TRUE(Logged(shell, std::string("UI not started: UI layout missing: Resources/UI/") + name + ".ui"));
        }
        std::filesystem::rename(aside, document);
    }
    platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", folder.Path().c_str());
    Shell shell;
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Start());
    // The font is looked for once the first frame is out.
    PaintFirstFrame(*shell.ui);
    shell.Step();
    EXPECT_TRUE(Logged(shell, "Chinese font not loaded: Resources/Fonts/NotoSansSC-Regular"));
}

// Any font file of the system as the app's Chinese font, for a test of when it is added.
std::optional<std::filesystem::path> SomeFontFile() {
    std::error_code ec;
    for (const char* folder : {"/usr/share/fonts", "/usr/local/share/fonts"}) {
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".ttf") return it->path();
        }
    }
    return std::nullopt;
}

// Adding the font reads its file and scans its glyphs: that waits until the first frame is drawn,
// and then the panel's texts fall back to it.
TEST(UiShell, TheChineseFontIsAddedAfterTheFirstFrameIsDrawn) {
    cadro::testing::EnsureApplication();
    const auto font = SomeFontFile();
    if (!font) GTEST_SKIP() << "no font file on this machine";
    platform::testing::TempFolder folder;
    const std::filesystem::path source = std::getenv("CADRO_RESOURCES_DIR");
    std::filesystem::copy(source, folder.Path(), std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(folder.Path() / "Fonts");
    std::filesystem::remove(folder.Path() / "Fonts" / "NotoSansSC-Regular.ttf");
    std::filesystem::create_symlink(*font, folder.Path() / "Fonts" / "NotoSansSC-Regular.ttf");
    platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", folder.Path().c_str());
    const auto family = platform::ui::Documents::LoadFont(CadroUI::FontName);
    ASSERT_TRUE(family);

    // Glyphs the app's font lacks are looked for in the substitutes of its family.
    const QString appFamily = QApplication::font().family();
    QFont::removeSubstitutions(appFamily);
    Shell shell;
    shell.Step();
    EXPECT_FALSE(QFont::substitutes(appFamily).contains(*family, Qt::CaseInsensitive));
    PaintFirstFrame(*shell.ui);
    EXPECT_TRUE(QFont::substitutes(appFamily).contains(*family, Qt::CaseInsensitive))
        << QFont::substitutes(appFamily).join(", ").toStdString();
    EXPECT_FALSE(Logged(shell, "Chinese font not loaded: Resources/Fonts/NotoSansSC-Regular"));
    QFont::removeSubstitutions(appFamily);
}

std::vector<std::string> BuiltScreens(const CadroUI& ui) {
    std::vector<std::string> built;
    for (QWidget* child : ui.Root().Widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (Element(child).HasClass("screen")) built.push_back(child->objectName().toStdString());
    }
    return built;
}

int BuiltTabs(const cadro::MainScreen& main) {
    int built = 0;
    for (QWidget* child :
         main.Find<Element>("tab-content").Widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (Element(child).HasClass("tab-page")) ++built;
    }
    return built;
}

// A start builds the screen it shows and, on the main screen, the tab it shows; the others come
// when first wanted, once.
TEST(UiShell, AStartBuildsOnlyWhatItShows) {
    {
        Shell shell(false);
        EXPECT_EQ(BuiltScreens(*shell.ui).size(), 1u);
        Tap(shell.ui->Start().Find<Button>("guest"));
        EXPECT_EQ(shell.ui->Current(), &shell.ui->Main());
        EXPECT_EQ(BuiltScreens(*shell.ui).size(), 2u);
    }
    Shell shell(true);
    EXPECT_EQ(BuiltScreens(*shell.ui).size(), 1u);
    cadro::MainScreen& main = shell.ui->Main();
    EXPECT_EQ(BuiltTabs(main), 1);
    Tap(main.Find<Button>("tab-audio"));
    EXPECT_EQ(BuiltTabs(main), 2);
    UiPage* audio = &main.Tab(3);
    EXPECT_FALSE(audio->Root().IsHidden());
    main.SelectTab(cadro::MainScreen::HomeTab);
    main.SelectTab(3);
    EXPECT_EQ(&main.Tab(3), audio);
    EXPECT_EQ(BuiltTabs(main), 2);

    shell.ui->StartRide(SomeTrail());
    EXPECT_EQ(BuiltScreens(*shell.ui).size(), 2u);
    EXPECT_EQ(shell.ui->Current(), &shell.ui->Ride());
}

// A screen built after the shape was applied gets the safe area at once, not at the next change.
TEST(UiShell, AScreenBuiltLaterIsPaddedToTheSafeArea) {
    Shell shell(false);
    shell.Screen().SetSafeArea({0, 24, 450, 760});
    shell.Step();
    Tap(shell.ui->Start().Find<Button>("guest"));
    std::vector<Element> safe;
    for (QWidget* widget : shell.ui->Main().Root().Widget()->findChildren<QWidget*>()) {
        if (Element(widget).HasClass("safe-area")) safe.emplace_back(widget);
    }
    if (Element(shell.ui->Main().Root()).HasClass("safe-area")) safe.push_back(shell.ui->Main().Root());
    ASSERT_FALSE(safe.empty()) << "the main screen's document marks what the safe area pads";
    for (const Element& element : safe) EXPECT_EQ(element.Padding(), QMarginsF(0, 24, 0, 16)) << element.Name();
}

}  // namespace
