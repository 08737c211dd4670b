#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QWindow>
#include <filesystem>
#include <memory>

#include "UiTestSupport.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/FakeScreen.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Documents.h"
#include "platform/ui/Foldout.h"
#include "platform/ui/Glide.h"
#include "platform/ui/Panel.h"
#include "platform/ui/Pieces.h"

namespace {

using namespace platform::ui;
using cadro::testing::EnsureApplication;
using cadro::testing::Tap;

// The environment variable wins over the path compiled in, so a binary can run against a source
// tree that lies elsewhere.
std::string FixturesDir() {
    const char* source = std::getenv("CADRO_SOURCE_DIR");
    return (std::filesystem::path(source ? source : CADRO_TEST_SOURCE_DIR) / "tests" / "ui" / "fixtures").string();
}

// The fixture document in a shown panel, with a theme of the test's choosing.
class UiToolkit : public ::testing::Test {
protected:
    // The order matters: widgets need the application first, and the document has to be in a shown
    // panel with its events processed before a test can tap it or read its geometry.
    void SetUp() override {
        EnsureApplication();
        // This lasts for SetUp only, so the load has to happen inside it; a test that loads
        // another document sets the variable again.
        platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", FixturesDir().c_str());
        panel = std::make_unique<Panel>(nullptr);
        doc = Element(Documents::Load("UI/Kinds"));
        panel->Root().Append(doc);
        panel->Root().Widget()->show();
        QApplication::processEvents();
    }
    // Runs while the panel is still alive, because the fixture's members go after TearDown.
    // Widgets that a test took out of the tree are deleted here and do not linger into the next
    // test.
    void TearDown() override { cadro::testing::DeleteRemoved(); }

