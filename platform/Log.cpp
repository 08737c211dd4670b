/*
 * Writes log lines to stderr and turns the exception being handled into one error line for the log
 * that Services provides.
 */
#include "platform/Log.h"

#include <cstdio>
#include <exception>
#include <string>

#include "platform/Services.h"

namespace platform {

namespace {
// All three writes happen under one lock, so lines from different threads do not mix.
void WriteLine(std::mutex& lock, std::string_view prefix, std::string_view line) {
    std::lock_guard guard(lock);
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}
}  // namespace

void StderrLog::Info(std::string_view line) { WriteLine(write_lock, "", line); }

void StderrLog::Warning(std::string_view line) { WriteLine(write_lock, "warning: ", line); }

void StderrLog::Error(std::string_view line) { WriteLine(write_lock, "error: ", line); }

void LogCurrentException(std::string_view where) noexcept {
    try {
        std::string message;
        try {
            // Rethrows the current exception to learn its type. This works only inside a catch
            // block: with no exception being handled, a bare throw ends the program.
            throw;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown exception";
        }
        // A "bad" thrown by a delayed call gives "Exception in delayed call: bad".
        std::string line = "Exception in ";
        line.append(where).append(": ").append(message);
        Services::GetLog().Error(line);
    } catch (...) {
        // Logging itself failed (out of memory); there is nowhere left to report it.
    }
}

}  // namespace platform
