/*
 * Reads a login from a text file line by line, skipping lines without a colon and unknown keys; if
 * a key is repeated, its last value counts.
 */
#include "app/LoginFile.h"

#include <fstream>

#include "platform/Text.h"

namespace cadro {

std::optional<LoginFile> LoginFile::Read(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    LoginFile read;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = platform::Text::Trim(line.substr(0, colon));
        // Only the first colon splits, so "password: a:b" gives "a:b".
        const std::string value = platform::Text::Trim(line.substr(colon + 1));
        if (key == "email") read.email = value;
        if (key == "password") read.password = value;
    }
    if (read.email.empty() || read.password.empty()) return std::nullopt;
    return read;
}

}  // namespace cadro
