/*
 * Builds a collapsible section from a push button above a content widget and keeps what they show
 * in step with two fields, the title and the open flag. The setters change a field and go through
 * ShowState, which rewrites the button's text, shows or hides the content and switches the style
 * class. A foldout starts either complete or without a layout; in the second case
 * AdoptDocumentLayout must run once the children are laid out on it.
 */
#include "platform/ui/Foldout.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

#include "platform/ui/Element.h"

namespace platform::ui {

Foldout::Foldout(QWidget* parent) : Foldout(parent, Deferred{}) {
    content->setLayout(new QVBoxLayout);
    content->layout()->setContentsMargins(0, 0, 0, 0);
    InstallOwnLayout();
}

Foldout::Foldout(QWidget* parent, Deferred)
    : QWidget(parent), header(new QPushButton(this)), content(new QWidget(this)) {
    header->setObjectName("foldout-header");
    content->setObjectName("foldout-content");
    Element(header).AddClass("foldout-header");
    Element(content).AddClass("foldout-content");
    // Taps go through SetOpen too, so they raise Toggled just as a call from code does.
    connect(header, &QPushButton::clicked, this, [this] { SetOpen(!open); });
    // A long title is shortened, never the reason the page grows wider than the window.
    header->setSizePolicy(QSizePolicy::Ignored, header->sizePolicy().verticalPolicy());
    header->installEventFilter(this);
    ShowState();
}

// The room for the title depends on the header's width, style and font, so a change of any of them
// shortens the title afresh. The event itself still reaches the header.
bool Foldout::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header && (event->type() == QEvent::Resize || event->type() == QEvent::StyleChange ||
                              event->type() == QEvent::FontChange)) {
        ShowTitle();
    }
    return QWidget::eventFilter(watched, event);
}

void Foldout::ShowTitle() {
    // A triangle the system font has, turned by state: the theme cannot rotate an image.
    const QString chevron = open ? QStringLiteral("\u25BE  ") : QStringLiteral("\u25B8  ");
    QStyleOptionButton option;
    option.initFrom(header);
    option.text = chevron + title;
    // The style tells what is left inside the button's padding. With 200 there and a chevron 20
    // wide, the title gets 180; a header narrower than the chevron gives 0, not a negative width.
    const int room = header->style()->subElementRect(QStyle::SE_PushButtonContents, &option, header).width();
    const QFontMetrics metrics = header->fontMetrics();
    const QString shown = metrics.elidedText(title, Qt::ElideRight, std::max(0, room - metrics.horizontalAdvance(chevron)));
    if (header->text() != chevron + shown) header->setText(chevron + shown);
    // Read without the triangle and whole, however it is shortened on screen.
    if (header->accessibleName() != title) header->setAccessibleName(title);
    const QString tip = shown == title ? QString() : PlainToolTip(title);
    if (header->toolTip() != tip) header->setToolTip(tip);
}

Foldout* Foldout::ForDocument(QWidget* parent) { return new Foldout(parent, Deferred{}); }

void Foldout::SetTitle(const QString& value) {
    if (value == title) return;
    title = value;
    ShowState();
}

// The new state is stored and shown before the signal, so a listener finds the foldout already
// changed. Setting the present value raises nothing, which also ends a listener's echo.
void Foldout::SetOpen(bool value) {
    if (value == open) return;
    open = value;
    ShowState();
    emit Toggled(open);
}

void Foldout::ShowState() {
    ShowTitle();
    content->setVisible(open);
    Element(this).EnableClass("foldout--open", open);
}

void Foldout::AdoptDocumentLayout() {
    // A layout on the content means the foldout is already complete, so a second call, or one on a
    // foldout made in code, does nothing.
    if (content->layout()) return;
    auto* into = new QVBoxLayout(content);
    into->setContentsMargins(0, 0, 0, 0);
    if (QLayout* document = layout()) {
        into->setContentsMargins(document->contentsMargins());
        into->setSpacing(document->spacing());
        auto* box = qobject_cast<QBoxLayout*>(document);
        while (document->count() > 0) {
            // Each take moves the next item to index 0. The stretch belongs to the item's place in
            // the box, so it must be read before the take.
            const int stretch = box ? box->stretch(0) : 0;
            QLayoutItem* item = document->takeAt(0);
            if (QWidget* child = item->widget()) {
                into->addWidget(child, stretch, item->alignment());
                // addWidget made a new item for the child, so the old wrapper goes and the widget
                // stays. In the other two branches the item itself moves on and must not be
                // deleted.
                delete item;
            } else if (QLayout* nested = item->layout()) {
                into->addLayout(nested, stretch);
            } else {
                into->addItem(item);
            }
        }
        // Qt accepts no second layout on a widget, so the emptied one must be gone before
        // InstallOwnLayout.
        delete document;
    }
    InstallOwnLayout();
    ShowState();
}

void Foldout::InstallOwnLayout() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(content, 1);
}

}  // namespace platform::ui
