#pragma once

#include "CommClient/Bytes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace LibCommClient {

// The POSIX socket calls, and the receive-thread steps, that both connection classes share.
class SocketOps {
public:
    struct Connected {
        int fd = -1;             // -1 when it failed
        std::string error_line;  // the console line of the failure
    };

    // Resolves host (IPv4 only) and connects a new socket of the given type (SOCK_STREAM,
    // SOCK_DGRAM) to it, blocking. A bad port is a caller's error and throws. With a cancel_fd,
    // the connect gives up (ECANCELED) as soon as that descriptor is readable; the name lookup
    // still blocks.
    static Connected ConnectIPv4(const std::string& host, std::int32_t port, int type, int cancel_fd = -1);

    // Shuts fd down both ways and closes it; a peer that already dropped the connection is not an
    // error. Throws std::system_error on any other failure, after the descriptor has been closed.
    static void ShutdownAndClose(int fd);

    // Takes fd under lock, leaving -1 for the senders to see, then shuts down and closes what it
    // took (nothing when it was -1). Throws like ShutdownAndClose.
    static void TakeAndClose(int& fd, std::mutex& lock);

    // Hands one received body to recv_cb. A handler that throws loses that body only, with the
    // line "Dropped a {what}, its handler failed".
    static void Deliver(const RecvCallback& recv_cb, const Bytes& body, std::string_view what);

    // Errors of a connected socket that mean "the peer is not there (yet)": connection reset or
    // refused.
    static bool IsPeerUnreachable(int error_code);
};

}  // namespace LibCommClient
