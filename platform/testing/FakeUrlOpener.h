#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/UrlOpener.h"

namespace platform::testing {

// Keeps every address it is asked to open; answers `opens`.
class FakeUrlOpener final : public UrlOpener {
public:
    bool Open(std::string_view url) override {
        opened.emplace_back(url);
        return opens;
    }

    std::vector<std::string> opened;
    bool opens = true;
};

}  // namespace platform::testing
