#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace platform::testing {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free loopback port, not listening.
inline int BoundLoopbackSocket(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

inline std::uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A loopback port with nothing listening: bound once, never listening, closed again, so TCP
// connects there are refused at once.
inline std::uint16_t ClosedPort() {
    const int fd = BoundLoopbackSocket(SOCK_STREAM);
    const std::uint16_t port = PortOf(fd);
    ::close(fd);
    return port;
}

}  // namespace platform::testing
