/*
 * Runs the voice channel over one connected UDP socket, with a single background thread that both
 * receives and keeps the server informed of this client. Each turn of its loop first sends a hello
 * if one is due, then waits up to 1 ms for a datagram; an acknowledgement only slows the hello
 * pace, and other data goes to the callback. Voice from callers and hellos from the thread share
 * SendData and its lock. Stop clears the flag, joins the thread and then closes the socket.
 */
#include "CommClient/UdpConnnection.h"

#include "CommClient/Console.h"
#include "CommClient/SocketOps.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <poll.h>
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
    // The flag alone is enough to end the thread, without a shutdown: it reads only after poll
    // reports something, so it does not sit in a blocking receive.
    runningReceiving = false;
    if (recvThread.joinable()) {
        if (recvThread.get_id() == std::this_thread::get_id())
            throw std::logic_error("UdpConnnection::Stop called on its own receive thread");
        recvThread.join();  // the thread sees the flag within its 1 ms poll
    }
    SocketOps::TakeAndClose(socket_client, socket_lock);
}

void UdpConnnection::MaySendHello() {
    // Hellos leave at about 0, 500 and 1000 ms while unanswered. If the answer comes at 1020, the
    // next is due at 16000, counted from the last hello and not from the answer.
    const std::int64_t interval = helloAcked ? HELLO_KEEPALIVE_INTERVAL_MS : HELLO_RETRY_INTERVAL_MS;
    const std::int64_t now = helloClock();
    if (now - lastHelloMs < interval)
        return;
    // Noted before the send, so a failed hello also waits a full interval; otherwise the loop
    // would try again every millisecond.
    lastHelloMs = now;
    const Bytes hello = HelloDatagram(token);
    // Linux reports an earlier ICMP port-unreachable on whichever call comes next, possibly this
    // send; reporting clears it, so one retry sends the hello.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            // SendData takes socket_lock itself, so this method must not be called with the lock
            // held.
            SendData(hello);
            return;
        } catch (const std::system_error& e) {
            if (!SocketOps::IsPeerUnreachable(e.code().value())) {
                Console::SocketError(e.code().value());
                return;  // the next interval tries again
            }
        }
    }
}

void UdpConnnection::ReceiveDataThreadProc() {
    while (runningReceiving) {
        MaySendHello();
        const std::optional<Bytes> datagram = RecvData();
        if (!datagram)
            break;
        if (datagram->empty())
            continue;
        // Length and content must both match, so a voice datagram that merely begins with the same
        // bytes still reaches the callback.
        if (datagram->size() == HELLO_ACK.size() &&
            std::memcmp(datagram->data(), HELLO_ACK.data(), HELLO_ACK.size()) == 0) {
            // Keepalive hellos may be answered too; the line is printed only for the first answer.
            if (!helloAcked)
                Console::WriteLine("UDP channel acked by server.");
            helloAcked = true;
            continue;
        }
        SocketOps::Deliver(recv_cb, *datagram, "UDP datagram");
    }
    recv_alive = false;
}

std::optional<Bytes> UdpConnnection::RecvData() {
    pollfd p{socket_client, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1);  // 1 ms, which is also what keeps the hello pace exact
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return Bytes{};
    // A pending socket error also makes poll report ready; the receive below then fetches it.
    if (ready > 0) {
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
    // Reached from a failed poll and from a failed receive alike. errno is copied first, before
    // another call can change it.
    const int error = errno;
    if (error == EINTR || error == EAGAIN || SocketOps::IsPeerUnreachable(error))
        return Bytes{};  // the server's port is not (yet) there; the hellos go on
    if (runningReceiving)
        Console::SocketError(error);
    return std::nullopt;
}

}  // namespace LibCommClient
