// The comm server's frame reader fed a byte stream in arbitrary pieces: it yields exactly the
// frames that a plain reading of the whole stream finds, stops at the first bad length, and its
// buffer follows the bytes that arrived.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/FrameReader.h"

using cadro::server::FrameReader;

namespace {

struct Cut {
  std::vector<std::string> frames;
  bool invalid = false;
  int32_t badLength = 0;
};

// The stream read whole, frame by frame.
Cut Reference(const std::string& s) {
  Cut cut;
  size_t at = 0;
  while (s.size() - at >= FrameReader::HEADER_LEN) {
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    const auto len = static_cast<int32_t>(n);
    if (len < 1 || len > FrameReader::PACKET_LIMIT) {
      cut.invalid = true;
      cut.badLength = len;
      break;
    }
    if (s.size() - at - FrameReader::HEADER_LEN < static_cast<size_t>(len)) break;
    cut.frames.push_back(s.substr(at + FrameReader::HEADER_LEN, static_cast<size_t>(len)));
    at += FrameReader::HEADER_LEN + static_cast<size_t>(len);
  }
  return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Piece sizes first, then the stream; frames are short, so lengths are mostly small.
  std::vector<size_t> pieces;
  const size_t count = in.ConsumeIntegralInRange<size_t>(1, 16);
  for (size_t i = 0; i < count; ++i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const std::string stream = in.ConsumeRemainingBytesAsString();
  const Cut expected = Reference(stream);

  FrameReader reader;
  Cut got;
  size_t fed = 0, piece = 0;
  bool stopped = false;
  while (!stopped) {
    auto [space, room] = reader.Prepare();
    if (room == 0) std::abort();
    size_t n = std::min({pieces[piece++ % pieces.size()], room, stream.size() - fed});
    std::memcpy(space, stream.data() + fed, n);
    reader.Commit(n);
    fed += n;
    for (;;) {
      std::string_view body;
      const auto result = reader.Next(body);
      if (result == FrameReader::Result::Complete) {
        got.frames.emplace_back(body);
        continue;
      }
      if (result == FrameReader::Result::Invalid) {
        got.invalid = true;
        got.badLength = reader.BadLength();
        stopped = true;
      }
      break;
    }
    if (fed == stream.size() && !stopped) {
      // Everything is in: what is left is the start of a frame not yet whole, or nothing.
      size_t consumed = 0;
      for (const auto& f : got.frames) consumed += FrameReader::HEADER_LEN + f.size();
      if (reader.Partial() != (consumed < stream.size())) std::abort();
      stopped = true;
    }
  }
  if (got.frames != expected.frames || got.invalid != expected.invalid || got.badLength != expected.badLength)
    std::abort();
  return 0;
}
