#pragma once

namespace platform::desktop {

// Whether the desktop has a session message bus to talk to: its address is in the environment
// ($DBUS_SESSION_BUS_ADDRESS) or its socket is at the user's runtime folder ($XDG_RUNTIME_DIR/bus).
// Asking Qt instead would start Qt's bus thread even when there is nothing to connect to.
bool HasSessionBus();

}  // namespace platform::desktop
