// The two parsers of outside input that the servers run before anything else, called directly:
// the comm server's frame reader and the file server's Range header.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/FileServing.h"
#include "server/FrameReader.h"

namespace cadro::server {
namespace {

std::string Header(int32_t n) {
  const auto u = static_cast<uint32_t>(n);
  const char bytes[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                         static_cast<char>(u >> 24)};
  return std::string(bytes, 4);
}

std::string Frame(const std::string& body) { return Header(static_cast<int32_t>(body.size())) + body; }

// Feeds `bytes` in pieces of at most `piece` bytes (as short reads would) and takes every frame
// after each piece. Stops at the first Invalid.
struct Fed {
  std::vector<std::string> bodies;
  bool invalid = false;
  int32_t badLength = 0;
  bool partial = false;  // at the end
};

Fed Feed(FrameReader& reader, std::string_view bytes, size_t piece) {
  Fed fed;
  while (!bytes.empty() && !fed.invalid) {
    auto [space, room] = reader.Prepare();
    EXPECT_GT(room, 0u);
    const size_t n = std::min({piece, room, bytes.size()});
    std::memcpy(space, bytes.data(), n);
    reader.Commit(n);
    bytes.remove_prefix(n);
    std::string_view body;
    for (;;) {
      const auto result = reader.Next(body);
      if (result == FrameReader::Result::NeedMore) break;
      if (result == FrameReader::Result::Invalid) {
        fed.invalid = true;
        fed.badLength = reader.BadLength();
        break;
      }
      fed.bodies.emplace_back(body);
    }
  }
  fed.partial = reader.Partial();
  return fed;
}

TEST(FrameReaderDirect, FramesSplitAtEveryByteComeOutWholeAndInOrder) {
  const std::vector<std::string> bodies = {"x", R"({"action":"join_group"})", std::string(300, 'b'), "{}"};
  std::string stream;
  for (const auto& body : bodies) stream += Frame(body);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameReader reader;
    Fed first = Feed(reader, std::string_view(stream).substr(0, cut), stream.size());
    Fed rest = Feed(reader, std::string_view(stream).substr(cut), stream.size());
    ASSERT_FALSE(first.invalid || rest.invalid);
    first.bodies.insert(first.bodies.end(), rest.bodies.begin(), rest.bodies.end());
    EXPECT_EQ(first.bodies, bodies);
    EXPECT_FALSE(rest.partial);
  }
}

TEST(FrameReaderDirect, OneByteAtATimeAndAtTheLimits) {
  // The smallest and the largest body, one byte per read: the buffer grows with what arrived.
  const std::string largest(static_cast<size_t>(FrameReader::PACKET_LIMIT), 'L');
  FrameReader reader;
  Fed fed = Feed(reader, Frame("1") + Frame(largest) + Frame("z"), 1);
  ASSERT_FALSE(fed.invalid);
  ASSERT_EQ(fed.bodies.size(), 3u);
  EXPECT_EQ(fed.bodies[0], "1");
  EXPECT_TRUE(fed.bodies[1] == largest);
  EXPECT_EQ(fed.bodies[2], "z");

  // A frame cut short is partial, and a header alone is not yet wrong.
  FrameReader cut;
  fed = Feed(cut, Frame("abcdef").substr(0, 7), 7);
  EXPECT_TRUE(fed.bodies.empty());
  EXPECT_FALSE(fed.invalid);
  EXPECT_TRUE(fed.partial);
  FrameReader limit;
  fed = Feed(limit, Header(FrameReader::PACKET_LIMIT), 4);
  EXPECT_FALSE(fed.invalid) << "the largest length is allowed";
  EXPECT_TRUE(fed.partial);
}

TEST(FrameReaderDirect, ALengthOutOfRangeIsInvalidEvenWhenItsHeaderComesInPieces) {
  for (int32_t n : {0, -1, INT32_MIN, FrameReader::PACKET_LIMIT + 1, INT32_MAX}) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE(std::to_string(n) + " in pieces of " + std::to_string(piece));
      FrameReader reader;
      // A good frame first: what came before the bad length is still delivered.
      const Fed fed = Feed(reader, Frame("ok") + Header(n) + "{}", piece);
      EXPECT_EQ(fed.bodies, std::vector<std::string>{"ok"});
      EXPECT_TRUE(fed.invalid);
      EXPECT_EQ(fed.badLength, n);
    }
  }
}

