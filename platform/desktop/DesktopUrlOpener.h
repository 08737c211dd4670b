#pragma once

#include "platform/UrlOpener.h"

namespace platform::desktop {

// The desktop's browser, through Qt's desktop services (xdg-open on Linux).
class DesktopUrlOpener final : public UrlOpener {
public:
    bool Open(std::string_view url) override;
};

}  // namespace platform::desktop
