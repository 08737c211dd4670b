/*
 * Turns one status object into a plain value; a text that is missing or of another type stays
 * empty, so callers cannot tell it from an empty text that was sent.
 */
#include "CommClient/RiderStatus.h"

#include "CommClient/JsonFields.h"

namespace LibCommClient {

RiderStatus RiderStatus::FromJson(const nlohmann::json& object) {
    RiderStatus status;
    status.TpId = JsonFields::Int32(object, "tp_id");
    status.UserId = JsonFields::Text(object, "user_id");
    status.UserName = JsonFields::Text(object, "user_name");
    status.UserDomain = JsonFields::Text(object, "user_domain");
    status.SceneId = JsonFields::Text(object, "scene_id");
    status.ScenePos = JsonFields::Text(object, "scene_pos");
    status.Speed = JsonFields::Text(object, "speed");
    return status;
}

}  // namespace LibCommClient
