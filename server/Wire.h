#pragma once

// Message encoding shared by the server's sessions.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cadro::server {

// Sorted keys: lookups stay logarithmic however many keys a hostile object carries.
using Json = nlohmann::json;

// One encoded frame (length prefix + body), shared by every recipient's send queue.
using Frame = std::shared_ptr<const std::string>;

// {"action":..,"data":..,"token":..} compactly, keys in that order; a null token is JSON null.
std::string EncodePdu(std::string_view action, std::string_view data,
                      const std::optional<std::string>& token = std::nullopt);
Frame MakeFrame(std::string_view body);
Frame MakeMessage(std::string_view action, const Json& body);

// Deepest nesting of arrays and objects in JSON text; counted without parsing, so a hostile text
// can be refused before a recursive dump would ever see it.
int NestingDepth(std::string_view text);

// Parses JSON text no deeper than `maxDepth`; nullopt when invalid or too deep.
std::optional<Json> ParseJson(std::string_view text, int maxDepth);

}  // namespace cadro::server
