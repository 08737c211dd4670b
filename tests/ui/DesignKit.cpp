/*
 * Shows the app's interface documents with sample content, for looking at the design without live
 * data. A caller gets the resources and theme, builds a Stage of the wanted size, loads a document
 * and puts it on the stage. FillSamples or ShowDialog then add content, and Settle brings styles
 * and layouts to rest. The order matters: the trail grid counts its columns from the window's
 * width, so the document has to be on the sized stage before it is filled. Looks are driven by the
 * names in each widget's "class" property.
 */
#include "DesignKit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

#include "platform/ui/Dialog.h"
#include "platform/ui/Documents.h"
#include "platform/ui/Element.h"
#include "platform/ui/Panel.h"
#include "platform/ui/Pieces.h"

namespace cadro::design {

namespace {

// Any kind other than "label" and "button" gives a plain QWidget, and `text` is then dropped. The
// parent owns the result, but placing it in a layout is left to the caller.
QWidget* Make(const char* kind, QWidget* parent, const QStringList& classes, const QString& text = {}) {
    QWidget* widget = nullptr;
    if (QString(kind) == "label") {
        widget = new QLabel(text, parent);
    } else if (QString(kind) == "button") {
        widget = new QPushButton(text, parent);
    } else {
        widget = new QWidget(parent);
    }
    // Through the toolkit, as the pages do: a class change restyles the element at once.
    for (const auto& name : classes) platform::ui::Element(widget).AddClass(name.toStdString());
    return widget;
}

// A layout on `owner` with the given margins and spacing.
template <typename Layout>
Layout* Lay(QWidget* owner, QMargins margins, int spacing) {
    // Passing the owner installs the layout on it. Qt keeps an existing layout in place, so
    // `owner` must not have one yet.
    auto* layout = new Layout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

// The cast is valid because Make returns a QLabel for the kind "label".
QLabel* Label(QWidget* parent, const QStringList& classes, const QString& text) {
    return static_cast<QLabel*>(Make("label", parent, classes, text));
}

// Rows are built by the toolkit's pieces, as the pages build them.
void Row(QWidget* container, const QStringList& classes, const QString& name, const QString& code = {}) {
    // The container must already have a layout; adding the row to it also makes the container the
    // row's parent.
    const auto row = platform::ui::Pieces::ListRow(name.toStdString(), code.toStdString());
    for (const auto& each : classes) row.AddClass(each.toStdString());
    container->layout()->addWidget(row.Widget());
}

// Marks each row by its place: `on` is the index of the selected row, -1 for none, and lastLine
// decides whether the last row gets a line below it. With three rows, on = 1 and lastLine = false,
// row 0 is first with a line, row 1 has a line and is on, and row 2 is last without a line. A
// single row is both first and last.
void Rows(QWidget* container, const QList<QPair<QString, QString>>& rows, int on, bool lastLine) {
    for (int i = 0; i < rows.size(); ++i) {
        QStringList classes{"list-row"};
        if (i == 0) classes << "list-row--first";
        if (i == rows.size() - 1) classes << "list-row--last";
        if (i < rows.size() - 1 || lastLine) classes << "list-row--line";
        if (i == on) classes << "list-row--on";
        // "busy" is a marker in the sample data and not a code to show: it adds a class here and
        // is replaced by "-C" below.
        if (rows[i].second == "busy") classes << "list-row--busy";
        Row(container, classes, rows[i].first, rows[i].second == "busy" ? "-C" : rows[i].second);
    }
}

// Builds a row with the name on the left and a microphone chip on the right; the stretch of 1 on
// the name takes the spare width. The container needs a layout beforehand.
void Member(QWidget* container, const QString& name, bool you, bool mic) {
    auto* row = Make("element", container, {"member-row"});
    auto* layout = Lay<QHBoxLayout>(row, QMargins(), 8);
    layout->addWidget(Label(row, you ? QStringList{"member-name", "member-you"} : QStringList{"member-name"},
                            you ? name + "  (you)" : name), 1);
    layout->addWidget(Label(row, mic ? QStringList{"mic-chip", "mic-chip--on"} : QStringList{"mic-chip"},
                            mic ? "mic on" : "mic off"),
                      0, Qt::AlignVCenter);
    container->layout()->addWidget(row);
}

// The toolkit builds the row and the class marks a paired device. An empty `value` is passed on as
// it is, as for the trainer that is not paired.
void Sensor(QWidget* container, const QString& name, const QString& detail, const QString& value, bool paired) {
    const auto row = platform::ui::Pieces::SensorRow(name.toStdString(), detail.toStdString(), value.toStdString());
    row.EnableClass("sensor-row--paired", paired);
    container->layout()->addWidget(row.Widget());
}

QPixmap Cover(int seed) {
    static const QColor tops[] = {{"#5B8DB8"}, {"#C98B4E"}, {"#6E9E6A"}, {"#8D7BB0"}, {"#B85B5B"}};
    static const QColor lows[] = {{"#1C3347"}, {"#4A2B17"}, {"#203A1E"}, {"#2D2440"}, {"#3D1616"}};
    QPixmap pixmap(320, 180);
    QPainter painter(&pixmap);
    QLinearGradient sky(0, 0, 0, 180);
    sky.setColorAt(0, tops[seed % 5]);
    sky.setColorAt(1, lows[seed % 5]);
    painter.fillRect(pixmap.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 70));
    QPolygon hills;
    hills << QPoint(0, 180) << QPoint(0, 120);
    // A sine wave around y = 110 with a height of 25 either way, so the ridge stays between 85 and
    // 135. The seed shifts the wave sideways: at x = 0, seed 0 gives 110, while seed 1 gives 110 +
    // int(25 * sin(70 / 45.0)) = 134.
    for (int x = 0; x <= 320; x += 20) hills << QPoint(x, 110 + int(25 * std::sin((x + seed * 70) / 45.0)));
    hills << QPoint(320, 180);
    painter.drawPolygon(hills);
    // The painter must be finished with the pixmap before the pixmap is used as a source below.
    painter.end();
    // Covers have rounded corners; a style sheet cannot clip a picture, so the picture carries them.
    QPixmap rounded(pixmap.size());
    // A new QPixmap has undefined content, and the corners outside the clip path are not painted,
    // so they need clearing first.
    rounded.fill(Qt::transparent);
    QPainter clip(&rounded);
    clip.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rounded.rect()), 20, 20);
    clip.setClipPath(path);
    clip.drawPixmap(0, 0, pixmap);
    return rounded;
}

