/*
 * Wraps POSIX descriptors and std::filesystem so that failures come back as a result or an error
 * code. Read gathers a whole file in blocks. WriteAtomically fills a temporary sibling, syncs it
 * and renames it over the target.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace fs = std::filesystem;

namespace {
std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// Closes the descriptor on every way out of a scope; a negative one, from a failed open, is left
// alone.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

bool Files::IsFile(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::optional<std::int64_t> Files::Length(const fs::path& path) {
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(length);
}

bool Files::Read(const fs::path& file, std::string& bytes, std::error_code& error) {
    bytes.clear();
    Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        error = LastError();
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            error = LastError();  // EISDIR for a folder
            bytes.clear();
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    error.clear();
    return true;
}

bool Files::WriteAtomically(const fs::path& file, std::string_view bytes, std::error_code& error,
                            std::string_view tempSuffix) {
    fs::create_directories(file.parent_path(), error);
    if (error) return false;
    // Kept in the target's own folder so the rename stays within one file system: "a.json" is
    // written as "a.json.downloading" by default.
    const fs::path temp = fs::path(file).concat(tempSuffix);
    {
        Descriptor out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (out.fd < 0) {
            error = LastError();
            return false;
        }
        // One write may take only part of the bytes: with 10 to write and 4 taken, the next starts
        // at offset 4.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put = ::write(out.fd, bytes.data() + done, bytes.size() - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                error = LastError();
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        // Synced before the rename, so the final name is not given to content that has yet to
        // reach the disk. The checks on `error` rely on create_directories having cleared it.
        if (!error && ::fsync(out.fd) != 0) error = LastError();
    }
    if (!error) fs::rename(temp, file, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}

}  // namespace platform
