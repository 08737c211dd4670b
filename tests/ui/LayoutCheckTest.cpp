// The layout documents and the theme against what the pages rely on: every element the code finds
// is there with its kind, every style class the code sets has a look, nothing the rider can touch
// lies outside the window or is smaller than a fingertip, in portrait and in landscape.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>

#include <map>
#include <vector>

#include "DesignKit.h"

using namespace cadro::design;

namespace {

enum class Kind { Element, Label, Button, TextField, DropDown, ScrollView, Foldout };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Element: return "element";
        case Kind::Label: return "label";
        case Kind::Button: return "button";
        case Kind::TextField: return "text field";
        case Kind::DropDown: return "drop-down field";
        case Kind::ScrollView: return "scroll view";
        case Kind::Foldout: return "foldout";
    }
    return "?";
}

bool IsKind(const QWidget* widget, Kind kind) {
    const QString cls = widget->metaObject()->className();
    switch (kind) {
        case Kind::Element: return cls == "QWidget" || cls == "QFrame";
        case Kind::Label: return cls == "QLabel";
        case Kind::Button: return cls == "QPushButton";
        case Kind::TextField: return cls == "QLineEdit";
        case Kind::DropDown: return cls == "QComboBox";
        case Kind::ScrollView: return cls == "QScrollArea";
        case Kind::Foldout: return cls.endsWith("Foldout");
    }
    return false;
}

using Contract = std::vector<std::pair<const char*, Kind>>;

const std::map<QString, Contract>& Contracts() {
    using K = Kind;
    static const std::map<QString, Contract> contracts{
        {"StartScreen",
         {{"server", K::DropDown}, {"email", K::TextField}, {"password", K::TextField}, {"message", K::Label},
          {"login", K::Button}, {"guest", K::Button}, {"signup", K::Button}}},
        {"MainScreen",
         {{"status-dot", K::Element}, {"status-text", K::Label}, {"user-name", K::Label}, {"tab-content", K::Element},
          {"tab-home", K::Button}, {"tab-devices", K::Button}, {"tab-plus", K::Button}, {"tab-audio", K::Button},
          {"tab-me", K::Button}}},
        {"RideScreen",
         {{"video", K::Element}, {"hud", K::Element}, {"stat-power", K::Element}, {"stat-speed", K::Element},
          {"stat-heart", K::Element}, {"stat-riders", K::Element}, {"hud-power", K::Label}, {"hud-speed", K::Label},
          {"hud-heart", K::Label}, {"hud-time", K::Label}, {"hud-riders", K::Label}, {"message", K::Label},
          {"deck", K::Element}, {"deck-play", K::Button}, {"deck-back", K::Button}, {"deck-single", K::Button},
          {"deck-multi", K::Button}, {"deck-mic", K::Button}, {"deck-voice", K::Button}, {"deck-trail", K::Button},
          {"deck-riders", K::Button}, {"deck-audio", K::Button}, {"panel", K::Element}, {"panel-title", K::Label},
          {"panel-riders", K::Element}, {"panel-audio", K::Element}, {"riders-group", K::Label},
          {"riders-members", K::Element}, {"music-choices", K::Element}}},
        {"HomeTab",
         {{"scroll", K::ScrollView}, {"status-row", K::Element}, {"status", K::Label}, {"retry", K::Button},
          {"trail-grid", K::Element}, {"pull-hint", K::Label}}},
        {"DevicesTab",
         {{"ble-status-row", K::Element}, {"ble-status", K::Label}, {"ble-allow", K::Button},
          {"trainer-fold", K::Foldout}, {"heart-fold", K::Foldout}, {"trainers", K::Element}, {"hearts", K::Element}}},
        {"PlusTab", {}},
        {"AudioTab",
         {{"channel-fold", K::Foldout}, {"channel-list", K::Element}, {"chat-fold", K::Foldout},
          {"chat-name", K::TextField}, {"join-leave", K::Button}, {"mic", K::Button}, {"speaker", K::Button},
          {"chat-status", K::Label}, {"members", K::Element}, {"music-fold", K::Foldout}, {"music-guest", K::Label},
          {"music-status", K::Label}, {"scroll", K::ScrollView}, {"music-pull-area", K::Element},
          {"music-pull-hint", K::Label}, {"music-add", K::Button}, {"music-list", K::Element}}},
        {"MeTab",
         {{"login-fold", K::Foldout}, {"server", K::Label}, {"user", K::Label}, {"guest-name", K::TextField},
          {"guest-tag", K::Label}, {"login-logout", K::Button}, {"storage-fold", K::Foldout},
          {"storage-videos", K::Label}, {"storage-music", K::Label}, {"storage-other", K::Label},
          {"storage-total", K::Label}, {"storage-free", K::Label}, {"clear-cache", K::Button}}},
    };
    return contracts;
}

