// A Range header against a body size: whatever the header, an answered part lies inside the body.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/FileServing.h"

using cadro::server::ParseRange;
using cadro::server::RangeAnswer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Small bodies half the time, where the edges (0, 1, first == size) are.
  const uint64_t body = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 16) : in.ConsumeIntegral<uint64_t>();
  const std::string header = in.ConsumeRemainingBytesAsString();

  const RangeAnswer r = ParseRange(header, body);
  switch (r.kind) {
    case RangeAnswer::Part:
      if (!(r.first <= r.last && r.last < body)) std::abort();
      break;
    case RangeAnswer::Unsatisfiable:
    case RangeAnswer::Whole:
      break;
    default:
      std::abort();
  }
  // Only the "bytes" unit is served.
  if (r.kind != RangeAnswer::Whole && header.find("bytes=") == std::string::npos) std::abort();
  // The answer depends on the header and the size only.
  const RangeAnswer again = ParseRange(header, body);
  if (again.kind != r.kind || again.first != r.first || again.last != r.last) std::abort();
  return 0;
}