TEST(RangeHeader, AnswersEachFormOfTheGrammar) {
  using K = RangeAnswer::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t first = 0;
    uint64_t last = 0;
  };
  const Case cases[] = {
      // first-last, first-, and the suffix form
      {"bytes=0-", 1000, K::Part, 0, 999},
      {"bytes=0-0", 1000, K::Part, 0, 0},
      {"bytes=500-", 1000, K::Part, 500, 999},
      {"bytes=500-500", 1000, K::Part, 500, 500},
      {"bytes=999-", 1000, K::Part, 999, 999},
      {"bytes=-500", 1000, K::Part, 500, 999},
      {"bytes=-1", 1000, K::Part, 999, 999},
      {"bytes=-1500", 1000, K::Part, 0, 999},  // a suffix longer than the body is all of it
      {"bytes=990-2000", 1000, K::Part, 990, 999},  // a last past the end is cut to it
      // whitespace around the header and its parts
      {" bytes=0-99\t", 1000, K::Part, 0, 99},
      {"bytes= 10 - 19 ", 1000, K::Part, 10, 19},
      // cannot be satisfied: starts at or past the end, an empty suffix, an empty body
      {"bytes=1000-", 1000, K::Unsatisfiable},
      {"bytes=1000-2000", 1000, K::Unsatisfiable},
      {"bytes=18446744073709551615-", 1000, K::Unsatisfiable},
      {"bytes=-0", 1000, K::Unsatisfiable},
      {"bytes=0-", 0, K::Unsatisfiable},
      {"bytes=0-0", 0, K::Unsatisfiable},
      {"bytes=-5", 0, K::Unsatisfiable},
      // numbers past 64 bits are bad syntax, not a wrap-around; the largest one is a number
      {"bytes=18446744073709551616-", 1000, K::Whole},
      {"bytes=0-18446744073709551616", 1000, K::Whole},
      {"bytes=-18446744073709551616", 1000, K::Whole},
      {"bytes=-18446744073709551615", 1000, K::Part, 0, 999},
      // served whole, as if there were no header: last before first, several ranges, other
      // units and bad syntax
      {"bytes=500-499", 1000, K::Whole},
      {"bytes=5-1", 0, K::Whole},
      {"bytes=0-1,5-6", 1000, K::Whole},
      {"bytes=0-1, 5-6", 1000, K::Whole},
      {"bytes=-1,-2", 1000, K::Whole},
      {"items=0-5", 1000, K::Whole},
      {"bytes 0-5", 1000, K::Whole},
      {"bytes=", 1000, K::Whole},
      {"bytes=-", 1000, K::Whole},
      {"bytes=5", 1000, K::Whole},
      {"bytes=1-2-3", 1000, K::Whole},
      {"bytes=+5-", 1000, K::Whole},
      {"bytes=-+5", 1000, K::Whole},
      {"bytes=0x10-", 1000, K::Whole},
      {"bytes=1 0-", 1000, K::Whole},
      {"bytes=a-b", 1000, K::Whole},
      {"", 1000, K::Whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.header + "\" of " + std::to_string(c.size));
    const RangeAnswer answer = ParseRange(c.header, c.size);
    EXPECT_EQ(answer.kind, c.kind);
    if (c.kind == K::Part) {
      EXPECT_EQ(answer.first, c.first);
      EXPECT_EQ(answer.last, c.last);
    }
  }
}

}  // namespace
}  // namespace cadro::server
