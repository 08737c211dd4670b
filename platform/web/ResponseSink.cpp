/*
 * Stores the body of an HTTP answer piece by piece, in memory or in a file, and holds it to a byte
 * limit. Write picks the place from the target and the status; for a file, the first piece goes
 * through Open, which decides between appending and truncating, checks a resumed range and then
 * has Limit set `room`. From there `room` shrinks as `delivered` grows, and a body that outruns it
 * ends in TooLarge. Finish comes last, closing the file and removing it after a failure if the
 * target asks for that.
 */
#include "platform/web/ResponseSink.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/Text.h"

namespace platform {

namespace {
// Both ends are inclusive: 100-199 is 100 bytes.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;  // none for "/*"
};

// The whole text must be one number: "12a", an empty text and 18446744073709551616 (2^64) all give
// none.
std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// "bytes 100-199/1000" or "bytes 100-199/*"; none for anything else, a number past 64 bits
// included.
std::optional<ContentRange> ParseRange(const WebHeaders& headers) {
    // Kept in a named string because `rest` only views it.
    const std::string range = headers.Get("Content-Range");
    std::string_view rest = range;
    if (!rest.starts_with("bytes ")) return std::nullopt;
    rest.remove_prefix(6);
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = Number(Text::TrimAscii(rest.substr(0, dash)));
    const auto last = Number(Text::TrimAscii(rest.substr(dash + 1, slash - dash - 1)));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange parsed{*first, *last, std::nullopt};
    const std::string_view total = Text::TrimAscii(rest.substr(slash + 1));
    if (total != "*") {
        parsed.total = Number(total);
        if (!parsed.total) return std::nullopt;
    }
    return parsed;
}
}  // namespace

ResponseSink::ResponseSink(std::optional<WebTargetFile> target, std::uint64_t maxBytes)
    : target(std::move(target)), maxBytes(maxBytes) {}

ResponseSink::~ResponseSink() {
    if (fd >= 0) ::close(fd);
}

// Reads errno, so call it straight after the system call that failed, and only with a target set.
bool ResponseSink::Fail(std::string_view what) {
    error = std::string(what) + " " + target->path.string() + ": " + std::strerror(errno);
    return false;
}

void ResponseSink::Limit(long status, const WebHeaders& headers, std::uint64_t held) {
    limited = true;
    // The subtraction is unsigned: without the test, a file already past the limit would wrap
    // round to a huge room.
    room = maxBytes > held ? maxBytes - held : 0;
    heldBefore = held;
    if (status != 206) return;
    // A range says how much it brings, and a resumed file never grows past the total.
    if (const auto range = ParseRange(headers)) {
        // For "bytes 100-199/1000" with 100 bytes held, a limit of 150 leaves room at 50; with no
        // limit the range brings it down to 100.
        room = std::min(room, range->last - range->first + 1);
        if (range->total) room = std::min(room, *range->total > held ? *range->total - held : 0);
    }
}

bool ResponseSink::TooLarge() {
    const std::string cap = std::to_string(heldBefore + delivered + room);
    // `delivered` and `room` change by equal amounts, so the sum is the full cap at any point.
    // ToFile(200) just asks whether there is a target.
    error = ToFile(200) ? "Answer too large: " + target->path.string() + " would grow past " + cap + " bytes"
                        : "Answer too large: more than " + cap + " bytes";
    // A cut answer is no answer: nothing of it is handed on.
    std::string().swap(memory);
    return false;
}

bool ResponseSink::Open(long status, const WebHeaders& headers) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // A Resume answered with 200 brings the body from its start, so the old content is truncated
    // rather than added to.
    const bool append = target->mode == FileMode::Append ||
                        (target->mode == FileMode::Resume && status == 206);
    flags |= append ? O_APPEND : O_TRUNC;
    do {
        fd = ::open(target->path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail("Can't open");
    struct stat info {};
    if (append && ::fstat(fd, &info) != 0) return Fail("Can't read the length of");
    const auto held = static_cast<std::uint64_t>(append ? info.st_size : 0);
    if (target->mode == FileMode::Resume && status == 206) {
        const auto range = ParseRange(headers);
        if (range && range->first != held) {
            // Appending would leave a gap or a repeat in the file.
            error = "The range answered starts at " + std::to_string(range->first) + ", " +
                    target->path.string() + " holds " + std::to_string(held) + " bytes";
            // The descriptor stays open here; Finish or the destructor closes it.
            return false;
        }
    }
    Limit(status, headers, held);
    return true;
}

bool ResponseSink::Write(long status, const WebHeaders& headers, std::string_view bytes) {
    if (!ToFile(status)) {
        if (status >= 400) {
            // Enough of an error answer for a JSON error or a short page; the rest is not read.
            const std::size_t left = MaxErrorBody - std::min(MaxErrorBody, memory.size());
            const std::string_view kept = bytes.substr(0, left);
            memory.append(kept);
            // With a file target, `delivered` counts file bytes alone.
            if (!target) delivered += kept.size();
            if (bytes.size() > left) errorBodyCut = true;
            return !errorBodyCut;
        }
        if (!limited) Limit(status, headers, 0);
        // In memory an oversized piece is refused whole; a file first takes the part that fits.
        if (bytes.size() > room) return TooLarge();
        memory.append(bytes);
        delivered += bytes.size();
        room -= bytes.size();
        return true;
    }
    // A refused range leaves `fd` open, so `error` is what keeps later pieces out of the file.
    if (!error.empty()) return false;
    if (fd < 0 && !Open(status, headers)) return false;
    const bool over = bytes.size() > room;
    if (over) bytes = bytes.substr(0, static_cast<std::size_t>(room));
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail("Can't write");
        }
        // write() may take less than it was given; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
        delivered += static_cast<std::uint64_t>(written);
        room -= static_cast<std::uint64_t>(written);
    }
    return over ? TooLarge() : true;
}

bool ResponseSink::Finish(long status, bool succeeded, bool headOnly) {
    if (!target) return true;
    bool ok = true;
    // No body byte arrived, so the file is created here. The empty headers carry no range, which
    // skips the check of where it starts.
    if (succeeded && fd < 0 && !headOnly && ToFile(status)) ok = Open(status, WebHeaders{});
    if (fd >= 0) {
        // Closing can report a write error that was held back until now, so it counts as a
        // failure.
        if (::close(fd) != 0 && ok) ok = Fail("Can't close");
        fd = -1;
    }
    if ((!succeeded || !ok) && target->deleteOnFailure) {
        std::error_code ignored;
        // The error_code overload doesn't throw, and a file that isn't there is no error.
        std::filesystem::remove(target->path, ignored);
    }
    return ok;
}

}  // namespace platform
