#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Opens a web address in the system's browser, or a folder in its file manager. Main thread only.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when the address is not an http or https one, or no browser took it. Addresses come
    // from servers: any other scheme (a local file, a program's own) is refused, not opened.
    [[nodiscard]] virtual bool Open(std::string_view url) = 0;
    // Shows a folder of the app's own in the desktop's file manager: a path the app made, never
    // an address from outside. False when it is no folder or nothing took it.
    [[nodiscard]] virtual bool ShowFolder(const std::filesystem::path& folder) = 0;
};

}  // namespace platform
