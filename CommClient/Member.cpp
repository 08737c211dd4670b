/*
 * Builds a member record from one JSON object; a bad number throws before anything is returned, so
 * a caller gets a whole record or none.
 */
#include "CommClient/Member.h"

#include "CommClient/JsonFields.h"

#include <stdexcept>

namespace LibCommClient {

std::shared_ptr<const Member> Member::FromJson(const nlohmann::json& object) {
    if (!object.is_object())
        throw std::invalid_argument("a member is not an object");
    // Filled while still writable; the conversion to a pointer to const on return closes it.
    auto member = std::make_shared<Member>();
    member->TpId = JsonFields::Int32(object, "tp_id");
    member->Rev = JsonFields::Int32(object, "rev");
    member->UserId = JsonFields::Text(object, "user_id");
    member->UserName = JsonFields::Text(object, "user_name");
    member->UserDomain = JsonFields::Text(object, "user_domain");
    if (const auto info = object.find("info"); info != object.end() && info->is_object())
        member->Info = *info;
    return member;
}

}  // namespace LibCommClient
