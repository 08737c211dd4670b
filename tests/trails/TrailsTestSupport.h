#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppLogTestSupport.h"
#include "platform/testing/TestFiles.h"

namespace trails_test {

namespace fs = std::filesystem;

// A file of `bytes` bytes, making its folder.
inline void WriteFile(const fs::path& path, std::size_t bytes) {
    platform::testing::WriteFile(path, std::string(bytes, 'x'));
}

using applog_test::LoggedMessages;

// Runs `body` where file permissions are enforced and returns what it returns, or nullopt when
// that is impossible here. For a normal user that is this process. Root ignores permissions, so
// as root (CI) the tree is given to the user "nobody" and `body` runs in a child process that
// has become that user; it must not use gtest assertions there.
inline std::optional<std::string> RunWherePermissionsHold(const fs::path& tree, const std::function<std::string()>& body) {
    if (geteuid() != 0) return body();
    constexpr uid_t Nobody = 65534;
    std::error_code ec;
    if (lchown(tree.c_str(), Nobody, Nobody) != 0) return std::nullopt;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (lchown(it->path().c_str(), Nobody, Nobody) != 0) return std::nullopt;
    }
    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(channel[0]);
        std::string out = "\x01";  // "could not become nobody or reach the tree"
        if (setgroups(0, nullptr) == 0 && setgid(Nobody) == 0 && setuid(Nobody) == 0 &&
            access(tree.c_str(), R_OK | W_OK | X_OK) == 0) {
            out = body();
        }
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = write(channel[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out == "\x01") return std::nullopt;
    return out;
}

inline std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

inline std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace trails_test