    std::unique_ptr<Panel> panel;
    Element doc;
};

// A lookup either returns an element of the asked kind or throws std::invalid_argument, whose text
// is built from the page name passed in, the kind and the element name.
TEST_F(UiToolkit, FindsByKindAndNameInDocumentOrderAndSaysWhatIsMissing) {
    // Two elements share a name: each kind finds its own, "element" the first of both.
    EXPECT_EQ(Find<Button>(doc, "twin", "Page").Text(), "A button named twin");
    EXPECT_EQ(Find<Label>(doc, "twin", "Page").Text(), "A label named twin");
    EXPECT_TRUE(Button::Matches(Find<Element>(doc, "twin", "Page").Widget()));
    EXPECT_TRUE(Find<TextField>(doc, "field", "Page"));
    EXPECT_TRUE(Find<DropDown>(doc, "choice", "Page"));
    EXPECT_TRUE(Find<FoldoutElement>(doc, "fold", "Page"));
    EXPECT_TRUE(Find<ScrollView>(doc, "scroll", "Page"));

    struct Case {
        std::function<void()> find;
        const char* message;
    };
    // Most of these names do exist, but as another kind: "field" is a text field, so asking for a
    // label of that name has to fail just as an unknown name does.
    const Case cases[] = {
        {[&] { Find<Label>(doc, "field", "StartScreen"); }, "StartScreen: no label named 'field'"},
        {[&] { Find<Button>(doc, "nothing", "MainScreen"); }, "MainScreen: no button named 'nothing'"},
        {[&] { Find<TextField>(doc, "twin", "P"); }, "P: no text field named 'twin'"},
        {[&] { Find<DropDown>(doc, "field", "P"); }, "P: no drop-down field named 'field'"},
        {[&] { Find<FoldoutElement>(doc, "scroll", "P"); }, "P: no foldout named 'scroll'"},
        {[&] { Find<ScrollView>(doc, "fold", "P"); }, "P: no scroll view named 'fold'"},
        {[&] { Find<Element>(doc, "kinds", "P"); }, "P: no element named 'kinds'"},  // below the root only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.find();
            // Does not leave the test as FAIL would, so the remaining cases still run.
            ADD_FAILURE() << "found";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST_F(UiToolkit, AMissingDocumentFailsWithItsName) {
    platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", FixturesDir().c_str());
    try {
        Documents::Load("UI/NoSuchScreen");
        FAIL() << "loaded";
    } catch (const MissingResource& error) {
        EXPECT_STREQ(error.what(), "UI layout missing: Resources/UI/NoSuchScreen.ui");
    }
}

// The documents use Qt's widgets and ours: loading one brings in no designer plug-in (the one Qt
// installs is Qt Quick's widget, which would load Qt Quick and QML), and Qt's plug-in folders are
// as they were.
TEST_F(UiToolkit, LoadingADocumentBringsInNoDesignerPlugIn) {
    const QStringList paths = QCoreApplication::libraryPaths();
    platform::testing::EnvScope resources("CADRO_RESOURCES_DIR", FixturesDir().c_str());
    delete Documents::Load("UI/Kinds");
    EXPECT_EQ(QCoreApplication::libraryPaths(), paths);
    for (const char* library : {"libQt6QuickWidgets.so.6", "libQt6Quick.so.6", "libQt6Qml.so.6"}) {
        void* loaded = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(loaded, nullptr) << library;
        if (loaded) dlclose(loaded);
    }
}

TEST_F(UiToolkit, ClassesChangeOnlyWhenTheyDifferAndHiddenHides) {
    // The class list is a set kept in the order of adding: a second "caption" or "big" adds no
    // entry, and switching off a class that is absent changes nothing.
    Label twin = Find<Label>(doc, "twin", "P");
    EXPECT_TRUE(twin.HasClass("caption"));
    twin.AddClass("caption");
    twin.AddClass("big");
    twin.EnableClass("big", true);
    EXPECT_EQ(twin.Classes(), (std::vector<std::string>{"caption", "big"}));
    twin.RemoveClass("caption");
    twin.EnableClass("nope", false);
    EXPECT_EQ(twin.Classes(), (std::vector<std::string>{"big"}));

    // "hidden" from the document hides; the switch both ways.
    Element gone = Find<Element>(doc, "gone", "P");
    Element inside = Find<Element>(doc, "inside-gone", "P");
    // isHidden reads the widget's own flag, while ShownInHierarchy also takes the ancestors into
    // account. So "inside-gone" counts as not shown because of its parent, and comes back without
    // being touched itself.
    EXPECT_TRUE(gone.Widget()->isHidden());
    EXPECT_FALSE(inside.ShownInHierarchy());
    gone.SetVisible(true);
    EXPECT_FALSE(gone.Widget()->isHidden());
    EXPECT_TRUE(inside.ShownInHierarchy());
    // Showing the element leaves "box" as its one class, with no trace of "hidden".
    EXPECT_EQ(gone.Classes(), (std::vector<std::string>{"box"}));
    twin.SetVisible(false);
    EXPECT_TRUE(twin.Widget()->isHidden());
    EXPECT_FALSE(twin.ShownInHierarchy());

    // Outside a panel nothing counts as shown.
    QWidget loose;
    EXPECT_FALSE(Element(&loose).ShownInHierarchy());
}

// A class change on a parent can alter the look of children whose own classes stay as they are.
// The panel therefore needs to know which classes the theme uses on ancestors.
TEST_F(UiToolkit, AClassChangeRestylesTheDescendantsTheThemeStylesThroughIt) {
    panel->SetTheme(R"(QLabel { color: #ffffff; }
        [class~="box"] QLabel { color: #ff0000; }
        QLabel[class~="caption"]:hover { color: #00ff00; })");
    // Classes left of a descendant or child combinator are collected, in either quote style: "box"
    // and "row". "caption" sits on the styled label itself, so a change of it concerns no
    // descendants and it stays out.
    EXPECT_EQ(
        Panel::AncestorClasses(R"([class~="box"] QLabel, [class~='row'] > #x {} QLabel[class~="caption"]:hover {})"),
        (QSet<QString>{"box", "row"}));
    Element gone = Find<Element>(doc, "gone", "P");
    auto* inside = static_cast<QLabel*>(Find<Label>(doc, "inside-gone", "P").Widget());
    // Without the class the label falls back to the plain white rule, and with it the red rule
    // applies again. The label's palette is read right after each change, so the restyling must
    // not wait for a later event.
    gone.RemoveClass("box");
    EXPECT_EQ(inside->palette().color(QPalette::WindowText), QColor("#ffffff"));
    gone.AddClass("box");
    EXPECT_EQ(inside->palette().color(QPalette::WindowText), QColor("#ff0000"));
}

TEST_F(UiToolkit, TextsFieldsAndDropDowns) {
    TextField field = Find<TextField>(doc, "field", "P");
    // Counts the widget's own signal: setting "a" twice gives one change, so writing back an
    // unchanged text sets off no listeners.
    QSignalSpy edits(field.Widget(), &QLineEdit::textChanged);
    field.SetText("a");
    field.SetText("a");
    EXPECT_EQ(edits.count(), 1);
    field.SetPlaceholder("Email");
    field.SetMasked(true);
    field.SetEmailInput();
    EXPECT_EQ(field.Widget()->placeholderText(), "Email");
    EXPECT_EQ(field.Widget()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(field.Widget()->inputMethodHints() & Qt::ImhEmailCharactersOnly);

    DropDown choice = Find<DropDown>(doc, "choice", "P");
    std::vector<std::string> changes;
    choice.OnChange([&](const std::string& value) { changes.push_back(value); });
    choice.SetChoices({"one", "two", "three"});
    // Sets the selection without calling the listener, which lets code fill in a stored value
    // without it looking like a choice of the rider.
    choice.SetValueWithoutNotify("two");
    EXPECT_EQ(choice.Value(), "two");
    EXPECT_TRUE(changes.empty());
    // "two" moves from index 1 to index 0 here. The selection follows the text and not the index,
    // and refilling the list is not reported as a change.
    choice.SetChoices({"two", "three"});  // the value stays, silently
    EXPECT_EQ(choice.Value(), "two");
    // The first call changes the value and notifies; the second finds it already set, so a single
    // "three" is recorded.
    choice.SetValue("three");
    choice.SetValue("three");
    EXPECT_EQ(changes, (std::vector<std::string>{"three"}));
    // The rider picks with the keyboard, as with the mouse.
    QTest::keyClick(choice.Widget(), Qt::Key_Up);
    EXPECT_EQ(changes, (std::vector<std::string>{"three", "two"}));
}

TEST_F(UiToolkit, AFoldoutFromADocumentHoldsItsChildrenUnderItsHeader) {
    FoldoutElement fold = Find<FoldoutElement>(doc, "fold", "P");
    EXPECT_EQ(fold.Title(), "More");
    EXPECT_TRUE(fold.IsOpen());
    EXPECT_TRUE(fold.HasClass("foldout--open"));
    Element content = fold.Content();
    // Children written inside the foldout in the document end up in its content widget, in
    // document order and with the document's spacing of 7, and can still be found by name from the
    // root.
    QWidget* first = Find<Label>(doc, "fold-first", "P").Widget();
    QWidget* rowButton = Find<Button>(doc, "fold-button", "P").Widget();
    EXPECT_EQ(first->parentWidget(), content.Widget());
    EXPECT_EQ(rowButton->parentWidget(), content.Widget());
    EXPECT_EQ(content.Widget()->layout()->spacing(), 7);
    EXPECT_EQ(content.Widget()->layout()->indexOf(first), 0);
    // The label's position is relative to the content and the header's to the foldout, so the
    // content's y is subtracted to compare them. With a header 30 high at the top and the content
    // at y 30, the header's bottom is 29, the limit is 29 - 30 = -1, and a label at 0 lies below
    // it.
    EXPECT_GT(first->geometry().top(), fold.Widget()->Header()->geometry().bottom() - content.Widget()->y());

    std::vector<bool> toggles;
    fold.OnToggle([&](bool open) { toggles.push_back(open); });
    // A tap on the header and SetOpen in code both reach the toggle listener, each with the new
    // state. The "foldout--open" class follows the state so that the theme can react to it.
    Tap(Element(fold.Widget()->Header()));
    EXPECT_FALSE(fold.IsOpen());
    EXPECT_TRUE(content.Widget()->isHidden());
    EXPECT_FALSE(fold.HasClass("foldout--open"));
    fold.SetOpen(true);
    EXPECT_EQ(toggles, (std::vector<bool>{false, true}));
    fold.SetTitle("Less");
    // Compared by its end, so that whatever the header puts before the title does not matter.
    EXPECT_TRUE(fold.Widget()->Header()->text().endsWith("Less"));

    // Made in code it is whole at once.
    Foldout made;
    // The content has its layout right after construction, so children can be added at once.
    // Unlike the one in the document, a foldout made in code starts closed.
    EXPECT_TRUE(made.Content()->layout());
    EXPECT_FALSE(made.IsOpen());
}

// A long line ends in "..." to fit its width instead of widening the page, keeps its whole text for
// the code (and as its tooltip), and grows back when there is room.
TEST_F(UiToolkit, LongLabelsAndFoldoutTitlesAreShortenedToTheirWidth) {
    const std::string whole = "Trainer: Cadence Trainer 5A2F, connected, 180 W, 85 rpm, strong signal";
    QWidget box;
    // The layout belongs to the box, and addWidget makes the box the parent of the label and the
    // foldout. They are deleted with the box, and the wrappers delete nothing.
    auto* column = new QVBoxLayout(&box);
    Label label(new QLabel);
    label.ElideToWidth();
    auto* fold = new Foldout;
    column->addWidget(label.Widget());
    column->addWidget(fold);
    box.resize(200, 200);
    box.show();
    label.SetText(whole);
    FoldoutElement(fold).SetTitle(whole);
    // The shortening depends on the width the layout hands out, so it can be checked only after
    // the events have run.
    QApplication::processEvents();

    // A layout gives its window a minimum size. If the label or header asked for the width of the
    // full text, the box would grow past 200.
    EXPECT_EQ(box.width(), 200) << "a long text widened its page";
    EXPECT_EQ(label.Text(), whole);
    // The widget holds the shortened text and the wrapper the whole one. Code that needs the
    // content has to ask the wrapper, since the widget's text changes with the width.
    const QString shown = label.Widget()->text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(label.Widget()->fontMetrics().horizontalAdvance(shown), label.Widget()->width());
    EXPECT_EQ(label.Widget()->toolTip().toStdString(), whole);
    const QString title = fold->Header()->text();
    EXPECT_TRUE(title.endsWith(QChar(0x2026))) << title.toStdString();
    EXPECT_EQ(FoldoutElement(fold).Title(), whole);

    // The same text again writes nothing; room enough shows it whole, without a tooltip.
    label.SetText(whole);
    EXPECT_EQ(label.Widget()->text(), shown);
    box.resize(1600, 200);
    QApplication::processEvents();
    EXPECT_EQ(label.Widget()->text().toStdString(), whole);
    EXPECT_TRUE(label.Widget()->toolTip().isEmpty());
    EXPECT_TRUE(fold->Header()->text().endsWith(QString::fromStdString(whole)));

    // A document's labels of the class "elide" are shortened from the start.
    EXPECT_NE(Find<Label>(doc, "long", "P").Widget()->text().toStdString(), Find<Label>(doc, "long", "P").Text());
}

TEST_F(UiToolkit, TapsChildrenAndGeometry) {
    Element gone = Find<Element>(doc, "gone", "P");
    // The element starts hidden in the document. It has to be shown and laid out first, so that
    // the middle of its rectangle is a real place to tap.
    gone.SetVisible(true);
    QApplication::processEvents();
    int taps = 0;
    gone.OnTap([&] { ++taps; });
    Tap(gone);
    EXPECT_EQ(taps, 1);
    // A press that leaves before the release is no tap.
    QTest::mousePress(gone.Widget(), Qt::LeftButton, {}, QPoint(2, 2));
    // The release goes to the pressed widget but at a point outside its rectangle, so position
    // decides whether the gesture counts.
    QTest::mouseRelease(gone.Widget(), Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_EQ(taps, 1);
    gone.SetIgnoreTouches(true);
    EXPECT_TRUE(gone.Widget()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // A callback that throws is logged, and the app goes on.
    Button twin = Find<Button>(doc, "twin", "P");
    twin.OnTap([] { throw std::runtime_error("boom"); });
    // The check is that this returns: the exception must be caught in the wrapper, before it gets
    // into Qt's event delivery.
    Tap(twin);

    Element container = Find<Element>(doc, "scroll-content", "P");
    Label added(new QLabel("row"));
    container.Append(added);
    // One child comes from the document and one was just appended, and the new one goes last.
    // Append also hands the label to the container, so the test does not delete it.
    EXPECT_EQ(container.Children().size(), 2u);
    EXPECT_EQ(container.Children().back(), added);
    container.RemoveAllChildren();
    EXPECT_TRUE(container.Children().empty());
    EXPECT_TRUE(Find<Element>(doc, "scroll", "P"));  // the rest is untouched

    int geometryChanges = 0;
    twin.OnGeometryChanged([&] { ++geometryChanges; });
    twin.Widget()->resize(twin.Widget()->width() + 10, twin.Widget()->height());
    // At least one, because a resize may lead to further layout changes that are reported too.
    EXPECT_GE(geometryChanges, 1);
}

TEST_F(UiToolkit, TranslationSurvivesRelayoutAndWorldRectsFollowIt) {
    ScrollView scroll = Find<ScrollView>(doc, "scroll", "P");
    // The resting place, against which both the offset and the return to zero are measured.
    const QRectF rest = scroll.WorldRect();
    scroll.SetTranslation(QPointF(0, 30));
    EXPECT_EQ(scroll.WorldRect().top(), rest.top() + 30);
    // The layout places it anew (the window grew): the offset stays on top of the new place.
    panel->Root().Widget()->resize(panel->Root().Widget()->width() + 40, panel->Root().Widget()->height());
    QApplication::processEvents();
    EXPECT_EQ(scroll.WorldRect().top(), rest.top() + 30);
    scroll.SetTranslation(QPointF(0, 0));
    EXPECT_EQ(scroll.WorldRect().top(), rest.top());

    EXPECT_EQ(scroll.VerticalOffset(), 0);
    scroll.SetVerticalOffset(120);
    // The fixture's content has to be at least 120 units taller than the visible part, since a
    // scroll bar limits its value to its range.
    EXPECT_EQ(scroll.VerticalOffset(), 120);
    EXPECT_EQ(scroll.Content().Name(), "scroll-content");

    scroll.SetOpacity(0.25f);
    EXPECT_FLOAT_EQ(scroll.Opacity(), 0.25f);
    scroll.SetOpacity(1);
    // Full opacity removes the graphics effect instead of leaving one set to 1, so an opaque
    // widget is painted directly again.
    EXPECT_EQ(scroll.Widget()->graphicsEffect(), nullptr);
}

TEST_F(UiToolkit, PaddingAddsToTheDocumentsMarginsAndCoversCrop) {
    doc.SetPadding(QMarginsF(10, 20, 30, 40));
    // Order is left, top, right, bottom. The document's own margins are 4, 6, 4, 6, so the sums
    // are 10+4, 20+6, 30+4 and 40+6.
    EXPECT_EQ(doc.Widget()->layout()->contentsMargins(), QMargins(14, 26, 34, 46));
    doc.SetPadding(QMarginsF(0, 0, 0, 0));
    // Padding replaces the earlier padding and does not build up, so zero brings back exactly the
    // document's margins.
    EXPECT_EQ(doc.Widget()->layout()->contentsMargins(), QMargins(4, 6, 4, 6));

    // A 2:1 picture on a square: the middle half shows, left red and right blue, not squeezed.
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (int y = 0; y < 100; ++y) {
        for (int x = 100; x < 200; ++x) picture.setPixel(x, y, qRgb(0, 0, 255));
    }
    QWidget square;
    square.resize(100, 100);
    // To cover 100 by 100, the 200 by 100 picture keeps its scale and loses 50 columns on each
    // side. Pixel 10 then comes from column 60, which is red, and pixel 90 from column 140, which
    // is blue.
    Element(&square).SetBackgroundImage(picture);
    const QImage shown = square.grab().toImage();
    EXPECT_EQ(QColor(shown.pixel(10, 50)), QColor(Qt::red));
    EXPECT_EQ(QColor(shown.pixel(90, 50)), QColor(0, 0, 255));
    // A null image takes the background away and must leave no child widget behind.
    Element(&square).SetBackgroundImage(QImage());
    EXPECT_TRUE(Element(&square).Children().empty());
}

// A confirmation with one button, as the shell builds it, on the panel.
Dialog OpenDialog(const Panel& panel, const char* title, Button* button = nullptr) {
    Dialog dialog(title, "");
    Button made = Dialog::AddButton(Dialog::AddButtonRow(dialog.Box()), "Keep", Dialog::Look::Secondary);
    if (button) *button = made;
    panel.Root().Append(dialog.Backdrop());
    return dialog;
}

// Keys go where the window's focus is: the dialog holds it, so Space, Enter and typing never
// reach a button or a field under it, even one a page focuses while it is open.
TEST_F(UiToolkit, AnOpenDialogKeepsTheKeyboardUntilItCloses) {
    QWidget* window = panel->Root().Widget()->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QWindow* handle = window->windowHandle();
    Button under = Find<Button>(doc, "twin", "P");
    TextField field = Find<TextField>(doc, "field", "P");
    int underTaps = 0;
    under.OnTap([&] { ++underTaps; });
    under.Widget()->setFocus();
    const auto press = [&] {
        QTest::keyClick(handle, Qt::Key_Space);
        QTest::keyClick(handle, Qt::Key_Return);
        QTest::keyClick(handle, 'x');
    };

    Button keep;
    const Dialog dialog = OpenDialog(*panel, "Log out?", &keep);
    int keeps = 0;
    keep.OnTap([&] { ++keeps; });
    press();
    EXPECT_EQ(underTaps, 0);
    field.Widget()->setFocus();
    press();
    EXPECT_EQ(field.Text(), "");
    EXPECT_EQ(underTaps, 0);
    EXPECT_TRUE(dialog.Backdrop().Widget()->isAncestorOf(window->focusWidget()));

    // Its own button takes the keyboard, and Tab does not leave the dialog.
    QTest::keyClick(handle, Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), keep.Widget());
    QTest::keyClick(handle, Qt::Key_Space);
    EXPECT_EQ(keeps, 1);
    for (int i = 0; i < 3; ++i) QTest::keyClick(handle, Qt::Key_Tab);
    EXPECT_TRUE(dialog.Backdrop().Widget()->isAncestorOf(window->focusWidget()));

    // A second dialog over it holds the keyboard; closing it gives the keyboard back to the first,
    // closing that one to what had it before.
    Button second;
    const Dialog over = OpenDialog(*panel, "Purge the video?", &second);
    EXPECT_TRUE(over.Backdrop().Widget()->isAncestorOf(window->focusWidget()));
    Dialog::Close(over.Backdrop());
    EXPECT_TRUE(dialog.Backdrop().Widget()->isAncestorOf(window->focusWidget()));
    Dialog::Close(dialog.Backdrop());
    EXPECT_EQ(window->focusWidget(), under.Widget());
    press();
    EXPECT_EQ(underTaps, 1);
    field.Widget()->setFocus();
    QTest::keyClick(handle, 'x');
    EXPECT_EQ(field.Text(), "x");
}

// The shell closes whatever is open when the screen changes; a dialog's own button may close it
// from its tap.
TEST_F(UiToolkit, EveryDialogOfARootClosesAtOnce) {
    EXPECT_EQ(Dialog::CloseAll(panel->Root()), 0);
    Button keep;
    const Dialog second = OpenDialog(*panel, "Log out?");
    const Dialog first = OpenDialog(*panel, "Clear all cache?", &keep);  // on top, where the tap lands
    keep.OnTap([&] { Dialog::Close(first.Backdrop()); });
    Tap(keep);
    EXPECT_EQ(Dialog::CloseAll(panel->Root()), 1);
    const QPointer<QWidget> gone = second.Backdrop().Widget();
    cadro::testing::DeleteRemoved();
    EXPECT_FALSE(gone);
    EXPECT_EQ(panel->Root().Children(), std::vector<Element>{doc});
}

// Names come from other riders and from servers: markup in one is shown as the characters it is,
// in every kind of label the toolkit makes and in the tooltip of a shortened one.
TEST_F(UiToolkit, LabelsShowMarkupAsPlainText) {
    const std::string markup = "<img src=x width=4000><h1>Rider</h1>";
    const Dialog dialog(markup, markup);
    Button row = Pieces::ListRow(markup, "");
    row.Widget()->resize(200, 40);
    Label loose(new QLabel);
    loose.SetText(markup);
    const struct {
        const char* kind;
        QLabel* label;
    } labels[] = {
        {"from a document", Find<Label>(doc, "twin", "P").Widget()},
        {"a dialog's title", Find<Label>(dialog.Box(), "", "P").Widget()},
        {"a list row's name", Find<Label>(row, "", "P").Widget()},
        {"made by a page", loose.Widget()},
    };
    Label(labels[0].label).SetText(markup);
    for (const auto& each : labels) {
        SCOPED_TRACE(each.kind);
        EXPECT_EQ(each.label->textFormat(), Qt::PlainText);
        // Drawn as markup, the picture alone would be 4000 wide.
        EXPECT_LT(each.label->sizeHint().width(), 2000);
    }
    EXPECT_EQ(Label(labels[2].label).Text(), markup);
    const QString tip = labels[2].label->toolTip();
    ASSERT_FALSE(tip.isEmpty());
    QTextDocument shown;
    if (Qt::mightBeRichText(tip)) {
        shown.setHtml(tip);
    } else {
        shown.setPlainText(tip);
    }
    EXPECT_EQ(shown.toPlainText().toStdString(), markup);
    // A page that wants rich text asks for it.
    Label rich(new QLabel);
    rich.Widget()->setTextFormat(Qt::RichText);
    rich.SetText("<b>bold</b>");
    EXPECT_EQ(rich.Widget()->textFormat(), Qt::RichText);
}

// The shape is applied when it changes, not every frame: an element that took the class since is
// left alone until the next change (or until the panel is told to walk again).
TEST_F(UiToolkit, TheScreenShapeAppliesOnlyWhenItChanges) {
    const auto safeElement = [&] {
        Element made(new QWidget);
        made.AddClass(Panel::SafeAreaClass);
        panel->Root().Append(made);
        return made;
    };
    const Element first = safeElement();
    platform::testing::FakeScreen screen;
    screen.SetSize(400, 800);
    screen.SetSafeArea({0, 40, 400, 720});  // a notch above, a bar below

    EXPECT_TRUE(panel->ApplyScreenShape(screen, 2));
    EXPECT_TRUE(panel->Root().HasClass("portrait"));
    EXPECT_FALSE(panel->Root().HasClass("landscape"));
    EXPECT_EQ(first.Padding(), QMarginsF(0, 20, 0, 20));
    const Element later = safeElement();
    EXPECT_FALSE(panel->ApplyScreenShape(screen, 2));
    EXPECT_EQ(later.Padding(), QMarginsF());

    struct Case {
        const char* name;
        std::function<void()> change;
        QMarginsF insets;
        const char* shape;
    };
    const Case cases[] = {
        {"turned",
         [&] {
             screen.SetSize(800, 400);
             screen.SetSafeArea({40, 0, 720, 400});
         },
         QMarginsF(20, 0, 20, 0), "landscape"},
        {"a side bar", [&] { screen.SetSafeArea({60, 0, 700, 400}); }, QMarginsF(30, 0, 20, 0), "landscape"},
        {"upright again", [&] { screen.SetSize(400, 800); }, QMarginsF(0, 0, 0, 0), "portrait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_TRUE(panel->ApplyScreenShape(screen, 2));
        EXPECT_TRUE(panel->Root().HasClass(c.shape));
        EXPECT_EQ(panel->Root().HasClass("landscape") + panel->Root().HasClass("portrait"), 1);
        EXPECT_EQ(first.Padding(), c.insets);
        EXPECT_EQ(later.Padding(), c.insets);
    }
    const Element last = safeElement();
    panel->ForgetScreenShape();
    EXPECT_TRUE(panel->ApplyScreenShape(screen, 2));
    EXPECT_EQ(last.Padding(), QMarginsF(0, 0, 0, 0));
    EXPECT_TRUE(last.Widget()->property("cadro-padding").isValid());
}

// The members list: rows are reused and rewritten, a note stands in for them, names are text.
TEST_F(UiToolkit, StatusRowsReuseTheirRowsAndShowNamesAsText) {
    Element container(new QWidget);
    panel->Root().Append(container);
    StatusRows members(container, StatusRows::Members);
    using Line = StatusRows::Line;
    const auto shown = [&] {
        std::vector<std::string> texts;
        for (const Element& row : container.Children()) {
            if (row.HasClass(StatusRows::NoteClass)) {
                texts.push_back("note: " + Label(row.Widget()).Text());
                continue;
            }
            EXPECT_TRUE(row.HasClass("member-row"));
            const Label name = Find<Label>(row, "", "P");
            const Label chip(row.Widget()->findChildren<QLabel*>().at(1));
            EXPECT_TRUE(name.HasClass("member-name"));
            EXPECT_TRUE(chip.HasClass("mic-chip"));
            texts.push_back(name.Text() + (name.HasClass("member-you") ? " [you]" : "") + " | " + chip.Text() +
                            (chip.HasClass("mic-chip--on") ? " [on]" : ""));
        }
        return texts;
    };

    const Line three[] = {{"Anna  (you)", true, "mic on", true}, {"bob", false, "mic off", false},
                          {"<h1>Carl</h1>", false, "mic on", true}};
    members.Show(three);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Anna  (you) [you] | mic on [on]", "bob | mic off",
                                                  "<h1>Carl</h1> | mic on [on]"}));
    const std::vector<Element> made = container.Children();
    EXPECT_EQ(Find<Label>(made[2], "", "P").Widget()->textFormat(), Qt::PlainText);

    const Line two[] = {{"bob", false, "mic on", true}, {"Anna", false, "mic off", false}};
    members.Show(two);
    cadro::testing::DeleteRemoved();
    EXPECT_EQ(shown(), (std::vector<std::string>{"bob | mic on [on]", "Anna | mic off"}));
    EXPECT_EQ(container.Children(), (std::vector<Element>{made[0], made[1]}));

    members.ShowNote("Not in a group.");
    members.ShowNote("Not connected.");
    cadro::testing::DeleteRemoved();
    EXPECT_EQ(shown(), (std::vector<std::string>{"note: Not connected."}));
    members.Show(two);
    // Rows taken out by someone else are made anew.
    container.RemoveAllChildren();
    members.Show(two);
    cadro::testing::DeleteRemoved();
    EXPECT_EQ(shown(), (std::vector<std::string>{"bob | mic on [on]", "Anna | mic off"}));
}

TEST(UiGlide, EasesToItsTargetByTheFrameTimeAndStops) {
    Glide glide(0.25);
    EXPECT_FALSE(glide.Running());
    glide.Start(100, 0, 10.0);
    EXPECT_TRUE(glide.Running());
    EXPECT_FLOAT_EQ(glide.At(10.0), 100);
    // Out-cubic: most of the way in the first half.
    EXPECT_NEAR(glide.At(10.125), 12.5f, 1e-3);
    EXPECT_GT(glide.At(10.2), 0);
    EXPECT_TRUE(glide.Running());
    EXPECT_FLOAT_EQ(glide.At(10.25), 0);
    EXPECT_FALSE(glide.Running());
    EXPECT_FLOAT_EQ(glide.At(99), 0);

    // A frame long after the end lands on the target; a stop keeps the value it had.
    glide.Start(0, 64, 20.0);
    EXPECT_FLOAT_EQ(glide.At(30.0), 64);
    glide.Start(64, 0, 40.0);
    const float midway = glide.At(40.1);
    glide.Stop();
    EXPECT_FALSE(glide.Running());
    EXPECT_FLOAT_EQ(glide.At(41), midway);
}

TEST(UiInput, TheDesktopPointerAndBackKeyCountOncePerFrame) {
    EnsureApplication();
    QWidget window;
    window.resize(200, 200);
    auto* inner = new QLabel("x", &window);
    inner->setGeometry(50, 50, 100, 100);
    window.show();
    QtInput input;
    input.SetWindow(&window);

    input.Poll();
    EXPECT_TRUE(input.GetPointer().present);
    EXPECT_FALSE(input.GetPointer().pressedThisFrame);
    // Through the window, as the platform delivers them.
    QWindow* handle = window.windowHandle();
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(60, 70));
    input.Poll();
    EXPECT_TRUE(input.GetPointer().pressedThisFrame);
    EXPECT_TRUE(input.GetPointer().held);
    EXPECT_EQ(input.GetPointer().position, QPointF(60, 70));
    input.Poll();
    EXPECT_FALSE(input.GetPointer().pressedThisFrame);
    EXPECT_TRUE(input.GetPointer().held);
    QTest::mouseMove(handle, QPoint(60, 150));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(60, 150));
    input.Poll();
    EXPECT_FALSE(input.GetPointer().held);
    EXPECT_EQ(input.GetPointer().position, QPointF(60, 150));
    // A press and release between two frames still counts as a press.
    QTest::mouseClick(handle, Qt::LeftButton, {}, QPoint(60, 70));
    input.Poll();
    EXPECT_TRUE(input.GetPointer().pressedThisFrame);
    EXPECT_FALSE(input.GetPointer().held);

    // Escape through the window to its focused widget: one press.
    inner->setFocusPolicy(Qt::StrongFocus);
    inner->setFocus();
    QTest::keyClick(handle, Qt::Key_Escape);
    input.Poll();
    EXPECT_TRUE(input.BackPressedThisFrame());
    input.Poll();
    EXPECT_FALSE(input.BackPressedThisFrame());
}

// The back key is the app window's Escape only: closing a file dialog (another window of the app)
// or a drop-down's open list with Escape does not also send the screen back.
TEST(UiInput, OnlyTheWindowsOwnEscapeIsTheBackKey) {
    EnsureApplication();
    QWidget window;
    window.resize(300, 300);
    auto* choice = new QComboBox(&window);
    choice->addItems({"one", "two"});
    choice->setGeometry(10, 10, 200, 30);
    window.show();
    QWidget dialog;  // a file dialog's own window
    dialog.resize(200, 100);
    dialog.show();
    QtInput input;
    input.SetWindow(&window);

    struct Case {
        const char* name;
        std::function<void()> press;
        bool back;
    };
    const Case cases[] = {
        {"in the window", [&] { QTest::keyClick(window.windowHandle(), Qt::Key_Escape); }, true},
        {"in another window", [&] { QTest::keyClick(dialog.windowHandle(), Qt::Key_Escape); }, false},
        {"closing an open list",
         [&] {
             choice->showPopup();
             ASSERT_TRUE(QApplication::activePopupWidget());
             QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
             EXPECT_FALSE(QApplication::activePopupWidget()) << "the list stayed open";
         },
         false},
        {"another key", [&] { QTest::keyClick(window.windowHandle(), Qt::Key_Space); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input.Poll();
        c.press();
        input.Poll();
        EXPECT_EQ(input.BackPressedThisFrame(), c.back);
    }
}

}  // namespace
