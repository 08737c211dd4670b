#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/WebRequest.h"

namespace platform {

// Where an answer's body goes: memory, or a target file that is opened on the first byte of an
// answer below 400 (so a refused or failed request never touches it). Used by every client, so
// the scripted one writes files exactly as the real one does.
// Owned by whichever thread runs the transfer; not shared.
class ResponseSink {
public:
    // An error answer's body kept for a file target: enough for a JSON error or a short page.
    static constexpr std::size_t MaxErrorBody = 64 * 1024;

    explicit ResponseSink(std::optional<WebTargetFile> target);
    ~ResponseSink();
    ResponseSink(const ResponseSink&) = delete;
    ResponseSink& operator=(const ResponseSink&) = delete;

    // Body bytes of the answer with HTTP status `status` (0 for a local file) and `headers`.
    // False when the target file cannot be opened or written; Error() says why. A resumed
    // file takes a 206 only when its range starts at the file's end, else nothing is written.
    bool Write(long status, const WebHeaders& headers, std::string_view bytes);
    // Ends the body. On success a file target exists even for an empty body (not after HEAD);
    // on failure a deleteOnFailure target is removed. False when the file could not be
    // created or closed.
    bool Finish(long status, bool succeeded, bool headOnly);

    std::string TakeMemory() { return std::move(memory); }
    const std::string& Error() const { return error; }
    std::uint64_t Delivered() const { return delivered; }

private:
    bool ToFile(long status) const { return target && status < 400; }
    bool Open(long status, const WebHeaders& headers);
    bool Fail(std::string_view what);

    std::optional<WebTargetFile> target;
    int fd = -1;
    std::string memory;
    std::string error;
    std::uint64_t delivered = 0;
};

}  // namespace platform
