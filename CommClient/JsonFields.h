#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LibCommClient {

// Strict and lenient reads of the members of a server message.
class JsonFields {
public:
    // The member as an int32; throws std::invalid_argument when it is missing, not an integer or
    // out of range.
    static std::int32_t Int32(const nlohmann::json& object, const char* key);
    // The member's text, or empty when it is missing or not a text.
    static std::string Text(const nlohmann::json& object, const char* key);
    // The member's text, or nullopt when it is missing or not a text.
    static std::optional<std::string> OptionalText(const nlohmann::json& object, const char* key);
};

}  // namespace LibCommClient
