/*
 * Builds modal boxes out of plain widgets: a backdrop, a card centred on it, and rows or columns
 * of buttons added to the card's layout. While a backdrop is shown, an event filter on the whole
 * application keeps the keyboard inside the newest dialog. The shown dialogs form a stack shared
 * by all filters, and hiding a backdrop takes its dialog off the stack and hands the focus on.
 */
#include "platform/ui/Dialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace platform::ui {

namespace {

const char* const BackdropClass = "dialog-backdrop";

// The keyboard of a shown dialog (see the class comment). Of several shown dialogs only the newest
// acts, so that two never take the focus from each other.
class FocusTrap final : public QObject {
public:
    FocusTrap(QWidget* backdrop, QWidget* box) : QObject(backdrop), backdrop(backdrop), box(box) {
        backdrop->installEventFilter(this);
    }
    // Covers a backdrop destroyed without a Hide event; otherwise the stack would keep a dangling
    // pointer.
    ~FocusTrap() override { Release(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == backdrop) {
            if (event->type() == QEvent::Show) Engage();
            if (event->type() == QEvent::Hide) Release();
            return false;
        }
        // The filter sits on the application and sees events of every object, so it first narrows
        // them to widgets of the same window outside this dialog. Other windows keep their
        // keyboard.
        if (Shown().empty() || Shown().back() != this || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->window() != backdrop->window() || backdrop->isAncestorOf(widget) || widget == backdrop) {
            return false;
        }
        switch (event->type()) {
            case QEvent::KeyPress:
                TakeFocus();  // a window that is not active sends no focus events
                return true;
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::InputMethod:
                return true;
            // The focus goes back to the box, but the event itself still reaches the widget.
            case QEvent::FocusIn:
                TakeFocus();
                return false;
            default:
                return false;
        }
    }

private:
    // Oldest first; the last entry is the dialog that acts.
    static std::vector<FocusTrap*>& Shown() {
        static std::vector<FocusTrap*> shown;
        return shown;
    }

    void Engage() {
        if (engaged) return;
        engaged = true;
        QWidget* focused = backdrop->window()->focusWidget();
        if (!Shown().empty()) focused = nullptr;  // the dialog under this one gets it back
        // Stays null when nothing outside the dialog had the focus, or when another dialog was
        // already open.
        if (focused && !backdrop->isAncestorOf(focused)) previous = focused;
        Shown().push_back(this);
        qApp->installEventFilter(this);
        TakeFocus();
    }

    // Safe to repeat: Hide and the destructor may both call it, and `engaged` lets only the first
    // through.
    void Release() {
        if (!engaged) return;
        engaged = false;
        // The application object may already be gone when a dialog is destroyed at exit.
        if (qApp) qApp->removeEventFilter(this);
        // Only the newest dialog hands the focus on. With A shown and then B, closing A leaves the
        // focus in B, while closing B gives it to A.
        const bool top = !Shown().empty() && Shown().back() == this;
        std::erase(Shown(), this);
        if (!top) return;
        if (!Shown().empty()) {
            Shown().back()->TakeFocus();
        } else if (previous && previous->isVisible() && previous->isEnabled()) {
            previous->setFocus(Qt::OtherFocusReason);
        }  // else Qt moves the focus off the hidden box itself
    }

    // Leaves the focus alone if it is already on the box or a widget inside it. With no focus
    // widget at all, the box takes it.
    void TakeFocus() {
        if (box && !box->isAncestorOf(box->window()->focusWidget())) box->setFocus(Qt::OtherFocusReason);
    }

    QWidget* backdrop;
    // Guarded pointers: the box, created before the trap, is destroyed before it when the backdrop
    // goes, and the previous widget may be deleted while the dialog is open.
    QPointer<QWidget> box;
    QPointer<QWidget> previous;
    bool engaged = false;
};

// The size is passed because a string_view need not end in a null character.
QString ToQt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QWidget* Named(const char* name) {
    auto* widget = new QWidget;
    widget->setObjectName(name);
    Element(widget).AddClass(name);
    return widget;
}

Label AddLabel(QBoxLayout* column, std::string_view text, const char* className) {
    auto* label = new QLabel(ToQt(text));
    // Otherwise Qt would guess the format and could render a text containing tags as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    Label(label).AddClass(className);
    column->addWidget(label);
    return Label(label);
}

}  // namespace

Dialog::Dialog(std::string_view title, std::string_view message) {
    QWidget* shade = Named(BackdropClass);
    auto* centre = new QVBoxLayout(shade);
    centre->setContentsMargins(Padding, Padding, Padding, Padding);
    QWidget* card = Named("dialog");
    // Fixed here, not in the theme: the box's width decides how its message wraps.
    card->setFixedWidth(Width);
    centre->addWidget(card, 0, Qt::AlignCenter);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(Padding, Padding, Padding, Padding);
    column->setSpacing(Gap);
    AddLabel(column, title, "dialog-title");
    if (!message.empty()) AddLabel(column, message, "dialog-message");
    // Owned by the backdrop through its QObject parent; it does nothing until the backdrop is
    // shown.
    new FocusTrap(shade, card);
    backdrop = Element(shade);
    box = Element(card);
}

Element Dialog::AddButtonRow(const Element& box) {
    QWidget* row = Named("dialog-buttons");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(ButtonGap);
    // The leading stretch takes the spare width, so buttons added later gather at the end of the
    // row.
    line->addStretch(1);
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

// Appends to the container's layout, so buttons appear in the order of the calls. The container
// must already have a layout, as those from AddButtonRow and AddActionColumn do.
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

// Hiding comes first, so that the trap releases the focus while the backdrop is still part of its
// window. Detaching takes it out of the parent at once, and the deferred deletion lets a button of
// the dialog close it from its own click handler.
void Dialog::Close(const Element& backdrop) {
    QWidget* widget = backdrop.Widget();
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// Closes the children of `root` that carry the backdrop class, leaves the others alone, and
// returns how many it closed.
int Dialog::CloseAll(const Element& root) {
    int closed = 0;
    for (const Element& child : root.Children()) {
        if (!child.HasClass(BackdropClass)) continue;
        Close(child);
        ++closed;
    }
    return closed;
}

}  // namespace platform::ui
