/*
 * Opens connected IPv4 sockets, tears them down and shields receive threads from failing handlers.
 * A failed connect comes back as a text with fd -1, a failed teardown as an exception. The caller
 * owns the returned fd and gives it up through ShutdownAndClose or, when threads share the
 * variable, TakeAndClose.
 */
#include "CommClient/SocketOps.h"

#include "CommClient/Console.h"

#include <cerrno>
#include <exception>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace LibCommClient {

SocketOps::Connected SocketOps::ConnectIPv4(const std::string& host, std::int32_t port, int type) {
    if (port < 0 || port > 65535)
        throw std::invalid_argument("port out of range: " + std::to_string(port));

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM means that the cause is in errno, which is saved before another call can
        // overwrite it.
        const int code = rc == EAI_SYSTEM ? errno : rc;
        const std::string message = rc == EAI_SYSTEM ? Console::SocketErrorText(code)
                                                     : std::string(::gai_strerror(rc)) + " Error code: " +
                                                           std::to_string(code) + ".";
        return {-1, message};
    }

    // Each failed attempt overwrites this, so the caller sees the error of the last address tried.
    int last_error = EHOSTUNREACH;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            ::freeaddrinfo(found);
            return {fd, {}};
        }
        // Read before close, which may set errno itself.
        last_error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return {-1, Console::SocketErrorText(last_error)};
}

void SocketOps::ShutdownAndClose(int fd) {
    int shutdown_error = 0;
    // On Linux, shutdown wakes a thread blocked in a receive on this socket, which close alone
    // does not. Its error is kept for later so that the close still runs.
    if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
        shutdown_error = errno;
    int close_error = 0;
    if (::close(fd) != 0 && errno != EINTR)
        close_error = errno;
    // When both steps failed, the shutdown error is the one reported.
    if (shutdown_error != 0)
        throw std::system_error(shutdown_error, std::generic_category(), "socket shutdown");
    if (close_error != 0)
        throw std::system_error(close_error, std::generic_category(), "socket close");
}

void SocketOps::TakeAndClose(int& fd, std::mutex& lock) {
    int taken;
    {
        std::lock_guard guard(lock);
        // A second caller finds -1 and closes nothing, so the descriptor is not closed twice.
        taken = fd;
        fd = -1;
    }
    if (taken >= 0)
        ShutdownAndClose(taken);
}

void SocketOps::Deliver(const RecvCallback& recv_cb, const Bytes& body, std::string_view what) {
    const auto dropped = [what] { return "Dropped a " + std::string(what) + ", its handler failed"; };
    try {
        recv_cb(body);
    } catch (const std::exception& e) {
        Console::WriteLine(dropped() + ": " + e.what());
    } catch (...) {
        Console::WriteLine(dropped());
    }
}

bool SocketOps::IsPeerUnreachable(int error_code) {
    return error_code == ECONNRESET || error_code == ECONNREFUSED;
}

}  // namespace LibCommClient
