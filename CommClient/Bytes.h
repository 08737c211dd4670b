#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace LibCommClient {

// A message body or a datagram, as it travels on the wire.
using Bytes = std::vector<std::uint8_t>;

// Receives one message body or datagram on a receive thread; the result is ignored.
using RecvCallback = std::function<std::int32_t(const Bytes&)>;

}  // namespace LibCommClient
