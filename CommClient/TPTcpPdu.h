#pragma once

#include "CommClient/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace LibCommClient {

// One TCP message. On the wire: {"action":...,"data":...,"token":...}, compact, UTF-8, in that
// key order; a missing field is JSON null.
struct TPTcpPdu {
    std::optional<std::string> action;
    std::optional<std::string> data;
    std::optional<std::string> token;  // only the server sets it

    std::string ToJson() const;
    Bytes ToBytes() const;

    // nullopt when the text is not a JSON object. Members that are missing or are not strings
    // read as null.
    static std::optional<TPTcpPdu> FromJson(std::string_view text);
    static std::optional<TPTcpPdu> FromBytes(const Bytes& body);

    bool operator==(const TPTcpPdu&) const = default;
};

}  // namespace LibCommClient
