#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ui/Element.h"

namespace platform::ui {

// The rows the pages build in code, each with the inner margins a style sheet cannot give (a
// button's size and padding do not reach a layout inside it). Not yet in any tree: append them
// to their list. Names and details end in "..." when too long. Main thread only.
struct Pieces {
    // List rows and choices keep 16 left and right.
    static constexpr int RowPadding = 16;
    // Sensor rows keep 12 left and right and 12 between their text and their value.
    static constexpr int SensorPadding = 12;
    static constexpr int Inside = 8;

    // A list row ("list-row") with its name ("list-name") and, unless empty, a code chip on the
    // right ("list-code").
    static Button ListRow(std::string_view name, std::string_view code);
    // A music choice ("choice") with its name ("choice-name").
    static Button Choice(std::string_view name);
    // A sensor row ("sensor-row"): name ("sensor-name") over detail ("sensor-detail") on the
    // left ("sensor-text"), the value right ("sensor-value").
    static Button SensorRow(std::string_view name, std::string_view detail, std::string_view value);

    // The part of `widget` that its ancestors leave in view, in its own coordinates; empty while
    // it or an ancestor is hidden.
    static QRect ShownPart(const QWidget* widget);
};

// Calls `moved` whenever the part of a widget in view may have changed: the widget or one of its
// ancestors (the scrolled content, the viewport) moved, resized or was shown. The ancestors are
// the widget's at construction. Main thread.
class ShownWatch final : public QObject {
public:
    ShownWatch(QWidget* widget, std::function<void()> moved);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> moved;
};

// A list of rows, each a name and a status chip on its right, that a container shows (the members
// of a group: "member-row", "member-name" with "member-you" on the rider's own, "mic-chip" with
// "mic-chip--on"), or one note in their place. Show reuses the rows it made: a list shown again
// writes only the texts and classes that differ. The container holds nothing else. Main thread.
class StatusRows {
public:
    // The classes of a row, of its name (and of a marked name), of its chip (and of a lit one).
    struct Classes {
        const char* row;
        const char* name;
        const char* nameMark;
        const char* chip;
        const char* chipOn;
    };
    static constexpr Classes Members{"member-row", "member-name", "member-you", "mic-chip", "mic-chip--on"};
    static constexpr const char* NoteClass = "note";

    struct Line {
        std::string_view name;
        bool marked = false;
        std::string_view status;
        bool on = false;
    };

    StatusRows(Element container, Classes classes) : container(container), classes(classes) {}

    // One row per line, in order.
    void Show(std::span<const Line> lines);
    // The note ("note") alone.
    void ShowNote(std::string_view text);

private:
    struct Row {
        QPointer<QWidget> row;
        Label name;
        Label chip;
    };
    Row MakeRow() const;
    void KeepRows(std::size_t count);
    void ClearNote();
    static void Take(QWidget* widget);

    Element container;
    Classes classes;
    std::vector<Row> rows;
    QPointer<QWidget> note;
};

}  // namespace platform::ui
