#pragma once

#include <string_view>

namespace platform {

// Opens a web address in the system's browser. Main thread only.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when the address is not an http or https one, or no browser took it. Addresses come
    // from servers: any other scheme (a local file, a program's own) is refused, not opened.
    [[nodiscard]] virtual bool Open(std::string_view url) = 0;
};

}  // namespace platform