// Sample data for one card. An empty `status` leaves the second badge out, and `done` picks the
// finished look for the status and the danger look for the button.
struct TrailSample {
    QString name, label, status, button, meta;
    bool done;
};

// Builds one grid cell: the cover inside a button, then a row with title and action button, then
// the meta line. The badges are children of the cover label and lie on top of its picture.
QWidget* Card(QWidget* parent, const TrailSample& t, int seed) {
    auto* cell = Make("element", parent, {"trail-cell"});
    auto* cellLayout = Lay<QVBoxLayout>(cell, QMargins(), 8);
    auto* card = Make("button", cell, {"trail-card"});
    auto* cardLayout = Lay<QVBoxLayout>(card, {}, 0);
    auto* cover = new QLabel(card);
    // HasClass reads this same property, which is how FillGrid finds the cover among the other
    // labels of the cell.
    cover->setProperty("class", QStringList{"trail-cover"});
    cover->setPixmap(Cover(seed));
    cover->setMinimumWidth(0);
    // Ignoring the width hint keeps the 320-pixel picture from dictating the column's width. The
    // picture is scaled to the label instead, and CoverRatio later sets a height to match.
    cover->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    cover->setScaledContents(true);
    cover->setMinimumHeight(80);
    auto* coverLayout = Lay<QVBoxLayout>(cover, QMargins(8, 8, 8, 8), 8);
    auto* badges = Make("element", cover, {"trail-badges"});
    auto* badgeLayout = Lay<QHBoxLayout>(badges, QMargins(), 8);
    badgeLayout->addWidget(Label(badges, {"trail-badge"}, t.label));
    // Pushes the status badge to the right edge, with the label badge staying on the left.
    badgeLayout->addStretch(1);
    if (!t.status.isEmpty()) {
        badgeLayout->addWidget(Label(badges, t.done ? QStringList{"trail-badge", "trail-status", "trail-status--done"}
                                                    : QStringList{"trail-badge", "trail-status"}, t.status));
    }
    coverLayout->addWidget(badges);
    coverLayout->addStretch(1);
    cardLayout->addWidget(cover);
    cellLayout->addWidget(card);
    auto* titleRow = Make("element", cell, {"trail-title-row"});
    auto* titleLayout = Lay<QHBoxLayout>(titleRow, QMargins(), 8);
    auto* name = Label(titleRow, {"trail-name"}, t.name);
    titleLayout->addWidget(name, 1);
    titleLayout->addWidget(Make("button", titleRow, t.done ? QStringList{"cache-btn", "cache-btn--danger"} : QStringList{"cache-btn"}, t.button));
    cellLayout->addWidget(titleRow);
    cellLayout->addWidget(Label(cell, {"trail-meta"}, t.meta));
    return cell;
}

