// The client's message record from a received body: it reads the three top-level members exactly
// as a full JSON document would give them (a member that is not text is null, the last of a
// repeated key wins), refuses what is not a JSON object, and writes back what it read.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CommClient/TPTcpPdu.h"

using LibCommClient::TPTcpPdu;

namespace {

std::optional<std::string> Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pdu = TPTcpPdu::FromJson(text);
  // The document parser recurses; past this depth only the record reader is exercised.
  int depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  if (deepest <= 200) {
    // The library would end the text at a NUL, which JSON text never holds.
    const auto doc = text.find('\0') != std::string_view::npos ? nlohmann::json(nlohmann::json::value_t::discarded)
                                                                : nlohmann::json::parse(text, nullptr, false);
    const bool object = !doc.is_discarded() && doc.is_object();
    if (object != pdu.has_value()) std::abort();
    if (object) {
      const TPTcpPdu want{Member(doc, "action"), Member(doc, "data"), Member(doc, "token")};
      if (!(want == *pdu)) std::abort();
    }
  }
  if (pdu) {
    const auto again = TPTcpPdu::FromJson(pdu->ToJson());
    if (!again || !(*again == *pdu)) std::abort();
  }
  return 0;
}
