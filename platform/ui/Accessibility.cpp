#include "platform/ui/Accessibility.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPushButton>

namespace platform::ui {

namespace {

QString WithoutMnemonic(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    return text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

// Every push button gets it: a button made without text may get one later, or labels.
class AccessibleRow final : public QAccessibleWidget {
public:
    explicit AccessibleRow(QPushButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
        const auto* button = static_cast<const QPushButton*>(widget());
        if (!button->accessibleName().isEmpty()) return button->accessibleName();
        if (!button->text().isEmpty()) return WithoutMnemonic(button->text());
        QStringList parts;
        for (const QLabel* label : button->findChildren<QLabel*>()) {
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
        state.pressed = button->isDown();
        return state;
    }

    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override {
        if (name == pressAction()) {
            static_cast<QPushButton*>(widget())->click();
        } else {
            QAccessibleWidget::doAction(name);
        }
    }
};

QAccessibleInterface* RowFactory(const QString& className, QObject* object) {
    if (className != QLatin1String("QPushButton") || !object->isWidgetType()) return nullptr;
    return new AccessibleRow(static_cast<QPushButton*>(object));
}

}  // namespace

void InstallAccessibleRows() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(RowFactory);
}

}  // namespace platform::ui
