/*
 * Looks for a session bus in the environment and the file system alone, without connecting to it.
 */
#include "platform/desktop/SessionBus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace platform::desktop {

bool HasSessionBus() {
    // A non-empty address is enough; whether a bus answers there is not tried.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace platform::desktop