// Elements that must start hidden: the pages show them only on demand.
const std::map<QString, QStringList>& StartHidden() {
    static const std::map<QString, QStringList> hidden{
        {"StartScreen", {"message"}},
        {"RideScreen", {"panel", "panel-riders", "panel-audio"}},
    };
    return hidden;
}

class UiLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        resources = new QString(ResourcesDir());
        theme = new QString(LoadTheme(*resources));
    }
    static void TearDownTestSuite() {
        delete resources;
        delete theme;
    }

    // A screen as the shell shows it; the main screen holds its five tabs, "selected" shown.
    std::unique_ptr<Stage> Show(const QString& screenName, QSize size, int selected = 0) {
        auto stage = std::make_unique<Stage>(size, *theme);
        QWidget* panel = stage->Root();
        QString error;
        auto screen = LoadDocument(*resources, screenName, &error);
        EXPECT_TRUE(screen) << error.toStdString();
        if (!screen) return nullptr;
        QWidget* root = screen.release();
        stage->Put(root);
        if (screenName == "MainScreen") {
            auto* content = root->findChild<QWidget*>("tab-content");
            for (int i = 0; i < TabNames().size(); ++i) {
                auto tab = LoadDocument(*resources, TabNames()[i], &error);
                EXPECT_TRUE(tab) << error.toStdString();
                if (!tab) continue;
                QWidget* page = tab.release();
                SetClass(page, "tab-page", true);
                SetClass(page, "hidden", i != selected);
                page->setParent(content);
                content->layout()->addWidget(page);
            }
        }
        Settle(panel);
        EXPECT_EQ(panel->size(), size) << "the content needs more room than the window has";
        return stage;
    }

    static QString* resources;
    static QString* theme;
};

QString* UiLayout::resources = nullptr;
QString* UiLayout::theme = nullptr;

TEST_F(UiLayout, EveryDocumentHoldsItsElementsOnceWithTheirKinds) {
    for (const auto& name : DocumentNames()) {
        SCOPED_TRACE(name.toStdString());
        QString error;
        auto root = LoadDocument(*resources, name, &error);
        ASSERT_TRUE(root) << error.toStdString();
        for (const auto& [element, kind] : Contracts().at(name)) {
            const auto found = root->findChildren<QWidget*>(element);
            ASSERT_EQ(found.size(), 1) << "'" << element << "' should occur once";
            EXPECT_TRUE(IsKind(found.front(), kind))
                << "'" << element << "' is a " << found.front()->metaObject()->className() << ", not a "
                << KindName(kind);
        }
        for (const auto& element : StartHidden().count(name) ? StartHidden().at(name) : QStringList{}) {
            EXPECT_TRUE(HasClass(root->findChild<QWidget*>(element), "hidden")) << element.toStdString();
        }
    }
}

// The main screen finds its own elements below its root, tabs included: a tab must not reuse one of
// the main screen's names. The scroll views are the one kind where a tab reads first match.
TEST_F(UiLayout, TabsDoNotShadowTheMainScreensNames) {
    auto stage = Show("MainScreen", {450, 800});
    ASSERT_TRUE(stage);
    for (const auto& [element, kind] : Contracts().at("MainScreen")) {
        EXPECT_EQ(stage->Root()->findChildren<QWidget*>(element).size(), 1) << element;
    }
    for (const auto& tab : TabNames()) {
        QString error;
        auto root = LoadDocument(*resources, tab, &error);
        ASSERT_TRUE(root);
        for (const auto& [element, kind] : Contracts().at(tab)) {
            EXPECT_EQ(root->findChildren<QWidget*>(element).size(), 1) << tab.toStdString() << ": " << element;
        }
    }
}

