/*
 * Helpers for log output: time-stamped lines to stderr, untrusted bytes made printable, and the
 * text of a caught exception.
 */
#include "server/ServerLog.h"

#include <ctime>
#include <iostream>

namespace cadro::server {

void LogStampedToStderr(std::string_view part, std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  // Built whole first, so the line goes to the stream in one insertion.
  std::string out = std::string(stamp) + " " + std::string(part) + ": " + std::string(line) + "\n";
  std::cerr << out << std::flush;
}

std::string Printable(std::string_view text, size_t max) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, max)) {
    // The backslash is escaped too, so a real newline (\x0a) differs from those four characters
    // typed out.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

std::optional<std::string> WhatOf(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace cadro::server
