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

    // `maxBytes`: WebRequest::MaxBytes(), the most the body (in memory) or the file may hold.
    explicit ResponseSink(std::optional<WebTargetFile> target,
                          std::uint64_t maxBytes = WebRequest::NoMaxBytes);
    ~ResponseSink();
    ResponseSink(const ResponseSink&) = delete;
    ResponseSink& operator=(const ResponseSink&) = delete;

    // Body bytes of the answer with HTTP status `status` (0 for a local file) and `headers`.
    // False when the target file cannot be opened or written, or the answer passes its limit;
    // Error() says why. A resumed file takes a 206 only when its range starts at the file's
    // end, else nothing is written. A 206 brings at most the bytes of its range.
    // An error answer's body past MaxErrorBody also returns false, with no error: the answer
    // is complete enough (ErrorBodyCut()).
    bool Write(long status, const WebHeaders& headers, std::string_view bytes);
    // Ends the body. On success a file target exists even for an empty body (not after HEAD);
    // on failure a deleteOnFailure target is removed. False when the file could not be
    // created or closed.
    bool Finish(long status, bool succeeded, bool headOnly);

    std::string TakeMemory() { return std::move(memory); }
    const std::string& Error() const { return error; }
    std::uint64_t Delivered() const { return delivered; }
    // An error answer was stopped once its body passed MaxErrorBody; its status still stands.
    bool ErrorBodyCut() const { return errorBodyCut; }

private:
    bool ToFile(long status) const { return target && status < 400; }
    bool Open(long status, const WebHeaders& headers);
    bool Fail(std::string_view what);
    // The first call for an answer: where its limit lies.
    void Limit(long status, const WebHeaders& headers, std::uint64_t held);
    bool TooLarge();

    std::optional<WebTargetFile> target;
    const std::uint64_t maxBytes;
    bool limited = false;           // `room` is set for this answer
    std::uint64_t room = 0;         // body bytes the answer may still bring
    std::uint64_t heldBefore = 0;   // what the file held before this answer
    bool errorBodyCut = false;
    int fd = -1;
    std::string memory;
    std::string error;
    std::uint64_t delivered = 0;
};

}  // namespace platform
