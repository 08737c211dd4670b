#pragma once

// The server's log helpers, shared by the communication and the HTTPS server: a sink for lines,
// text from clients made safe for a line, and the stamped stderr log.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cadro::server {

using LogSink = std::function<void(std::string_view line)>;

inline void Log(const LogSink& log, std::string_view line) {
  if (log) log(line);
}

// Text from clients made safe for one log line: control bytes, DEL, bytes above 0x7e and '\'
// become \xNN, and at most `max` bytes are quoted ("..." marks the cut).
std::string Printable(std::string_view text, size_t max = 200);

// The text of a standard exception; nullopt for anything else.
std::optional<std::string> WhatOf(std::exception_ptr e);

// Writes "HH:MM:SS <part>: line" to stderr in one write, so lines of threads never interleave.
void LogStampedToStderr(std::string_view part, std::string_view line);

}  // namespace cadro::server
