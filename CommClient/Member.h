#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace LibCommClient {

// One member of the current group. Never changed once built: a change arrives as a new record,
// so one record can be shared by threads without a lock.
struct Member {
    std::int32_t TpId = 0;  // "tp_id", unique within the group
    std::int32_t Rev = 0;   // "rev", higher is newer
    std::string UserId;     // "user_id"
    std::string UserName;   // "user_name"
    std::string UserDomain; // "user_domain"
    nlohmann::json Info = nlohmann::json::object();  // "info", always an object

    // Throws std::invalid_argument when "tp_id" or "rev" is missing or not an int32. A missing or
    // non-object "info" becomes an empty object; a missing or non-text text becomes empty.
    static std::shared_ptr<const Member> FromJson(const nlohmann::json& object);
};

using MemberPtr = std::shared_ptr<const Member>;
using MemberMap = std::map<std::int32_t, MemberPtr>;  // by tp_id

// The group id of being in no group.
inline constexpr std::string_view Lobby = "-1";

}  // namespace LibCommClient