// Everything visible and named that the rider reads or touches lies inside the window (inside its
// scroll view across; a scroll view may run on downwards), is not squeezed below the size its
// content needs, and every visible button is 44 by 44.
std::vector<std::string> Faults(QWidget* panel) {
    std::vector<std::string> faults;

    const QRect window = panel->rect();
    for (auto* widget : panel->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(panel) || widget->objectName().isEmpty()) continue;
        if (widget->objectName().startsWith("qt_")) continue;
        const bool control = qobject_cast<QPushButton*>(widget) || qobject_cast<QLabel*>(widget) ||
                             qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget);
        const std::string name = widget->objectName().toStdString();
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            if (button->width() < 44 || button->height() < 44)
                faults.push_back(name + " is " + std::to_string(button->width()) + "x" +
                                 std::to_string(button->height()) + ", under 44x44");
        }
        // A collapsed element (the pull's hint at rest) is meant to be out of sight.
        if (!control || widget->maximumHeight() == 0) continue;
        const QSize least = widget->minimumSizeHint();
        if (widget->width() < least.width() || widget->height() < least.height())
            faults.push_back(name + " is squeezed to " + std::to_string(widget->width()) + "x" +
                             std::to_string(widget->height()) + ", under its " + std::to_string(least.width()) + "x" +
                             std::to_string(least.height()) + ": clipped");
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap() && label->hasHeightForWidth()) {
            const int needed = label->heightForWidth(label->width());
            if (label->height() < needed)
                faults.push_back(name + " is " + std::to_string(label->height()) + " high for " +
                                 std::to_string(needed) + " of wrapped text: clipped");
        }
        const QRect rect(widget->mapTo(panel, QPoint(0, 0)), widget->size());
        QScrollArea* scroll = nullptr;
        for (auto* p = widget->parentWidget(); p && !scroll; p = p->parentWidget()) scroll = qobject_cast<QScrollArea*>(p);
        if (scroll) {
            const QRect view(scroll->viewport()->mapTo(panel, QPoint(0, 0)), scroll->viewport()->size());
            if (rect.left() < view.left() || rect.right() > view.right())
                faults.push_back(name + " runs out of its scroll view across");
        } else if (!window.contains(rect)) {
            faults.push_back(name + " lies outside the window");
        }
    }
    return faults;
}

TEST_F(UiLayout, ControlsFitTheWindowAndAreBigEnoughToTap) {
    // The phone both ways, the smallest phone and a desktop screen.
    const QList<QSize> sizes{{450, 800}, {800, 450}, {360, 640}, {1920, 1080}};
    for (const auto& window : sizes) {
        for (const auto& screen : QStringList{"StartScreen", "RideScreen"}) {
            // The shell turns the phone to landscape for a ride.
            QSize size = window;
            if (screen == "RideScreen" && size.height() > size.width()) size.transpose();
            SCOPED_TRACE(screen.toStdString() + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
            auto stage = Show(screen, size);
            ASSERT_TRUE(stage);
            // Messages start hidden and empty; their line must have room for two lines when they show.
            for (auto* message : stage->Root()->findChildren<QLabel*>("message"))
                message->setText(screen == "RideScreen" ? "Red Rock Canyon\nLoading 1080p video..."
                                                        : "Your login has expired. Log in again, or continue as a guest.");
            Reveal(stage->Root(), {"message"});
            Settle(stage->Root());
            // The ride screen's panel and its bodies are part of the layout too: open both. The deck
            // shows the riders or the audio button, never both: the group mode shows the most.
            if (screen == "RideScreen") {
                SetClass(stage->Root()->findChild<QWidget*>("deck-audio"), "hidden", true);
                Reveal(stage->Root(), {"panel", "panel-riders", "panel-audio", "deck-mic", "deck-voice", "deck-riders",
                                       "stat-riders"});
                SetClass(stage->Root()->findChild<QWidget*>("stat-heart"), "hud-stat--waiting", true);
                Settle(stage->Root());
                EXPECT_EQ(stage->Root()->size(), size) << "the content needs more room than the window has";
                // The HUD's boxes line up, one height whatever they show or whether they wait (their
                // widths are equal where the figures leave room).
                const auto boxes = stage->Root()->findChild<QWidget*>("hud")->findChildren<QFrame*>(
                    QString(), Qt::FindDirectChildrenOnly);
                ASSERT_EQ(boxes.size(), 5);
                for (auto* box : boxes) EXPECT_EQ(box->height(), boxes[0]->height()) << box->objectName().toStdString();
            }
            for (const auto& fault : Faults(stage->Root())) ADD_FAILURE() << fault;
        }
        for (int tab = 0; tab < TabNames().size(); ++tab) {
            SCOPED_TRACE(TabNames()[tab].toStdString() + " at " + std::to_string(window.width()) + "x" + std::to_string(window.height()));
            auto stage = Show("MainScreen", window, tab);
            ASSERT_TRUE(stage);
            for (const auto& fault : Faults(stage->Root())) ADD_FAILURE() << fault;
        }
    }
}

void ExpectTappable(QWidget* root) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(root)) continue;
        EXPECT_TRUE(button->width() >= 44 && button->height() >= 44)
            << Classes(button).join(' ').toStdString() << " '" << button->text().toStdString() << "' is "
            << button->width() << "x" << button->height();
    }
}

