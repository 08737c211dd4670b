// The server's JSON reading with a depth limit: what it accepts is what the JSON library accepts,
// no deeper than the limit, and dumps without throwing (client texts may hold any bytes).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/Wire.h"

using cadro::server::Json;

namespace {

// The JSON library's reading of the text as a whole; it would stop at a NUL, which JSON text never
// holds, so such a text counts as invalid.
Json Reference(const std::string& text) {
  if (text.find('\0') != std::string::npos) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

int Depth(const Json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, Depth(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int limit = in.ConsumeIntegralInRange<int>(0, 40);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const auto parsed = cadro::server::ParseJson(text, limit);
  // The library's own depth is only read when the text is no deeper than a stack can take.
  const bool shallow = cadro::server::NestingDepth(text) <= 64;
  if (parsed) {
    if (Depth(*parsed) > limit) std::abort();
    const Json reference = Reference(text);
    if (reference.is_discarded() || reference != *parsed) std::abort();
    (void)parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)cadro::server::MakeMessage("fuzz", *parsed);
  } else if (shallow) {
    const Json reference = Reference(text);
    if (!reference.is_discarded() && Depth(reference) <= limit) std::abort();
  }
  return 0;
}
