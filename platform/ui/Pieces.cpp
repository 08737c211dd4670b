/*
 * Builds rows as buttons with a layout inside and labels placed in it. Each builder gets the
 * button and its line from MakeRow, fills the line from left to right and returns the button
 * without a parent, so the caller must put it into a tree to have it owned. The stretch of 1 goes
 * to the text that may be shortened; a code or value stays unshortened at the right.
 */
#include "platform/ui/Pieces.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace platform::ui {

namespace {

Label MakeLabel(QWidget* parent, std::string_view text, const char* className, bool elide) {
    Label label(new QLabel(parent));
    label.AddClass(className);
    // Set up before the text, so that the first text is already fitted.
    if (elide) label.ElideToWidth();
    label.SetText(text);
    return label;
}

Button MakeRow(const char* className, int padding, int spacing, QBoxLayout*& line) {
    Button row(new QPushButton);
    row.AddClass(className);
    line = new QHBoxLayout(row.Widget());
    line->setContentsMargins(padding, 0, padding, 0);
    line->setSpacing(spacing);
    return row;
}

}  // namespace

Button Pieces::ListRow(std::string_view name, std::string_view code) {
    QBoxLayout* line = nullptr;
    Button row = MakeRow("list-row", RowPadding, Inside, line);
    line->addWidget(MakeLabel(row.Widget(), name, "list-name", true).Widget(), 1);
    // An empty code gets no label at all, so no spacing is lost beside the name.
    if (!code.empty()) line->addWidget(MakeLabel(row.Widget(), code, "list-code", false).Widget());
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
    // In a row 300 wide with a value 40 wide, the text gets 300 - 3 * 12 - 40 = 224.
    line->addWidget(text.Widget(), 1);
    line->addWidget(MakeLabel(row.Widget(), value, "sensor-value", false).Widget());
    return row;
}

}  // namespace platform::ui
