#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace LibCommClient {

// One rider status report; the texts are opaque to the library.
struct RiderStatus {
    std::int32_t TpId = 0;   // "tp_id"
    std::string UserId;      // "user_id"
    std::string UserName;    // "user_name"
    std::string UserDomain;  // "user_domain"
    std::string SceneId;     // "scene_id"
    std::string ScenePos;    // "scene_pos"
    std::string Speed;       // "speed"

    // Throws std::invalid_argument when "tp_id" is missing or not an int32.
    static RiderStatus FromJson(const nlohmann::json& object);

    bool operator==(const RiderStatus&) const = default;
};

}  // namespace LibCommClient
