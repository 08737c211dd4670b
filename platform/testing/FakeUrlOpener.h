#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UrlOpener.h"

namespace platform::testing {

// Keeps every address and folder it is asked to open; answers `opens`.
class FakeUrlOpener final : public UrlOpener {
public:
    bool Open(std::string_view url) override {
        opened.emplace_back(url);
        return opens;
    }
    bool ShowFolder(const std::filesystem::path& folder) override {
        shownFolders.push_back(folder);
        return opens;
    }

    std::vector<std::string> opened;
    std::vector<std::filesystem::path> shownFolders;
    bool opens = true;
};

}  // namespace platform::testing
