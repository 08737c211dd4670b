/*
 * Turns arbitrary text into single escaped lines and writes them to stderr. The StderrLog methods
 * go through WriteLine, which escapes the text and then writes prefix, text and newline under the
 * log's mutex. AppendEscapedForLog does the escaping in one forward pass, asking DecodeUtf8 and
 * HidesOrBreaks about whatever is not ASCII. LogCurrentException sends its line to the log that
 * Services returns, which need not be the one defined here.
 */
#include "platform/Log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/Services.h"

namespace platform {

namespace {

constexpr char Hex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += Hex[byte >> 4];
    out += Hex[byte & 15];
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at the start of `text` and its code point; 0 when it is not
// well-formed (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t DecodeUtf8(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // These bound the second byte only, and some leads narrow them. E0 80 80 would be overlong, so
    // E0 needs at least A0; ED A0 80 would be the surrogate U+D800, so ED stops at 9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test must come first, as it keeps byte(1) inside the text.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuation(byte(i))) return 0;
        // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202E.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return length;
}

// Invisible characters that break lines or reorder what a reader sees of them.
bool HidesOrBreaks(char32_t code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

void WriteLine(std::mutex& lock, std::string_view prefix, std::string_view line) {
    // Escaping allocates and may be slow, so it is done before the lock is taken.
    const std::string escaped = EscapeForLog(line);
    std::lock_guard guard(lock);
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(escaped.data(), 1, escaped.size(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

void AppendEscapedForLog(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain printable ASCII, the usual line, is copied in runs.
        std::size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 &&
               static_cast<unsigned char>(text[run]) < 0x7F)
            ++run;
        out.append(text, i, run - i);
        i = run;
        if (i == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\t') {
                out += "\\t";
            } else {
                AppendHexByte(out, byte);
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(text.substr(i), code);
        if (length == 0) {
            // Only one byte is consumed, so decoding restarts right after it: C3 followed by 'A'
            // gives "\xc3A", and the 'A' is not lost.
            AppendHexByte(out, byte);
            ++i;
        } else if (HidesOrBreaks(code)) {
            out += "\\u";
            // Four digits are enough because HidesOrBreaks accepts nothing above U+2069.
            for (int shift = 12; shift >= 0; shift -= 4) out += Hex[(code >> shift) & 15];
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
}

std::string EscapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscapedForLog(out, text);
    return out;
}

void StderrLog::Info(std::string_view line) { WriteLine(write_lock, "", line); }

void StderrLog::Warning(std::string_view line) { WriteLine(write_lock, "warning: ", line); }

void StderrLog::Error(std::string_view line) { WriteLine(write_lock, "error: ", line); }

void StderrLog::Debug(std::string_view line) {
    // The environment is read once, at the first Debug call; setting the variable later has no
    // effect.
    static const bool wanted = std::getenv("CADRO_LOG_DEBUG") != nullptr;
    if (wanted) WriteLine(write_lock, "debug: ", line);
}

void LogCurrentException(std::string_view where) noexcept {
    try {
        std::string message;
        try {
            // Rethrowing is how the exception's type is found. With no exception being handled,
            // this would end the program through std::terminate.
            throw;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown exception";
        }
        std::string line = "Exception in ";
        line.append(where).append(": ").append(message);
        Services::GetLog().Error(line);
    } catch (...) {
        // Logging itself failed (out of memory); there is nowhere left to report it.
    }
}

}  // namespace platform
