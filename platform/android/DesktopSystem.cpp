/*
 * Answers the app's system queries from the environment, statvfs and the host name.
 */
#include "platform/android/DesktopSystem.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::android {

DesktopSystem::DesktopSystem() {
    // Text that is no number reads as 0, like an unset variable.
    if (const char* level = std::getenv("CADRO_SDK_LEVEL")) sdkLevel = std::atoi(level);
}

FreeSpace DesktopSystem::AvailableBytes(const std::string& path) const {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return FreeSpace{-1, path + ": " + std::strerror(errno)};
    // f_bavail: blocks free for unprivileged users, like StatFs.getAvailableBytes.
    return FreeSpace{static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize), {}};
}

std::string DesktopSystem::DeviceName() const {
    // The zeroed last byte, kept out of the length passed below, terminates even a truncated name.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Desktop";
    return name;
}

}  // namespace platform::android