// Keeps covers at 16:9 by fixing their height whenever their width changes, since the layout alone
// sets just the width. It expects each watched widget to be a cover whose parent is its card.
class CoverRatio : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            auto* cover = static_cast<QWidget*>(watched);
            // A width of 320 gives 180; a width of 171 gives 96.19 and so 96.
            const int h = int(std::nearbyint(cover->width() * 9.0 / 16.0));
            // A button's size hint ignores its children, so the card takes the cover's height too.
            if (h > 0 && cover->height() != h) {
                // Fixing the height causes another resize event. The comparison above ends that
                // loop, because h depends on the width alone and matches the second time.
                cover->setFixedHeight(h);
                cover->parentWidget()->setFixedHeight(h);
            }
        }
        // Lets the event go on to the cover, which still has to handle its own resize.
        return false;
    }
};

// Creates the sample cards and spreads them over as many columns as the window allows. The samples
// cover finished, running, paused, untouched and queued downloads.
void FillGrid(QWidget* grid) {
    const QList<TrailSample> trails{
        {"Red Rock Canyon", "1080p", "Downloaded", "Purge", "38 km · 1 h 25 min · 540 m climb", true},
        {"Lakeside Loop at Dawn", "4K", "Downloading 42%", "Cancel", "21 km · 48 min · flat", false},
        {"Col du Galibier", "1080p", "Paused 17%", "Download", "18 km · 1 h 40 min · 1 245 m climb", false},
        {"Coastal Road", "720p", "", "Download", "30 km · 1 h 05 min · 210 m climb", false},
        {"Forest Switchbacks", "1080p", "Queued", "Cancel", "12 km · 40 min · 380 m climb", false},
    };
    // The grid must come from the document with a QGridLayout already on it; the cast does not
    // check this.
    auto* layout = static_cast<QGridLayout*>(grid->layout());
    const int gap = layout->horizontalSpacing();
    // As many cells of cellWidth as fit, but two columns while each stays minCellWidth wide.
    const int wide = grid->property("cellWidth").toInt();
    // Both widths are read from properties on the grid, so the document decides how narrow a card
    // may get.
    const int least = grid->property("minCellWidth").toInt();
    // The grid spans the page less its padding; it is still empty, so its own width says nothing yet.
    const int width = grid->window()->width() - 32;
    // n cells need n widths and n - 1 gaps, hence the extra gap in each quotient. With width 328,
    // gap 12, cellWidth 300 and minCellWidth 150, one wide cell fits (340 / 312), but two narrow
    // ones do (340 / 162), so there are 2 columns. With minCellWidth 200 it stays at 1. The outer
    // 1 rules out zero columns, which would break the division by `columns` below.
    const int columns = std::max({1, (width + gap) / (wide + gap), std::min(2, (width + gap) / (least + gap))});
    // One filter serves all covers, as it keeps no state of its own. The grid is its parent, so it
    // lives as long as the cards it watches.
    auto* ratio = new CoverRatio(grid);
    for (int i = 0; i < trails.size(); ++i) {
        // The index doubles as the seed, which gives the five cards five different covers.
        auto* cell = Card(grid, trails[i], i);
        // The search also returns the badges, title and meta line, since these are labels too.
        for (auto* cover : cell->findChildren<QLabel*>())
            if (HasClass(cover, "trail-cover")) cover->installEventFilter(ratio);
        // Fills row by row: with 2 columns, card 3 goes to row 1, column 1. Aligning to the top
        // keeps a cell from being stretched to the height of its row.
        layout->addWidget(cell, i / columns, i % columns, Qt::AlignTop);
    }
    // Equal stretch shares the width evenly, whatever the length of the titles.
    for (int c = 0; c < columns; ++c) layout->setColumnStretch(c, 1);
}

