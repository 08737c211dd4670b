/*
 * Opens, closes and serves sockets for the connection classes. ConnectIPv4 looks the host up and
 * tries each address in turn until one connects, through ConnectUnlessCancelled when a cancel
 * descriptor is given; the caller then owns the returned descriptor. TakeAndClose ends that
 * ownership under the caller's lock and leaves the system calls to ShutdownAndClose. Network
 * failures while connecting come back as text, while failures to close are thrown.
 */
#include "CommClient/SocketOps.h"

#include "CommClient/Console.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace LibCommClient {

namespace {

// A connect that returns once cancel_fd turns readable: the socket is non-blocking until it has
// connected, and the wait covers both. 0, or -1 with errno (ECANCELED when cancelled).
int ConnectUnlessCancelled(int fd, const sockaddr* address, socklen_t length, int cancel_fd) {
    // The original flags are kept so that the last step can make the socket blocking again. On
    // failure they are not restored, as the caller closes the descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        pollfd waits[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
        for (;;) {
            const int rc = ::poll(waits, 2, -1);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0)
                return -1;
            break;
        }
        // Cancelling wins even when the connect finished in the same poll. Any event counts, so a
        // hang-up on cancel_fd cancels as well.
        if (waits[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        // A socket turns writable when its connect fails too, so SO_ERROR has to tell the outcome.
        // It is copied to errno, where the caller looks for it.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

SocketOps::Connected SocketOps::ConnectIPv4(const std::string& host, std::int32_t port, int type, int cancel_fd) {
    if (port < 0 || port > 65535)
        throw std::invalid_argument("port out of range: " + std::to_string(port));

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        const int code = rc == EAI_SYSTEM ? errno : rc;
        const std::string message = rc == EAI_SYSTEM ? Console::SocketErrorText(code)
                                                     : std::string(::gai_strerror(rc)) + " Error code: " +
                                                           std::to_string(code) + ".";
        return {-1, message};
    }

    // Reported only if the lookup gives no address to try; otherwise the last failed attempt
    // overwrites it.
    int last_error = EHOSTUNREACH;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int rc;
        if (cancel_fd >= 0) {
            rc = ConnectUnlessCancelled(fd, ai->ai_addr, ai->ai_addrlen, cancel_fd);
        } else {
            do {
                rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
            } while (rc != 0 && errno == EINTR);
        }
        if (rc == 0) {
            ::freeaddrinfo(found);
            return {fd, {}};
        }
        // Saved before close, which may change errno.
        last_error = errno;
        ::close(fd);
        if (last_error == ECANCELED)
            break;
    }
    ::freeaddrinfo(found);
    return {-1, Console::SocketErrorText(last_error)};
}

void SocketOps::ShutdownAndClose(int fd) {
    int shutdown_error = 0;
    if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
        shutdown_error = errno;
    // The close runs even after a failed shutdown, so the descriptor is not leaked. EINTR is not
    // retried: Linux has already released the number by then, and a second close could hit a
    // descriptor that another thread has just opened.
    int close_error = 0;
    if (::close(fd) != 0 && errno != EINTR)
        close_error = errno;
    if (shutdown_error != 0)
        throw std::system_error(shutdown_error, std::generic_category(), "socket shutdown");
    if (close_error != 0)
        throw std::system_error(close_error, std::generic_category(), "socket close");
}

void SocketOps::TakeAndClose(int& fd, std::mutex& lock) {
    int taken;
    {
        // Swapping in -1 under the lock lets one caller close the socket: if two arrive while fd
        // is 7, the first takes 7 and the second finds -1. The lock is released before the system
        // calls.
        std::lock_guard guard(lock);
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
    // A connected UDP socket can report a refusal as well, when an earlier datagram reached a port
    // where nobody listens.
    return error_code == ECONNRESET || error_code == ECONNREFUSED;
}

}  // namespace LibCommClient
