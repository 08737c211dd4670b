#pragma once

#include "server/CommServer.h"

namespace cadro::testing {

// The reference comm server on loopback, at any free port, without rate limits or log.
inline cadro::server::CommConfig LoopbackServer() {
    cadro::server::CommConfig config;
    config.bind_address = "127.0.0.1";
    config.tcp_port = 0;
    config.max_connections_per_address = 1000;
    config.messages_per_second = 100000;
    config.voice_per_second = 100000;
    config.log = nullptr;
    return config;
}

}  // namespace cadro::testing
