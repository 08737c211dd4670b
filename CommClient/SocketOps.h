#pragma once

#include <cstdint>
#include <string>

namespace LibCommClient {

// The POSIX socket calls that both connection classes make.
class SocketOps {
public:
    struct Connected {
        int fd = -1;             // -1 when it failed
        std::string error_line;  // the console line of the failure
    };

    // Resolves host (IPv4 only) and connects a new socket of the given type (SOCK_STREAM,
    // SOCK_DGRAM) to it, blocking. A bad port is a caller's error and throws.
    static Connected ConnectIPv4(const std::string& host, std::int32_t port, int type);

    // Shuts fd down both ways and closes it; a peer that already dropped the connection is not an
    // error. Throws std::system_error on any other failure, after the descriptor has been closed.
    static void ShutdownAndClose(int fd);

    // Errors of a connected socket that mean "the peer is not there (yet)": connection reset or
    // refused.
    static bool IsPeerUnreachable(int error_code);
};

}  // namespace LibCommClient
