#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/Files.h"

namespace platform::testing {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::string bytes;
    std::error_code ignored;
    if (!Files::Read(path, bytes, ignored)) return {};
    return bytes;
}

// Writes `bytes` as the whole file, making its folder. A plain write, not an atomic one, so a
// test sees what the file system allows there.
inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace platform::testing
