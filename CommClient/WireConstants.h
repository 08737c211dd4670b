#pragma once

// What the client and the communication server must agree on byte for byte, header-only so the
// server shares it without linking the client.

#include <cstdint>
#include <string_view>

namespace LibCommClient {

// The 12-character tag that starts every UDP hello; the server's answer is the tag + "ACK".
inline constexpr std::string_view HELLO_TAG = "CADRO-VOICE1";
inline constexpr std::string_view HELLO_ACK = "CADRO-VOICE1ACK";
static_assert(HELLO_TAG.size() == 12);
static_assert(HELLO_ACK.size() == 15 && HELLO_ACK.starts_with(HELLO_TAG) && HELLO_ACK.ends_with("ACK"));

// TCP frames: a little-endian int32 length of 1 to TCP_PACKET_LIMIT, then that many bytes.
inline constexpr std::int32_t TCP_PACKET_LIMIT = 0x100000;  // 1 MiB, largest body either way
inline constexpr std::int32_t TCP_HEADER_LEN = 4;
// A datagram: the 1500-byte Ethernet MTU - 20 (IPv4) - 8 (UDP).
inline constexpr std::int32_t UDP_PACKET_LIMIT = 1472;

}  // namespace LibCommClient
