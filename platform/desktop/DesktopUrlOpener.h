#pragma once

#include "platform/UrlOpener.h"

namespace platform::desktop {

// The desktop's browser and file manager, through Qt's desktop services (xdg-open on Linux).
class DesktopUrlOpener final : public UrlOpener {
public:
    bool Open(std::string_view url) override;
    bool ShowFolder(const std::filesystem::path& folder) override;
};

}  // namespace platform::desktop
