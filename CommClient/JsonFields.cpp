/*
 * Reads single members out of a parsed JSON object in two ways: the integer read throws on
 * whatever does not fit, while the text reads turn a missing or mistyped member into an empty
 * result.
 */
#include "CommClient/JsonFields.h"

#include <limits>
#include <stdexcept>

namespace LibCommClient {

std::int32_t JsonFields::Int32(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        throw std::invalid_argument(std::string("no \"") + key + "\"");
    // The parser stores 5 as unsigned and -5 as signed, and is_number_integer is true for both, so
    // the unsigned test has to come first. 3000000000 fails the limit and 1.0 matches neither
    // branch; both reach the throw at the end.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(value);
    } else if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(value);
    }
    throw std::invalid_argument(std::string("\"") + key + "\" is not a 32-bit integer: " +
                                it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JsonFields::Text(const nlohmann::json& object, const char* key) {
    return OptionalText(object, key).value_or(std::string());
}

std::optional<std::string> JsonFields::OptionalText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace LibCommClient
