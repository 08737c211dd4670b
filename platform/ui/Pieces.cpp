/*
 * Builds button rows with labels laid out inside them, works out how much of a widget its
 * ancestors leave on view, and keeps a container of name-and-status rows in step with its data.
 * ShownWatch reports events that may change the result of ShownPart. StatusRows reuses its widgets
 * from one Show to the next, and shows either rows or a single note: each of Show and ShowNote
 * first takes away what the other put there.
 */
#include "platform/ui/Pieces.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <algorithm>

namespace platform::ui {

namespace {

// The parent may be null; the caller must then put the label into the tree itself, as ShowNote
// does.
Label MakeLabel(QWidget* parent, std::string_view text, const char* className, bool elide) {
    Label label(new QLabel(parent));
    label.AddClass(className);
    if (elide) label.ElideToWidth();
    label.SetText(text);
    return label;
}

// The row comes back without a parent, so it is the caller's to place. `line` hands out the row's
// layout, to which the caller adds the labels.
Button MakeRow(const char* className, int padding, int spacing, QBoxLayout*& line) {
    Button row(new QPushButton);
    row.AddClass(className);
    line = new QHBoxLayout(row.Widget());
    line->setContentsMargins(padding, 0, padding, 0);
    line->setSpacing(spacing);
    return row;
}

}  // namespace

// The name has the stretch and the code has none, so spare width goes to the name. An empty code
// adds no chip.
Button Pieces::ListRow(std::string_view name, std::string_view code) {
    QBoxLayout* line = nullptr;
    Button row = MakeRow("list-row", RowPadding, Inside, line);
    line->addWidget(MakeLabel(row.Widget(), name, "list-name", true).Widget(), 1);
    // Centred, not stretched to the row's height: a chip is as tall as its text.
    if (!code.empty()) line->addWidget(MakeLabel(row.Widget(), code, "list-code", false).Widget(), 0, Qt::AlignVCenter);
    return row;
}

Button Pieces::Choice(std::string_view name) {
    QBoxLayout* line = nullptr;
    Button row = MakeRow("choice", RowPadding, Inside, line);
    line->addWidget(MakeLabel(row.Widget(), name, "choice-name", true).Widget(), 1);
    return row;
}

Button Pieces::SensorRow(std::string_view name, std::string_view detail, std::string_view value) {
    QBoxLayout* line = nullptr;
    Button row = MakeRow("sensor-row", SensorPadding, SensorPadding, line);
    Element text(new QWidget(row.Widget()));
    text.AddClass("sensor-text");
    auto* lines = new QVBoxLayout(text.Widget());
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addWidget(MakeLabel(text.Widget(), name, "sensor-name", true).Widget());
    lines->addWidget(MakeLabel(text.Widget(), detail, "sensor-detail", true).Widget());
    line->addWidget(text.Widget(), 1);
    line->addWidget(MakeLabel(row.Widget(), value, "sensor-value", false).Widget());
    return row;
}

// Clips in the widget's own coordinates, one ancestor at a time up to the window. A 100 x 50
// widget at (0, -20) in a parent 40 high keeps y from 20 on, 30 high. Null, invisible or fully
// clipped widgets give an empty rectangle; siblings lying on top are not considered.
QRect Pieces::ShownPart(const QWidget* widget) {
    if (!widget || !widget->isVisible()) return {};
    QRect shown = widget->rect();
    QPoint offset;  // of `widget` in the ancestor reached
    for (const QWidget* at = widget; !at->isWindow() && at->parentWidget(); at = at->parentWidget()) {
        offset += at->pos();
        shown &= at->parentWidget()->rect().translated(-offset);
        if (shown.isEmpty()) return {};
    }
    return shown;
}

// An ancestor's move or resize can change what shows without any event on the widget, so the whole
// chain up to the window is watched. The chain is read once, here: create the watch when the
// widget is in its final place. It is the widget's child and dies with it.
ShownWatch::ShownWatch(QWidget* widget, std::function<void()> moved) : QObject(widget), moved(std::move(moved)) {
    for (QWidget* at = widget; at; at = at->parentWidget()) {
        at->installEventFilter(this);
        if (at->isWindow()) break;
    }
}

bool ShownWatch::eventFilter(QObject*, QEvent* event) {
    const QEvent::Type type = event->type();
    // The callback must not be empty. It runs before the watched widget handles the event itself.
    if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show) moved();
    return false;
}

// --- StatusRows ---

StatusRows::Row StatusRows::MakeRow() const {
    // The row starts unparented with empty texts; KeepRows puts it into the container and Show
    // fills it.
    Element row(new QWidget);
    row.AddClass(classes.row);
    auto* line = new QHBoxLayout(row.Widget());
    line->setContentsMargins(0, 0, 0, 0);
    Label name = MakeLabel(row.Widget(), "", classes.name, true);
    Label chip = MakeLabel(row.Widget(), "", classes.chip, false);
    line->addWidget(name.Widget(), 1);
    line->addWidget(chip.Widget());
    return {row.Widget(), name, chip};
}

void StatusRows::ClearNote() {
    if (!note) return;
    Take(note);
    note = nullptr;
}

// Brings the rows to `count` while keeping as many widgets as it can: going from 5 to 3 takes the
// last two and leaves the first three untouched. New rows join the end of both the list and the
// container, so the two keep the same order.
void StatusRows::KeepRows(std::size_t count) {
    // Rows someone else took out of the container are made anew.
    std::erase_if(rows, [this](const Row& row) { return !row.row || row.row->parentWidget() != container.Widget(); });
    while (rows.size() > count) {
        Take(rows.back().row);
        rows.pop_back();
    }
    while (rows.size() < count) {
        rows.push_back(MakeRow());
        container.Append(Element(rows.back().row));
    }
}

// Hiding and unparenting take effect at once, so the container is free of the widget straight
// away; only the deletion waits for the event loop.
void StatusRows::Take(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();  // it may be inside a callback of its own
}

void StatusRows::Show(std::span<const Line> lines) {
    ClearNote();
    KeepRows(lines.size());
    // KeepRows has made the counts equal, so the index fits both. Every text and class is set
    // again, because a reused row may have shown another line before.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Row& row = rows[i];
        const Line& line = lines[i];
        row.name.SetText(line.name);
        row.name.EnableClass(classes.nameMark, line.marked);
        row.chip.SetText(line.status);
        row.chip.EnableClass(classes.chipOn, line.on);
    }
}

void StatusRows::ShowNote(std::string_view text) {
    KeepRows(0);
    // A note still in the container only gets the new text; otherwise a new label is made.
    if (note && note->parentWidget() == container.Widget()) {
        Label(note).SetText(text);
        return;
    }
    Label made = MakeLabel(nullptr, text, NoteClass, false);
    note = made.Widget();
    container.Append(made);
}

}  // namespace platform::ui
