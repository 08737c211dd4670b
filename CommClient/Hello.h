#pragma once

#include <string_view>

namespace LibCommClient {

// The 12-character tag that starts every UDP hello; the communication server uses the same one.
inline constexpr std::string_view HELLO_TAG = "CADRO-VOICE1";
static_assert(HELLO_TAG.size() == 12);

}  // namespace LibCommClient
