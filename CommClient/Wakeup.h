#pragma once

namespace LibCommClient {

// A descriptor that other threads make readable to wake a receive thread out of its poll, so that
// the thread can block on its socket instead of polling it. Signal from any thread; Drain only on
// the waiting thread.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // -1 when it could not be made (`Error` says why).
    int Fd() const { return fd; }
    int Error() const { return error; }

    void Signal();
    // Makes it unreadable again, taking every signal so far.
    void Drain();

private:
    int fd = -1;
    int error = 0;
};

// What a receive thread's wait on its socket and its wake-up ended with.
enum class WaitResult { Readable, Woken, TimedOut, Interrupted, Failed };

// Waits until `socket_fd` is readable or has an error, `wakeup` was signalled, or `timeout_ms`
// (-1: no limit) has passed. A signalled wake-up is drained. Failed leaves errno set.
WaitResult WaitReadable(int socket_fd, Wakeup& wakeup, int timeout_ms);

}  // namespace LibCommClient