// The pieces the pages build in code (cards, rows, choices, chips, dialog buttons) get their sizes
// from the theme: built here from the same classes, every one of them is a fingertip wide.
TEST_F(UiLayout, PiecesBuiltInCodeAreBigEnoughToTap) {
    for (const QSize size : {QSize(450, 800), QSize(800, 450)}) {
        for (int tab = 0; tab < TabNames().size(); ++tab) {
            SCOPED_TRACE(TabNames()[tab].toStdString() + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
            auto stage = Show("MainScreen", size, tab);
            ASSERT_TRUE(stage);
            auto* page = stage->Root()->findChild<QWidget*>("tab-content")->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)[tab];
            FillSamples(page, TabNames()[tab]);
            ShowDialog(*stage, tab % 2 ? DialogKind::Actions : DialogKind::Confirm);
            Settle(stage->Root());
            ExpectTappable(stage->Root());
        }
        SCOPED_TRACE("RideScreen");
        auto stage = Show("RideScreen", size);
        ASSERT_TRUE(stage);
        Reveal(stage->Root(), {"panel", "panel-audio"});
        FillSamples(stage->Root(), "RideScreen");
        Settle(stage->Root());
        ExpectTappable(stage->Root());
    }
}

// The theme's rules without its comments, which may name classes and icons in passing.
QString Rules(const QString& resources) {
    QString theme = LoadTheme(resources);
    theme.remove(QRegularExpression(R"(/\*.*?\*/)", QRegularExpression::DotMatchesEverythingOption));
    return theme;
}

// Pieces the pages build in code get their looks from the theme alone.
TEST(UiTheme, StylesEveryClassThePagesSet) {
    const QString theme = Rules(ResourcesDir());
    ASSERT_FALSE(theme.isEmpty());
    const QStringList classes{
        "screen", "landscape", "portrait", "dialog-backdrop", "dialog", "dialog-title", "dialog-message",
        "dialog-buttons", "dialog-actions", "btn", "dialog-btn", "btn--red", "btn--green",
        "status-dot--online", "status-dot--connecting", "tab--selected", "tab-page",
        "hud-stat--waiting", "deck-btn--on", "deck-btn--open", "choice", "choice-name", "choice--on", "note",
        "trail-cell", "trail-card", "trail-cover", "trail-badges", "trail-badge", "trail-status",
        "trail-status--done", "trail-title-row", "trail-name", "cache-btn", "cache-btn--danger", "trail-meta",
        "list-row", "list-row--first", "list-row--last", "list-row--line", "list-row--on", "list-row--busy",
        "list-name", "list-code", "music-add--joined", "sensor-row", "sensor-row--paired", "sensor-text",
        "sensor-name", "sensor-detail", "sensor-value", "pull-return", "pull-return-height", "member-row",
        "member-name", "member-you", "mic-chip", "mic-chip--on", "safe-area"};
    for (const auto& name : classes) {
        EXPECT_TRUE(theme.contains("[class~=\"" + name + "\"]")) << name.toStdString();
    }
}

TEST(UiTheme, EveryIconItNamesExists) {
    const QString resources = ResourcesDir();
    const QString theme = Rules(resources);
    QRegularExpression url(R"(url\(ui:([^)]+)\))");
    int count = 0;
    for (auto it = url.globalMatch(theme); it.hasNext(); ++count) {
        const auto path = it.next().captured(1);
        EXPECT_TRUE(QFile::exists(resources + "/UI/" + path)) << path.toStdString();
    }
    EXPECT_GT(count, 0);
}

// Read from two metres in a dim room: no text of the theme is smaller than 13 units.
TEST(UiTheme, NoTextIsSmallerThanACaption) {
    const QString theme = Rules(ResourcesDir());
    QRegularExpression size(R"(font-size:\s*(\d+)px)");
    int count = 0;
    for (auto it = size.globalMatch(theme); it.hasNext(); ++count) {
        const auto match = it.next();
        EXPECT_GE(match.captured(1).toInt(), 13) << "font-size " << match.captured(1).toStdString() << " at "
                                                 << match.capturedStart();
    }
    EXPECT_GT(count, 0);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
