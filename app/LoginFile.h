#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cadro {

// `--login FILE`: an email and a password in the lines "email: ..." and "password: ...", as the
// server's demo data writes them.
struct LoginFile {
    std::string email;
    std::string password;

    // None when the file cannot be read or lacks either line.
    static std::optional<LoginFile> Read(const std::filesystem::path& file);
};

}  // namespace cadro
