#include "CommClient/Console.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace LibCommClient {

namespace {

// Any thread writes lines; tests swap the sink. Both go through sink_lock.
std::mutex sink_lock;
Console::Sink& CurrentSink() {
    static Console::Sink sink;
    return sink;
}

}  // namespace

void Console::WriteLine(std::string_view line) {
    std::lock_guard lock(sink_lock);
    if (auto& sink = CurrentSink()) {
        sink(line);
        return;
    }
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string Console::SocketErrorText(int error_code) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in buffer.
    const char* message = strerror_r(error_code, buffer, sizeof buffer);
    return std::string(message) + " Error code: " + std::to_string(error_code) + ".";
}

void Console::SocketError(int error_code) {
    WriteLine(SocketErrorText(error_code));
}

void Console::SetSink(Sink sink) {
    std::lock_guard lock(sink_lock);
    CurrentSink() = std::move(sink);
}

}  // namespace LibCommClient
