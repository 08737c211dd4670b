#include "platform/desktop/DesktopScreen.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QEvent>
#include <QTimer>
#include <QWindow>
#include <string>
#include <utility>

#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/desktop/SessionBus.h"

namespace platform::desktop {

namespace {
const char* const Service = "org.freedesktop.ScreenSaver";
const char* const ObjectPath = "/org/freedesktop/ScreenSaver";

// A plain method call: an interface object would first introspect the service, one more
// blocking round trip on the main thread.
QDBusMessage ScreenSaverCall(const char* method) {
    return QDBusMessage::createMethodCall(Service, ObjectPath, Service, method);
}

// Follows a widget to its native window once shown, and calls back after the first expose of
// that window: Qt paints and flushes an exposed window within the expose event, so the call comes
// once the frame is out.
class FirstDrawnWatch final : public QObject {
public:
    FirstDrawnWatch(QWidget& widget, std::function<void()> callback) : callback(std::move(callback)) {
        widget.installEventFilter(this);
        if (widget.windowHandle()) widget.windowHandle()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The native window exists from the show event on, before it is mapped.
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            if (QWindow* native = static_cast<QWidget*>(watched)->windowHandle()) native->installEventFilter(this);
        } else if (event->type() == QEvent::Expose && !fired) {
            auto* native = qobject_cast<QWindow*>(watched);
            if (native && native->isExposed()) {
                fired = true;
                QTimer::singleShot(0, this, [this] { callback(); });
            }
        }
        return false;
    }

private:
    std::function<void()> callback;
    bool fired = false;
};
}  // namespace

DesktopScreen::~DesktopScreen() { Uninhibit(); }

void DesktopScreen::SetWindow(QWidget* value) {
    window = value;
    firstDrawnWatch.reset();
}

void DesktopScreen::OnFirstDrawn(std::function<void()> callback) {
    firstDrawnWatch.reset();
    if (window && callback) firstDrawnWatch = std::make_unique<FirstDrawnWatch>(*window, std::move(callback));
}

void DesktopScreen::Quit() {
    if (window) window->close();
    // exit, not quit: quit may be refused by a window that declines to close.
    QCoreApplication::exit(0);
}

QSize DesktopScreen::Size() const { return window ? window->size() : QSize(450, 800); }

int DesktopScreen::Width() const { return Size().width(); }

int DesktopScreen::Height() const { return Size().height(); }

void DesktopScreen::SetAutoRotation(bool portrait, bool, bool, bool) { allowPortrait = portrait; }

void DesktopScreen::SetOrientation(Orientation orientation) {
    if (!window) return;
    const QSize size = window->size();
    const bool landscape = orientation == Orientation::LandscapeLeft || orientation == Orientation::LandscapeRight;
    // An upright 450 x 800 window is saved and becomes 800 x 450. A repeated landscape request
    // then fails this test, so the saved shape is not overwritten with the turned one.
    if (landscape && size.width() < size.height()) {
        riderShape = size;
        window->resize(size.transposed());
    } else if (orientation != Orientation::AutoRotation || allowPortrait) {
        // Back to the rider's shape, unless the rider has reshaped the window since.
        if (riderShape.isValid() && size == riderShape.transposed()) window->resize(riderShape);
        // Forgotten even when the window was not resized, so a shape the rider has since abandoned
        // cannot come back later.
        riderShape = QSize();
    }
}

void DesktopScreen::SetTargetFrameRate(int fps) { frameRate = fps > 0 ? fps : 60; }

void DesktopScreen::SetSleepTimeout(int timeout) {
    // Repeating the current value makes no bus call, even if the earlier Inhibit failed; leaving
    // NeverSleep and returning to it tries again.
    if (timeout == sleepTimeout) return;
    sleepTimeout = timeout;
    if (timeout == NeverSleep) {
        Inhibit();
    } else {
        Uninhibit();
    }
}

void DesktopScreen::Inhibit() {
    if (inhibitCookie != 0) return;
    // Only with a bus: Qt starts its bus thread for any connection it is asked for, even one that
    // cannot succeed.
    QDBusConnection bus = HasSessionBus() ? QDBusConnection::sessionBus() : QDBusConnection(QString());
    if (!bus.isConnected()) {
        Services::GetLog().Info("Screen: no desktop session bus, the screensaver is not held off");
        return;
    }
    QDBusReply<uint> reply =
        bus.call(ScreenSaverCall("Inhibit") << QStringLiteral("cadro") << QStringLiteral("Riding a trail"));
    if (!reply.isValid()) {
        Services::GetLog().Info("Screen: the screensaver cannot be held off: " +
                                reply.error().message().toStdString());
        return;
    }
    inhibitCookie = reply.value();
}

void DesktopScreen::Uninhibit() {
    if (inhibitCookie == 0) return;
    QDBusConnection::sessionBus().call(ScreenSaverCall("UnInhibit") << inhibitCookie);
    inhibitCookie = 0;
}

}  // namespace platform::desktop
