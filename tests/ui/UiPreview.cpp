// Renders every screen, tab and dialog kind from the layout documents and the theme, with sample
// content, to PNG files: for judging the design without the app, and for the screenshot check.
//   cadro-ui-preview OUT_DIR [--sizes 450x800,800x450,360x640]

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QTextStream>

#include <functional>

#include "DesignKit.h"

using namespace cadro::design;

namespace {

// One picture to render. The table in main fills it by position, so the order of these fields is
// the order of the values in each row. Render reads it: the document and tab decide what is
// loaded, reveal what is uncovered, and after gets the last word on the finished stage.
struct Scene {
    QString name;
    QString screen;     // document of the screen
    // Compared with each tab's index in TabNames(), so -1 would leave every page hidden. It is
    // read for MainScreen only.
    int tab = -1;       // main screen: selected tab
    QStringList reveal; // elements shown that start hidden
    // Optional. Runs once the sample content is in, so what it sets replaces the samples, and a
    // layout pass follows it.
    std::function<void(Stage& stage)> after;
};

// Keeps the parts that split into exactly two at "x": "450x800,800" yields the single size
// 450x800.
QList<QSize> ParseSizes(const QString& text) {
    QList<QSize> sizes;
    for (const auto& part : text.split(',', Qt::SkipEmptyParts)) {
        const auto wh = part.split('x');
        if (wh.size() == 2) sizes << QSize(wh[0].toInt(), wh[1].toInt());
    }
    return sizes;
}

// A bright frame in place of the video: snow and sky are where white figures get hard to read.
QPixmap BrightVideo(QSize size) {
    QPixmap frame(size);
    QPainter painter(&frame);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor("#BFD9F2"));
    sky.setColorAt(0.55, QColor("#F4F8FB"));
    sky.setColorAt(1, QColor("#FFFFFF"));
    painter.fillRect(frame.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#4B5D4A"));
    // Peaks 60 wide every 70, starting left of the edge so that the first one is cut by it.
    for (int x = -20; x < size.width(); x += 70) {
        // Multiplied before the division to keep integer precision: a height of 450 puts the foot
        // of the peaks at 270 and their tips at 180.
        const int base = size.height() * 6 / 10;
        painter.drawPolygon(QPolygon{{x, base}, {x + 30, base - 90}, {x + 60, base}});
    }
    painter.setBrush(QColor("#8A8F96"));
    // A road narrowing towards the horizon. At 800x450 it runs from 266..533 on the bottom edge to
    // 390..410 at height 270.
    painter.drawPolygon(QPolygon{{size.width() / 3, size.height()}, {size.width() / 2 - 10, size.height() * 6 / 10},
                                 {size.width() / 2 + 10, size.height() * 6 / 10}, {size.width() * 2 / 3, size.height()}});
    return frame;
}

// Builds a fresh stage for each picture, so no state carries over between scenes. On failure it
// writes the reason to err and returns false.
bool Render(const QString& resources, const QString& theme, const Scene& scene, QSize size, const QString& path,
            QTextStream& err) {
    Stage stage(size, theme);
    QWidget* panel = stage.Root();
    QString error;
    auto screen = LoadDocument(resources, scene.screen, &error);
    if (!screen) {
        err << error << "\n";
        return false;
    }
    if (scene.screen == "RideScreen") {
        auto* video = new QLabel;
        video->setPixmap(BrightVideo(size));
        // The pixmap's own size would otherwise count as the label's size hint and minimum, and
        // could push the layout; ignored, the label takes whatever room it is given.
        video->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        SetClass(video, "video-sample", true);
        stage.Put(video);
    }
    QWidget* screenWidget = screen.release();
    stage.Put(screenWidget);
    // Parallel lists: names[i] is the document that documents[i] was loaded from, which tells
    // FillSamples what belongs in it. The screen is at 0, the tabs follow.
    QList<QWidget*> documents{screenWidget};
    QStringList names{scene.screen};
    if (scene.screen == "MainScreen") {
        auto* content = screenWidget->findChild<QWidget*>("tab-content");
        // All the tabs are loaded, not just the selected one, so the widget tree matches the main
        // screen's; the others carry "hidden".
        for (int i = 0; i < TabNames().size(); ++i) {
            auto tab = LoadDocument(resources, TabNames()[i], &error);
            if (!tab) {
                err << error << "\n";
                return false;
            }
            // From setParent on, the Qt parent deletes the page, so the unique_ptr has to give it
            // up.
            QWidget* page = tab.release();
            SetClass(page, "tab-page", true);
            SetClass(page, "hidden", i != scene.tab);
            page->setParent(content);
            content->layout()->addWidget(page);
            documents << page;
            names << TabNames()[i];
        }
        // Must stay in the order of TabNames(), because one index picks both the page and its
        // button.
        const QStringList buttons{"tab-home", "tab-devices", "tab-plus", "tab-audio", "tab-me"};
        for (int i = 0; i < buttons.size(); ++i)
            SetClass(screenWidget->findChild<QWidget*>(buttons[i]), "tab--selected", i == scene.tab);
    }
    Reveal(panel, scene.reveal);
    // Works from the "hidden" classes, so it comes after the pages got theirs and Reveal took some
    // away.
    ApplyHidden(panel);
    Settle(panel);
    for (int i = 0; i < documents.size(); ++i) FillSamples(documents[i], names[i]);
    if (scene.after) scene.after(stage);
    // The samples and the scene's own changes alter sizes; without this second pass the picture
    // would show the earlier layout.
    Settle(panel);
    // Layout figures for tuning the theme, written to err when the variable is set, whatever its
    // value.
    if (qEnvironmentVariableIsSet("CADRO_PREVIEW_SIZES")) {
        for (const char* name : {"ride-screen", "video", "hud", "ride-middle", "deck", "message", "panel", "stat-power", "stat-speed", "stat-heart",
                                 "stat-riders", "stat-time", "hud-power", "deck-play", "deck-back"}) {
            // One list serves every screen: names that the current scene does not have are passed
            // over.
            if (auto* w = panel->findChild<QWidget*>(name))
                err << name << " " << w->width() << "x" << w->height() << " min " << w->minimumSizeHint().width() << "x"
                    << w->minimumSizeHint().height() << " hint " << w->sizeHint().width() << "\n";
        }
    }
    if (qEnvironmentVariableIsSet("CADRO_PREVIEW_ROWS")) {
        for (auto* w : panel->findChildren<QWidget*>()) {
            // Joined into one string, so "sensor" matches within any class, "row-list" only where
            // it is the sole class, and "foldout" only at the start of the first.
            const auto cls = w->property("class").toStringList().join(' ');
            if (cls.contains("sensor") || cls == "row-list" || cls.startsWith("foldout"))
                err << cls << " h=" << w->height() << " min=" << w->minimumHeight() << " minHint=" << w->minimumSizeHint().height()
                    << " hint=" << w->sizeHint().height() << " vis=" << w->isVisible() << "\n";
        }
    }
    // Grabbing renders the widget with its children into a pixmap, so the panel need not be on a
    // display.
    const QImage image = panel->grab().toImage();
    if (!image.save(path)) {
        err << "cannot write " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTextStream err(stderr);
    const auto args = app.arguments();
    if (args.size() < 2) {
        err << "usage: cadro-ui-preview OUT_DIR [--sizes WxH,...]\n";
        return 2;
    }
    const QString out = args[1];
    QList<QSize> sizes{{450, 800}, {800, 450}, {360, 640}};
    const int at = args.indexOf("--sizes");
    // indexOf gives -1 when the option is absent. A trailing "--sizes" without a value also keeps
    // the defaults.
    if (at > 0 && at + 1 < args.size()) sizes = ParseSizes(args[at + 1]);
    QDir().mkpath(out);

    const QString resources = ResourcesDir();
    const QString theme = LoadTheme(resources);
    if (theme.isEmpty()) {
        err << "theme missing in " << resources << "\n";
        return 1;
    }

    // Makes a scene's after step. The kind is captured by value because the returned lambda
    // outlives this call.
    auto dialog = [](DialogKind kind) { return [kind](Stage& stage) { ShowDialog(stage, kind); }; };
    // The deck and HUD as the ride modes set them: the group mode, or the single-rider mode.
    auto groupMode = [](const QString& open) {
        // Only whether open is empty matters: any text marks the riders button as open and hides
        // the message.
        return [open](Stage& stage) {
            auto* root = stage.Root();
            SetClass(root->findChild<QWidget*>("deck-single"), "deck-btn--on", false);
            SetClass(root->findChild<QWidget*>("deck-multi"), "deck-btn--on", true);
            SetClass(root->findChild<QWidget*>("deck-mic"), "deck-btn--on", true);
            SetClass(root->findChild<QWidget*>("deck-voice"), "deck-btn--on", true);
            // The deck shows either the audio or the riders button, so hiding one goes with
            // revealing the other below.
            SetClass(root->findChild<QWidget*>("deck-audio"), "hidden", true);
            for (const char* name : {"deck-mic", "deck-voice", "deck-riders", "stat-riders"})
                SetClass(root->findChild<QWidget*>(name), "hidden", false);
            if (!open.isEmpty()) {
                SetClass(root->findChild<QWidget*>("deck-riders"), "deck-btn--open", true);
                SetClass(root->findChild<QWidget*>("message"), "hidden", true);
            }
        };
    };
    auto singleMode = [](Stage& stage) {
        auto* root = stage.Root();
        for (const char* name : {"message"})
            SetClass(root->findChild<QWidget*>(name), "hidden", true);
        SetClass(root->findChild<QWidget*>("deck-audio"), "deck-btn--open", true);
        SetClass(root->findChild<QWidget*>("deck-trail"), "deck-btn--on", true);
        SetClass(root->findChild<QWidget*>("stat-heart"), "hud-stat--waiting", true);
        // Replaces the sample figure, matching the waiting look set above.
        if (auto* label = root->findChild<QLabel*>("hud-heart")) label->setText("-- bpm");
        if (auto* label = root->findChild<QLabel*>("panel-title")) label->hide();
    };
    // The name becomes the start of the file name, as in "main-home-450x800.png". Tab numbers
    // follow TabNames().
    const QList<Scene> scenes{
        {"start", "StartScreen", -1, {"message"}, {}},
        {"main-home", "MainScreen", 0, {}, {}},
        {"main-devices", "MainScreen", 1, {}, {}},
        {"main-plus", "MainScreen", 2, {}, {}},
        {"main-audio", "MainScreen", 3, {"members"}, {}},
        {"main-me", "MainScreen", 4, {}, [](Stage& stage) {
             // Logged in: the guest's name field and tag are for guests.
             for (const char* name : {"guest-name", "guest-tag"})
                 SetClass(stage.Root()->findChild<QWidget*>(name), "hidden", true);
         }},
        {"ride", "RideScreen", -1, {"message"}, groupMode({})},
        {"ride-riders", "RideScreen", -1, {"panel", "panel-riders"}, groupMode("riders")},
        {"ride-audio", "RideScreen", -1, {"panel", "panel-audio"}, singleMode},
        {"dialog-confirm", "MainScreen", 0, {}, dialog(DialogKind::Confirm)},
        {"dialog-message", "MainScreen", 0, {}, dialog(DialogKind::Message)},
        {"dialog-actions", "MainScreen", 3, {}, dialog(DialogKind::Actions)},
    };
    // A failed picture is counted and the run goes on, so one broken document does not cost the
    // other scenes.
    int failures = 0;
    for (const auto& window : sizes) {
        for (const auto& scene : scenes) {
            // The shell turns the phone to landscape for a ride: a portrait phone rides sideways.
            QSize size = window;
            // With the default sizes, 450x800 and 800x450 both give ride-800x450.png, the later
            // one overwriting the earlier, while 360x640 gives ride-640x360.png.
            if (scene.screen == "RideScreen" && size.height() > size.width()) size.transpose();
            const QString suffix = QString("%1x%2").arg(size.width()).arg(size.height());
            if (!Render(resources, theme, scene, size, out + "/" + scene.name + "-" + suffix + ".png", err)) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