template <typename T = QWidget>
T* Child(QWidget* root, const QString& name) {
    // Returns null when no child has this name and type.
    return root->findChild<T*>(name);
}

}  // namespace

// Tries the resources folder from the environment first, then the source tree's, then the path set
// at build time. LoadDocument writes the first variable, so after a load this returns the folder
// used there.
QString ResourcesDir() {
    const auto fromEnv = qEnvironmentVariable("CADRO_RESOURCES_DIR");
    if (!fromEnv.isEmpty()) return fromEnv;
    const auto source = qEnvironmentVariable("CADRO_SOURCE_DIR");
    if (!source.isEmpty()) return source + "/resources";
    return QStringLiteral(CADRO_SOURCE_RESOURCES);
}

QString LoadTheme(const QString& resources) {
    // Lets files be named as "ui:name", which Qt looks up in this folder. The call replaces
    // earlier folders for that prefix, so the theme loaded last decides.
    QDir::setSearchPaths("ui", {resources + "/UI"});
    QFile file(resources + "/UI/CadroTheme.qss");
    // An unreadable theme gives an empty string and no error, so a caller who cares has to check
    // for that.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// The three screens followed by the five tabs. The list is built on the first call and then
// shared, which makes returning a reference valid.
const QStringList& DocumentNames() {
    static const QStringList names{"StartScreen", "MainScreen", "RideScreen", "HomeTab",
                                   "DevicesTab",  "PlusTab",    "AudioTab",   "MeTab"};
    return names;
}

// Holds the same names, in the same order, as the end of DocumentNames; a new tab has to go into
// both lists.
const QStringList& TabNames() {
    static const QStringList names{"HomeTab", "DevicesTab", "PlusTab", "AudioTab", "MeTab"};
    return names;
}

// The caller owns the returned document. A std::exception from loading becomes a null result with
// its text in `error`, which may be null; on success `error` is left untouched.
std::unique_ptr<QWidget> LoadDocument(const QString& resources, const QString& name, QString* error) {
    // Changes the environment of the whole process, and has to come before the load, so that
    // anything looking up this variable then finds the given folder.
    qputenv("CADRO_RESOURCES_DIR", resources.toUtf8());
    try {
        return std::unique_ptr<QWidget>(platform::ui::Documents::Load(("UI/" + name).toStdString()));
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}

// A widget without the property gives an empty list.
QStringList Classes(const QWidget* widget) { return widget->property("class").toStringList(); }

// Matches a whole class name: "trail-badge" is not found on a widget that has just "trail-badges".
bool HasClass(const QWidget* widget, const QString& name) { return Classes(widget).contains(name); }

void SetClass(QWidget* widget, const QString& name, bool on) {
    platform::ui::Element(widget).EnableClass(name.toStdString(), on);
}

// Hides the children that carry the class at this moment; `root` itself is not looked at. A later
// change of class does not show or hide anything by itself, so Reveal has to do both.
void ApplyHidden(QWidget* root) {
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (HasClass(widget, "hidden")) widget->setVisible(false);
    }
}

// Undoes ApplyHidden for the named widgets and skips names that are not found.
void Reveal(QWidget* root, const QStringList& names) {
    for (const auto& name : names) {
        if (auto* widget = root->findChild<QWidget*>(name)) {
            // Taking the class away as well keeps a later ApplyHidden from hiding the widget
            // again.
            SetClass(widget, "hidden", false);
            widget->setVisible(true);
        }
    }
}

// The size is set here and the orientation class is chosen once from it; resizing the root later
// does not change the class. A square stage counts as portrait.
Stage::Stage(QSize size, const QString& theme) : panel(std::make_unique<platform::ui::Panel>(nullptr)) {
    panel->SetTheme(theme);
    Root()->resize(size);
    panel->Root().EnableClass(size.width() > size.height() ? "landscape" : "portrait", true);
}

// Defined here, where Panel.h is included, because unique_ptr needs the complete type to delete
// the panel.
Stage::~Stage() = default;

QWidget* Stage::Root() const { return panel->Root().Widget(); }

void Stage::Put(QWidget* screen) {
    SetClass(screen, "screen", true);
    panel->Root().Append(platform::ui::Element(screen));
}

// Fills the document called `name` with fixed content; names without a branch, such as StartScreen
// or PlusTab, stay as loaded. Widgets fetched with an `if` may be absent, while the others are
// used unchecked and have to exist in the document.
void FillSamples(QWidget* document, const QString& name) {
    if (name == "MainScreen") {
        SetClass(Child(document, "status-dot"), "status-dot--online", true);
        Child<QLabel>(document, "status-text")->setText("Online");
        Child<QLabel>(document, "user-name")->setText("Rider 4821");
    } else if (name == "HomeTab") {
        // The document must be on the stage by now, as FillGrid measures the window it belongs to.
        if (auto* grid = Child(document, "trail-grid")) FillGrid(grid);
    } else if (name == "DevicesTab") {
        if (auto* trainers = Child(document, "trainers")) {
            Sensor(trainers, "Cadence Trainer 5A2F", "Paired · connected · strong signal", "180 W · 85 rpm", true);
            Sensor(trainers, "Smart Trainer 31045", "good signal · tap to pair", "", false);
        }
        // A paired, connected trainer: its section closed, the summary in the title.
        if (auto* fold = Child(document, "trainer-fold")) {
            platform::ui::FoldoutElement trainer(fold);
            trainer.SetOpen(false);
            trainer.SetTitle("Trainer: Cadence Trainer 5A2F · connected · 180 W · 85 rpm");
        }
        if (auto* hearts = Child(document, "hearts")) {
            auto* note = Label(hearts, {"note"}, "Looking for heart rate monitors...");
            // Being a child of `hearts` does not place the note; the layout has to be told about
            // it.
            hearts->layout()->addWidget(note);
        }
    } else if (name == "AudioTab") {
        if (auto* channels = Child(document, "channel-list"))
            Rows(channels, {{"Lounge radio", ""}, {"Spin class beats", ""}, {"Talk: morning ride", ""}}, 1, false);
        if (auto* members = Child(document, "members")) {
            Member(members, "Rider 4821", true, true);
            Member(members, "anna", false, false);
            Member(members, "Bob", false, true);
        }
        SetClass(Child(document, "music-add"), "music-add--joined", true);
        if (auto* music = Child(document, "music-list"))
            Rows(music, {{"Alpine Morning", "SC"}, {"Climb Mix 2025", "UC"}, {"Recovery Spin", "busy"}, {"Tempo Beats", "S-"}}, -1, true);
    } else if (name == "RideScreen") {
        const QList<QPair<const char*, const char*>> figures{{"hud-power", "180 W"}, {"hud-speed", "1.2x"},
                                                             {"hud-heart", "142 bpm"}, {"hud-time", "24:05"},
                                                             {"hud-riders", "3 riders"}, {"riders-group", "On Red Rock Canyon"},
                                                             {"message", "Red Rock Canyon\nLoading 1080p video..."}};
        // Each of these labels must exist under exactly this name, as the result is used without a
        // check.
        for (const auto& [label, text] : figures) Child<QLabel>(document, label)->setText(text);
        // The video is loading: the play button waits.
        if (auto* play = Child(document, "deck-play")) play->setEnabled(false);
        if (auto* members = Child(document, "riders-members")) {
            Member(members, "Rider 4821", true, true);
            Member(members, "anna", false, false);
            Member(members, "Bob", false, true);
        }
        if (auto* choices = Child(document, "music-choices")) {
            const QStringList names{"Lounge radio", "Spin class beats", "Alpine Morning", "Climb Mix 2025"};
            for (int i = 0; i < names.size(); ++i) {
                const auto choice = platform::ui::Pieces::Choice(names[i].toStdString());
                // Index 1, "Spin class beats", is also the selected channel in the AudioTab
                // samples, so the two documents agree.
                choice.EnableClass("choice--on", i == 1);
                choices->layout()->addWidget(choice.Widget());
            }
            choices->layout()->addWidget(Label(choices, {"note"}, "No music on this phone yet: add some in the Audio tab."));
        }
    }
}

// Adds a dialog over the stage and returns its backdrop widget. Each call appends another backdrop
// and does not remove an earlier one.
QWidget* ShowDialog(Stage& stage, DialogKind kind) {
    using platform::ui::Dialog;
    using Look = Dialog::Look;
    // This kind offers several choices, so its buttons go in a column; the other kinds share the
    // row layout below.
    if (kind == DialogKind::Actions) {
        const Dialog dialog("Alpine Morning", "On the server and this phone, 8.4 MB.");
        const auto column = Dialog::AddActionColumn(dialog.Box());
        Dialog::AddButton(column, "Purge from phone", Look::Plain);
        Dialog::AddButton(column, "Delete from server", Look::Red);
        Dialog::AddButton(column, "Delete from both", Look::Red);
        Dialog::AddButton(column, "Cancel", Look::Secondary);
        platform::ui::Element(stage.Root()).Append(dialog.Backdrop());
        return dialog.Backdrop().Widget();
    }
    // One flag picks the title, the text and the buttons, so they cannot get out of step. Any kind
    // that is neither Actions nor Confirm gets the notice with a single OK button.
    const bool confirm = kind == DialogKind::Confirm;
    const Dialog dialog(confirm ? "Purge the video?" : "Still downloading",
                        confirm ? "Red Rock Canyon (1080p) is deleted from this phone. Rides stream it until it's "
                                  "downloaded again."
                                : "Lakeside Loop at Dawn (4K) can be ridden once its download finishes: 42% so far.");
    const auto row = Dialog::AddButtonRow(dialog.Box());
    if (confirm) {
        Dialog::AddButton(row, "Keep", Look::Secondary);
        Dialog::AddButton(row, "Purge", Look::Red);
    } else {
        Dialog::AddButton(row, "OK", Look::Primary);
    }
    platform::ui::Element(stage.Root()).Append(dialog.Backdrop());
    return dialog.Backdrop().Widget();
}

// Call this last, after all content has been added. It applies the styles, shows the panel and
// then runs the layouts until sizes have had time to settle.
void Settle(QWidget* panel) {
    panel->ensurePolished();
    // Style sheets change fonts and padding, so they must be applied before the layouts measure
    // anything.
    for (auto* widget : panel->findChildren<QWidget*>()) widget->ensurePolished();
    panel->show();
    // Late additions (rows, cards) change minimum sizes deep down: let every layout hear of it.
    for (auto* widget : panel->findChildren<QWidget*>()) {
        // A layout caches its size hints; without this it could go on using values from before the
        // rows and cards were added.
        if (widget->layout()) widget->layout()->invalidate();
    }
    // One pass is not enough: a new width makes CoverRatio fix a new height, which asks for
    // another layout, and such requests travel upwards through posted events. The fixed count of 8
    // also guarantees that the loop ends.
    for (int i = 0; i < 8; ++i) {
        QApplication::processEvents();
        if (auto* layout = panel->layout()) layout->activate();
    }
}

}  // namespace cadro::design
