#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace LibCommClient {

// The library's diagnostics: plain lines on standard output, never the app's log.
class Console {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Any thread. The line leaves whole, never interleaved with another thread's line.
    static void WriteLine(std::string_view line);

    // The "{message} Error code: {code}." line of a failed socket call.
    static void SocketError(int error_code);
    static std::string SocketErrorText(int error_code);

    // Lets tests read the lines; an empty sink restores standard output.
    static void SetSink(Sink sink);
};

}  // namespace LibCommClient
