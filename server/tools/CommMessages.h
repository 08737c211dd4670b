#pragma once

// The comm server's TCP messages as the load tools read them: a little-endian length, then JSON.

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cadro::tools {

// Reads exactly `n` bytes; false on an error, the end, or 5 s without a byte.
inline bool ReadExact(int fd, char* p, size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The next message; nullopt when the connection failed. Unparsable JSON reads as a discarded value.
inline std::optional<nlohmann::json> ReadMessage(int fd) {
  unsigned char h[4];
  if (!ReadExact(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
  std::string body(n, '\0');
  if (!ReadExact(fd, body.data(), n)) return std::nullopt;
  return nlohmann::json::parse(body, nullptr, false);
}

}  // namespace cadro::tools
