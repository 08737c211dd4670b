#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Whole-file reads and writes with the reason of a failure.
class Files {
public:
    // The file's bytes; false with `error` set when it cannot be read (a folder included).
    [[nodiscard]] static bool Read(const std::filesystem::path& file, std::string& bytes, std::error_code& error);

    // Writes `bytes` to `file` + `tempSuffix`, then moves it over `file`, so readers never see
    // half a file; creates the folder. On failure the temporary file is removed and `file` keeps
    // its old content.
    [[nodiscard]] static bool WriteAtomically(const std::filesystem::path& file, std::string_view bytes,
                                              std::error_code& error, std::string_view tempSuffix = ".downloading");
};

}  // namespace platform
