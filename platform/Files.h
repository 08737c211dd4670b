#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Whole-file reads and writes with the reason of a failure, and the file checks the app repeats.
class Files {
public:
    // Ends the name of a file still being written: a download or an atomic write.
    static constexpr std::string_view PartialSuffix = ".downloading";

    // True when something that is not a folder exists at `path`.
    static bool IsFile(const std::filesystem::path& path);
    // The file's length; nullopt when there is no file to measure.
    static std::optional<std::int64_t> Length(const std::filesystem::path& path);

    // The file's bytes; false with `error` set when it cannot be read (a folder included).
    [[nodiscard]] static bool Read(const std::filesystem::path& file, std::string& bytes, std::error_code& error);

    // Writes `bytes` to `file` + `tempSuffix`, then moves it over `file`, so readers never see
    // half a file; creates the folder. On failure the temporary file is removed and `file` keeps
    // its old content.
    [[nodiscard]] static bool WriteAtomically(const std::filesystem::path& file, std::string_view bytes,
                                              std::error_code& error, std::string_view tempSuffix = PartialSuffix);
};

}  // namespace platform
