/*
 * Builds a modal dialog as a tree of Qt widgets that carry style classes for the theme. The
 * constructor nests the box in the backdrop; the static helpers then add a row or column to the
 * box, and buttons to that row or column, through the layout the container already has. The tree
 * has no parent until the caller places the backdrop, which owns the rest.
 */
#include "platform/ui/Dialog.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace platform::ui {

namespace {

QString ToQt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// One string serves as object name, for lookup, and as class, for the theme.
QWidget* Named(const char* name) {
    auto* widget = new QWidget;
    widget->setObjectName(name);
    Element(widget).AddClass(name);
    return widget;
}

Label AddLabel(QBoxLayout* column, std::string_view text, const char* className) {
    auto* label = new QLabel(ToQt(text));
    label->setWordWrap(true);
    Label(label).AddClass(className);
    column->addWidget(label);
    return Label(label);
}

}  // namespace

Dialog::Dialog(std::string_view title, std::string_view message) {
    QWidget* shade = Named("dialog-backdrop");
    auto* centre = new QVBoxLayout(shade);
    centre->setContentsMargins(Padding, Padding, Padding, Padding);
    QWidget* card = Named("dialog");
    // Fixed here, not in the theme: the box's width decides how its message wraps.
    card->setFixedWidth(Width);
    // The alignment keeps the card at its own size; without it the layout would stretch the card's
    // height over the backdrop.
    centre->addWidget(card, 0, Qt::AlignCenter);
    auto* column = new QVBoxLayout(card);
    // Leaves at most 320 - 2 * 16 = 288 for the texts to wrap in.
    column->setContentsMargins(Padding, Padding, Padding, Padding);
    column->setSpacing(Gap);
    AddLabel(column, title, "dialog-title");
    if (!message.empty()) AddLabel(column, message, "dialog-message");
    backdrop = Element(shade);
    box = Element(card);
}

Element Dialog::AddButtonRow(const Element& box) {
    QWidget* row = Named("dialog-buttons");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(ButtonGap);
    // Takes up the free width ahead of the buttons, which pushes them to the right.
    line->addStretch(1);
    // The box needs a layout by now, which the constructor gives it.
    box.Widget()->layout()->addWidget(row);
    return Element(row);
}

Element Dialog::AddActionColumn(const Element& box) {
    QWidget* list = Named("dialog-actions");
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ButtonGap);
    box.Widget()->layout()->addWidget(list);
    return Element(list);
}

Button Dialog::AddButton(const Element& container, std::string_view text, Look look) {
    Button button(new QPushButton(ToQt(text)));
    button.AddClass("btn");
    button.AddClass("dialog-btn");
    switch (look) {
        case Look::Primary: button.AddClass("btn--primary"); break;
        case Look::Secondary: button.AddClass("btn--secondary"); break;
        case Look::Plain: break;
        case Look::Red: button.AddClass("btn--red"); break;
    }
    container.Widget()->layout()->addWidget(button.Widget());
    return button;
}

}  // namespace platform::ui
