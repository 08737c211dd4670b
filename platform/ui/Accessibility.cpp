/*
 * Supplies the accessible names, states and actions that Qt reports for push buttons and captioned
 * labels. Once installed, the factory is asked when Qt first needs an object's interface, and it
 * returns a wrapper or null. The wrappers keep no copy of the texts on screen; they read the
 * widget at each query, so changed texts are picked up.
 */
#include "platform/ui/Accessibility.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPushButton>
#include <QVariant>
#include <utility>

namespace platform::ui {

namespace {

// Drops the shortcut marks but keeps literal ampersands: "Save && E&xit" becomes "Save & Exit".
// The doubled ones are parked as \x01 first, or the removal would take them too.
QString WithoutMnemonic(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    return text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

// Every push button gets it: a button made without text may get one later, or labels.
class AccessibleRow final : public QAccessibleWidget {
public:
    explicit AccessibleRow(QPushButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    // The first source that is not empty wins: the explicit accessible name, the button's own
    // text, then the labels inside it.
    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
        const auto* button = static_cast<const QPushButton*>(widget());
        if (!button->accessibleName().isEmpty()) return button->accessibleName();
        if (!button->text().isEmpty()) return WithoutMnemonic(button->text());
        QStringList parts;
        for (const QLabel* label : button->findChildren<QLabel*>()) {
            // Visibility is judged relative to the button, so a label hidden inside it is skipped,
            // while a button on a page not shown yet still gets its full name.
            if (!label->isVisibleTo(button)) continue;
            // An elided label keeps its whole text as its tool tip.
            const QString whole = label->toolTip().isEmpty() ? label->text() : label->toolTip();
            if (!whole.isEmpty()) parts << whole;
        }
        return parts.join(QStringLiteral(", "));
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        const auto* button = static_cast<const QPushButton*>(widget());
        if (button->isCheckable()) {
            state.checkable = true;
            state.checked = button->isChecked();
        }
        // The generic widget base knows nothing of buttons, so the down state is added here, like
        // the checked state above.
        state.pressed = button->isDown();
        return state;
    }

    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override {
        if (name == pressAction()) {
            // click() does nothing on a disabled button and otherwise emits the same signals as a
            // mouse click.
            static_cast<QPushButton*>(widget())->click();
        } else {
            QAccessibleWidget::doAction(name);
        }
    }
};

// A value read with what it measures ("Power 200 W"): the label's "accessibleCaption" property,
// set in the layout documents where the caption on screen is a separate label.
class CaptionedLabel final : public QAccessibleWidget {
public:
    CaptionedLabel(QLabel* label, QString caption)
        : QAccessibleWidget(label, QAccessible::StaticText), caption(std::move(caption)) {}

    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
        return caption + QLatin1Char(' ') + static_cast<const QLabel*>(widget())->text();
    }

private:
    // Read once, when the interface is created; setting the property later does not change it.
    QString caption;
};

// Qt calls this with the object's class name and then those of its base classes, so subclasses of
// QPushButton and QLabel get here too. Null lets Qt go on to its other factories.
QAccessibleInterface* Factory(const QString& className, QObject* object) {
    if (!object->isWidgetType()) return nullptr;
    if (className == QLatin1String("QPushButton")) return new AccessibleRow(static_cast<QPushButton*>(object));
    if (className == QLatin1String("QLabel")) {
        const QVariant caption = object->property("accessibleCaption");
        if (caption.isValid()) return new CaptionedLabel(static_cast<QLabel*>(object), caption.toString());
    }
    return nullptr;
}

}  // namespace

void InstallAccessibleRows() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(Factory);
}

}  // namespace platform::ui
