#include "server/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace cadro::server {

namespace {

int32_t ReadLength(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int32_t>(v);
}

}  // namespace

std::pair<char*, size_t> FrameReader::Prepare() {
  if (begin > 0) {
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  // Grow with the bytes that really arrived, not with what a header announces, so memory follows
  // what a client has sent; give a big buffer back once it is empty again.
  if (end == 0 && buf.size() > 2 * ReadChunk) buf = std::vector<char>(ReadChunk);
  if (buf.size() - end < ReadChunk / 2) buf.resize(std::max(buf.size() * 2, end + ReadChunk));
  return {buf.data() + end, buf.size() - end};
}

void FrameReader::Commit(size_t n) { end += n; }

FrameReader::Result FrameReader::Next(std::string_view& body) {
  size_t avail = end - begin;
  if (avail < HEADER_LEN) return Result::NeedMore;
  int32_t n = ReadLength(buf.data() + begin);
  if (n < 1 || n > PACKET_LIMIT) {
    badLength = n;
    return Result::Invalid;
  }
  if (avail < HEADER_LEN + static_cast<size_t>(n)) return Result::NeedMore;
  body = std::string_view(buf.data() + begin + HEADER_LEN, static_cast<size_t>(n));
  begin += HEADER_LEN + static_cast<size_t>(n);
  if (begin == end) begin = end = 0;
  return Result::Complete;
}

}  // namespace cadro::server
