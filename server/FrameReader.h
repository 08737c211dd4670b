#pragma once

// Cuts a TCP byte stream into frames: a little-endian int32 length N (1 to 1 MiB), then N bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "CommClient/WireConstants.h"

namespace cadro::server {

class FrameReader {
 public:
  static constexpr int32_t PACKET_LIMIT = LibCommClient::TCP_PACKET_LIMIT;
  static constexpr size_t HEADER_LEN = LibCommClient::TCP_HEADER_LEN;

  enum class Result { Complete, Invalid, NeedMore };

  // Free space to read into; never empty. Invalidates bodies returned earlier.
  std::pair<char*, size_t> Prepare();
  void Commit(size_t n);

  // Complete: `body` holds the next body, valid until the next Prepare(). Invalid: the length
  // prefix is out of range (see BadLength()); the stream cannot be resynchronised.
  Result Next(std::string_view& body);

  // Bytes of a frame that has begun but is not whole yet.
  bool Partial() const { return end > begin; }
  int32_t BadLength() const { return badLength; }

 private:
  static constexpr size_t ReadChunk = 64 * 1024;
  std::vector<char> buf;
  size_t begin = 0;  // first unconsumed byte
  size_t end = 0;    // one past the last received byte
  int32_t badLength = 0;
};

}  // namespace cadro::server
