#pragma once

// The groups the communication server plays its audio channels in; the HTTPS channel list names
// them too.

#include <array>
#include <string_view>

namespace cadro::server {

inline constexpr std::array<std::string_view, 4> ChannelGroups = {"9999", "9998", "9997", "9996"};

}  // namespace cadro::server
