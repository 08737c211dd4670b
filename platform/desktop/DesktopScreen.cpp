#include "platform/desktop/DesktopScreen.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <string>

#include "platform/Services.h"
#include "platform/Log.h"

namespace platform::desktop {

namespace {
const char* const Service = "org.freedesktop.ScreenSaver";
const char* const ObjectPath = "/org/freedesktop/ScreenSaver";

// A plain method call: an interface object would first introspect the service, one more
// blocking round trip on the main thread.
QDBusMessage ScreenSaverCall(const char* method) {
    return QDBusMessage::createMethodCall(Service, ObjectPath, Service, method);
}
}  // namespace

DesktopScreen::~DesktopScreen() { Uninhibit(); }

void DesktopScreen::SetTargetFrameRate(int fps) { frameRate = fps > 0 ? fps : 60; }

void DesktopScreen::SetSleepTimeout(int timeout) {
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
    QDBusConnection bus = QDBusConnection::sessionBus();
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
