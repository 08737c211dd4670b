#include "CommClient/UdpConnnection.h"

#include "CommClient/Console.h"
#include "CommClient/SocketOps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>

namespace LibCommClient {

namespace {

UdpConnnection::Stopwatch StartedNow() {
    // A steady clock does not jump when the system time is set, so the hello intervals hold. The
    // start is captured by value and lives as long as the returned function.
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
}

}  // namespace

UdpConnnection::UdpConnnection(std::string svr_ip_, std::int32_t svr_port_, std::optional<std::string> token_,
                               RecvCallback recv_cb_, Stopwatch helloClock_)
    : svr_ip(std::move(svr_ip_)),
      svr_port(svr_port_),
      token(token_.value_or(std::string())),
      recv_cb(std::move(recv_cb_)),
      helloClock(helloClock_ ? std::move(helloClock_) : StartedNow()) {}

UdpConnnection::~UdpConnnection() {
    if (recvThread.joinable() && recvThread.get_id() == std::this_thread::get_id()) {
        Console::WriteLine("UdpConnnection destroyed on its own receive thread");
        recvThread.detach();
    }
    try {
        Stop();
    } catch (const std::exception& e) {
        Console::WriteLine(std::string("Closing the UDP socket failed: ") + e.what());
    }
}

Bytes UdpConnnection::HelloDatagram(std::string_view token) {
    Bytes hello(HELLO.size() + token.size());
    // The token follows the tag directly, with no separator or length. It is skipped when empty
    // because an empty view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    std::memcpy(hello.data(), HELLO.data(), HELLO.size());
    if (!token.empty())
        std::memcpy(hello.data() + HELLO.size(), token.data(), token.size());
    return hello;
}

std::int32_t UdpConnnection::Start() {
    if (started)
        throw std::logic_error("UdpConnnection is not restartable");
    started = true;
    Console::WriteLine("UDP Connect to server at " + svr_ip + ":" + std::to_string(svr_port));
    if (wakeup.Fd() < 0) {
        Console::SocketError(wakeup.Error());
        return -1;
    }
    auto connected = SocketOps::ConnectIPv4(svr_ip, svr_port, SOCK_DGRAM);
    if (connected.fd < 0) {
        Console::WriteLine(connected.error_line);
        return -1;
    }
    {
        std::lock_guard lock(socket_lock);
        socket_client = connected.fd;
    }
    recv_alive = true;
    recvThread = std::thread([this] { ReceiveDataThreadProc(); });
    return 0;
}

std::int32_t UdpConnnection::SendData(std::span<const std::uint8_t> data) {
    if (data.empty())
        return 0;
    // Longer data is cut, not split: 2000 bytes send the first 1472 and the rest is lost. A
    // datagram goes out whole or not at all, so there is no loop over a remainder.
    const std::size_t n = std::min<std::size_t>(data.size(), PACKET_LIMIT);
    std::lock_guard lock(socket_lock);
    if (socket_client < 0)
        return 0;  // voice for a channel that has been stopped is simply dropped
    ssize_t rc;
    do {
        rc = ::send(socket_client, data.data(), n, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw std::system_error(errno, std::generic_category(), "UDP send");
    return static_cast<std::int32_t>(n);
}

void UdpConnnection::Stop() {
    runningReceiving = false;
    if (recvThread.joinable()) {
        if (recvThread.get_id() == std::this_thread::get_id())
            throw std::logic_error("UdpConnnection::Stop called on its own receive thread");
        wakeup.Signal();
        recvThread.join();
    }
    SocketOps::TakeAndClose(socket_client, socket_lock);
}

std::int64_t UdpConnnection::MaySendHello() {
    const std::int64_t interval = helloAcked ? HELLO_KEEPALIVE_INTERVAL_MS : HELLO_RETRY_INTERVAL_MS;
    const std::int64_t now = helloClock();
    const std::int64_t due = lastHelloMs + interval;
    if (now < due)
        return due - now;
    // Paced from the deadline, not from when the thread got to it, so a late wake-up does not
    // push every later hello back; the first hello, or one after a long stall, starts afresh.
    lastHelloMs = now - due < interval ? due : now;
    const Bytes hello = HelloDatagram(token);
    // Linux reports an earlier ICMP port-unreachable on whichever call comes next, possibly this
    // send; reporting clears it, so one retry sends the hello.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            SendData(hello);
            break;
        } catch (const std::system_error& e) {
            if (!SocketOps::IsPeerUnreachable(e.code().value())) {
                Console::SocketError(e.code().value());
                break;  // the next interval tries again
            }
        }
    }
    return lastHelloMs + interval - now;
}

void UdpConnnection::ReceiveDataThreadProc() {
    while (runningReceiving) {
        const std::int64_t wait_ms = MaySendHello();
        const std::optional<Bytes> datagram = RecvData(wait_ms);
        if (!datagram)
            break;
        if (datagram->empty())
            continue;
        if (datagram->size() == HELLO_ACK.size() &&
            std::memcmp(datagram->data(), HELLO_ACK.data(), HELLO_ACK.size()) == 0) {
            if (!helloAcked)
                Console::WriteLine("UDP channel acked by server.");
            helloAcked = true;
            continue;
        }
        SocketOps::Deliver(recv_cb, *datagram, "UDP datagram");
    }
    recv_alive = false;
}

std::optional<Bytes> UdpConnnection::RecvData(std::int64_t wait_ms) {
    // A poll timeout never ends early, and the stopwatch counts whole milliseconds, so the
    // thread wakes with the hello due, not a millisecond before it.
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait_ms, 0, std::numeric_limits<int>::max()));
    const WaitResult waited = WaitReadable(socket_client, wakeup, timeout);
    if (waited == WaitResult::Woken || waited == WaitResult::TimedOut || waited == WaitResult::Interrupted)
        return Bytes{};
    if (waited == WaitResult::Readable) {
        std::array<std::uint8_t, PACKET_LIMIT> buffer;
        const ssize_t rc = ::recv(socket_client, buffer.data(), buffer.size(), 0);
        if (rc > 0)
            return Bytes(buffer.begin(), buffer.begin() + rc);
        if (rc == 0) {
            if (runningReceiving)
                Console::WriteLine("Socket closed by peer");
            return std::nullopt;
        }
    }
    const int error = errno;
    if (error == EINTR || error == EAGAIN || SocketOps::IsPeerUnreachable(error))
        return Bytes{};  // the server's port is not (yet) there; the hellos go on
    if (runningReceiving)
        Console::SocketError(error);
    return std::nullopt;
}

}  // namespace LibCommClient
