#include "platform/ui/Input.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace platform::ui {

namespace {
Toolkit& Installed() {
    static Toolkit toolkit;
    return toolkit;
}
}  // namespace

void Toolkit::Install(const Toolkit& toolkit) { Installed() = toolkit; }
const Toolkit& Toolkit::Current() { return Installed(); }

QtInput::QtInput() {
    pointer.present = true;  // the desktop always has its mouse
    qApp->installEventFilter(this);
}

QtInput::~QtInput() {
    // Null once the application object is gone.
    if (qApp) qApp->removeEventFilter(this);
    if (watchedWindow) watchedWindow->removeEventFilter(this);
}

void QtInput::SetWindow(QWidget* window) {
    if (watchedWindow) watchedWindow->removeEventFilter(this);
    watchedWindow = nullptr;
    if (!window) return;
    window->winId();  // makes the native window, which the platform hands its mouse and keys
    watchedWindow = window->windowHandle();
    if (watchedWindow) watchedWindow->installEventFilter(this);
}

void QtInput::Poll() {
    pointer.position = position;
    pointer.held = held;
    pointer.pressedThisFrame = presses != pressesSeen;
    pressesSeen = presses;
    back = backs != backsSeen;
    backsSeen = backs;
    popupEscaped = false;  // a press the window never got
}

bool QtInput::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // An open list (a drop-down's) closes on Escape here, just before the window gets the
        // same press.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && QApplication::activePopupWidget()) popupEscaped = true;
        return false;
    }
    if (watched != watchedWindow) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            position = mouse->scenePosition();
            if (mouse->button() == Qt::LeftButton && event->type() == QEvent::MouseButtonPress) {
                ++presses;
                held = true;
            } else if (mouse->button() == Qt::LeftButton && event->type() == QEvent::MouseButtonRelease) {
                held = false;
            }
            break;
        }
        case QEvent::KeyPress: {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() != Qt::Key_Escape || key->isAutoRepeat()) break;
            // Qt may hand the window one press twice (once more after its widgets passed it up).
            if (escapeSeen && key->timestamp() == lastEscape) break;
            escapeSeen = true;
            lastEscape = key->timestamp();
            if (!popupEscaped && !QApplication::activePopupWidget()) ++backs;
            popupEscaped = false;
            break;
        }
        default:
            break;
    }
    return false;
}

}  // namespace platform::ui
