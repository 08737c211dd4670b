#include "CommClient/Wakeup.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace LibCommClient {

Wakeup::Wakeup() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0)
        error = errno;
}

Wakeup::~Wakeup() {
    if (fd >= 0)
        ::close(fd);
}

void Wakeup::Signal() {
    if (fd < 0)
        return;
    const std::uint64_t one = 1;
    // Only fails when the counter is about to overflow, and then it is readable anyway.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Wakeup::Drain() {
    if (fd < 0)
        return;
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

WaitResult WaitReadable(int socket_fd, Wakeup& wakeup, int timeout_ms) {
    pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wakeup.Fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready == 0)
        return WaitResult::TimedOut;
    if (ready < 0)
        return errno == EINTR ? WaitResult::Interrupted : WaitResult::Failed;
    if (fds[1].revents != 0) {
        wakeup.Drain();
        return WaitResult::Woken;
    }
    // POLLERR and POLLHUP count too: the receive that follows reports them.
    return WaitResult::Readable;
}

}  // namespace LibCommClient
