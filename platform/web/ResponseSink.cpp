#include "platform/web/ResponseSink.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {
// The first byte of "bytes 100-199/1000", or -1 when the header does not say.
long long RangeStart(const WebHeaders& headers) {
    const std::string range = headers.Get("Content-Range");
    const auto digits = range.find_first_of("0123456789");
    if (range.compare(0, 6, "bytes ") != 0 || digits == std::string::npos) return -1;
    long long start = -1;
    const char* end = range.data() + range.size();
    if (std::from_chars(range.data() + digits, end, start).ec != std::errc()) return -1;
    return start;
}
}  // namespace

ResponseSink::ResponseSink(std::optional<WebTargetFile> target) : target(std::move(target)) {}

ResponseSink::~ResponseSink() {
    if (fd >= 0) ::close(fd);
}

bool ResponseSink::Fail(std::string_view what) {
    error = std::string(what) + " " + target->path.string() + ": " + std::strerror(errno);
    return false;
}

bool ResponseSink::Open(long status, const WebHeaders& headers) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    const bool append = target->mode == FileMode::Append ||
                        (target->mode == FileMode::Resume && status == 206);
    flags |= append ? O_APPEND : O_TRUNC;
    do {
        fd = ::open(target->path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail("Can't open");
    if (target->mode == FileMode::Resume && status == 206) {
        struct stat info {};
        const long long start = RangeStart(headers);
        if (::fstat(fd, &info) == 0 && start >= 0 && start != info.st_size) {
            // Appending would leave a gap or a repeat in the file.
            error = "The range answered starts at " + std::to_string(start) + ", " +
                    target->path.string() + " holds " + std::to_string(info.st_size) + " bytes";
            return false;
        }
    }
    return true;
}

bool ResponseSink::Write(long status, const WebHeaders& headers, std::string_view bytes) {
    if (!ToFile(status)) {
        if (!target) {
            memory.append(bytes);
            delivered += bytes.size();
        } else if (memory.size() < MaxErrorBody) {
            memory.append(bytes.substr(0, MaxErrorBody - memory.size()));
        }
        return true;
    }
    if (!error.empty()) return false;
    if (fd < 0 && !Open(status, headers)) return false;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail("Can't write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        delivered += static_cast<std::uint64_t>(written);
    }
    return true;
}

bool ResponseSink::Finish(long status, bool succeeded, bool headOnly) {
    if (!target) return true;
    bool ok = true;
    if (succeeded && fd < 0 && !headOnly && ToFile(status)) ok = Open(status, WebHeaders{});
    if (fd >= 0) {
        if (::close(fd) != 0 && ok) ok = Fail("Can't close");
        fd = -1;
    }
    if ((!succeeded || !ok) && target->deleteOnFailure) {
        std::error_code ignored;
        std::filesystem::remove(target->path, ignored);
    }
    return ok;
}

}  // namespace platform
