/*
 * Builds length-prefixed JSON frames and parses JSON text under a depth limit. MakeMessage dumps
 * the body to text, EncodePdu wraps that text in an envelope and MakeFrame puts the length in
 * front.
 */
#include "server/Wire.h"

#include "server/FrameReader.h"

namespace cadro::server {

std::string EncodePdu(std::string_view action, std::string_view data,
                      const std::optional<std::string>& token) {
  nlohmann::ordered_json pdu = nlohmann::ordered_json::object();
  pdu["action"] = action;
  pdu["data"] = data;
  if (token) pdu["token"] = *token;
  else pdu["token"] = nullptr;
  // Client texts may hold broken UTF-8; replace rather than throw.
  return pdu.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Frame MakeFrame(std::string_view body) {
  auto frame = std::make_shared<std::string>();
  frame->resize(FrameReader::HEADER_LEN + body.size());
  auto n = static_cast<uint32_t>(body.size());
  // Lowest byte first: a body of 300 bytes (0x12c) starts with 0x2c, 0x01.
  for (size_t i = 0; i < FrameReader::HEADER_LEN; ++i) (*frame)[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame->replace(FrameReader::HEADER_LEN, body.size(), body);
  return frame;
}

// The body travels as a string inside the envelope, so {"a":1} is sent as "{\"a\":1}" and the
// receiver parses twice.
Frame MakeMessage(std::string_view action, const Json& body) {
  return MakeFrame(EncodePdu(action, body.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// Brackets inside strings do not count, and an escaped quote does not end a string: {"a":"[["} has
// depth 1.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return deepest;
}

std::optional<Json> ParseJson(std::string_view text, int maxDepth) {
  // The library stops at a NUL byte and would take what follows for the end of the text.
  if (text.find('\0') != std::string_view::npos || NestingDepth(text) > maxDepth) return std::nullopt;
  // With exceptions off, invalid text gives a discarded value instead of a throw.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace cadro::server
