#include "CommClient/TcpConnnection.h"

#include "CommClient/Console.h"
#include "CommClient/SocketOps.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>

namespace LibCommClient {

TcpConnnection::TcpConnnection(std::string svr_ip_, std::int32_t svr_port_, RecvCallback recv_cb_,
                               int body_timeout_ms_)
    : svr_ip(std::move(svr_ip_)), svr_port(svr_port_), recv_cb(std::move(recv_cb_)), body_timeout_ms(body_timeout_ms_) {
    if (body_timeout_ms <= 0)
        throw std::invalid_argument("body timeout must be positive");
}

TcpConnnection::~TcpConnnection() {
    if (recvThread.joinable() && recvThread.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own callback: the thread cannot wait for itself.
        Console::WriteLine("TcpConnnection destroyed on its own receive thread");
        recvThread.detach();
    }
    // An exception leaving a destructor ends the process, and Stop can throw when the close fails,
    // so the failure becomes a console line.
    try {
        Stop();
    } catch (const std::exception& e) {
        Console::WriteLine(std::string("Closing the TCP socket failed: ") + e.what());
    }
}

std::int32_t TcpConnnection::Start(int cancel_fd) {
    if (started)
        throw std::logic_error("TcpConnnection is not restartable");
    started = true;
    Console::WriteLine("TCP Connect to server at " + svr_ip + ":" + std::to_string(svr_port));
    if (wakeup.Fd() < 0) {
        Console::SocketError(wakeup.Error());
        return -1;
    }
    auto connected = SocketOps::ConnectIPv4(svr_ip, svr_port, SOCK_STREAM, cancel_fd);
    if (connected.fd < 0) {
        Console::WriteLine(connected.error_line);
        return -1;
    }
    // The receive timeout only matters once a frame has begun: the idle wait is the poll.
    timeval timeout{};
    timeout.tv_sec = body_timeout_ms / 1000;
    timeout.tv_usec = (body_timeout_ms % 1000) * 1000;
    ::setsockopt(connected.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    {
        std::lock_guard lock(send_lock);
        socket_client = connected.fd;
    }
    recv_alive = true;
    recvThread = std::thread([this] { ReceiveDataThreadProc(); });
    return 0;
}

Bytes TcpConnnection::EncodeFrame(std::span<const std::uint8_t> data) {
    // Cutting before the narrowing keeps header and body in agreement: 2 MiB of input gives a
    // header of 1048576 and a frame of 1048580 bytes.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), PACKET_LIMIT));
    Bytes frame(HEADER_LEN + n);
    // Low byte first, whatever the host's own byte order: a length of 300 (0x12C) goes out as 2C
    // 01 00 00.
    frame[0] = static_cast<std::uint8_t>(n);
    frame[1] = static_cast<std::uint8_t>(n >> 8);
    frame[2] = static_cast<std::uint8_t>(n >> 16);
    frame[3] = static_cast<std::uint8_t>(n >> 24);
    std::memcpy(frame.data() + HEADER_LEN, data.data(), n);
    return frame;
}

std::int32_t TcpConnnection::DecodeHeader(const std::array<std::uint8_t, HEADER_LEN>& header) {
    const std::uint32_t n = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                            std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    // A header with its top bit set turns negative, so FF FF FF FF reads as -1 and fails the lower
    // bound in RecvData.
    return static_cast<std::int32_t>(n);
}

std::int32_t TcpConnnection::SendData(std::span<const std::uint8_t> data) {
    if (data.empty())
        return 0;
    const Bytes frame = EncodeFrame(data);
    // Held for the whole loop, not per send: if a write comes up short, another thread's frame
    // must not land between its two parts.
    std::lock_guard lock(send_lock);
    if (socket_client < 0)
        throw std::system_error(ENOTCONN, std::generic_category(), "TCP send");
    // One send normally writes it all; the loop only covers a send cut short by a signal.
    // MSG_NOSIGNAL: a peer that has gone must give an error, not a SIGPIPE that ends the process.
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t rc = ::send(socket_client, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "TCP send");
        }
        sent += static_cast<std::size_t>(rc);
    }
    return static_cast<std::int32_t>(frame.size());
}

void TcpConnnection::Stop() {
    runningReceiving = false;
    if (recvThread.joinable()) {
        if (recvThread.get_id() == std::this_thread::get_id())
            throw std::logic_error("TcpConnnection::Stop called on its own receive thread");
        // The wake-up ends an idle wait; the shutdown wakes a receive that waits inside a frame,
        // so Stop never waits out the body timeout. The thread sees runningReceiving cleared and
        // ends without a line.
        wakeup.Signal();
        if (socket_client >= 0)
            ::shutdown(socket_client, SHUT_RDWR);
        recvThread.join();
    }
    SocketOps::TakeAndClose(socket_client, send_lock);
}

void TcpConnnection::ReceiveDataThreadProc() {
    while (runningReceiving) {
        std::optional<Bytes> body;
        // An exception that left the thread function would end the process; here it ends only this
        // connection's loop.
        try {
            body = RecvData();
        } catch (const std::exception& e) {
            Console::WriteLine(std::string("TCP receive failed: ") + e.what());
            break;
        }
        // The two kinds of nothing differ: no value means the connection is over, while an empty
        // body means the poll ran out and the flag is due another look.
        if (!body)
            break;
        if (body->empty())
            continue;
        SocketOps::Deliver(recv_cb, *body, "TCP message");
    }
    recv_alive = false;
}

void TcpConnnection::EndedBySocketError(int error) {
    if (!runningReceiving)
        return;  // closed by Stop: no line
    // A receive timeout shows as EAGAIN; say what it means.
    Console::SocketError(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error);
}

std::optional<Bytes> TcpConnnection::RecvData() {
    // An idle connection sleeps here until the server writes or Stop wakes it.
    switch (WaitReadable(socket_client, wakeup, -1)) {
    case WaitResult::Readable:
        break;
    case WaitResult::Woken:
    case WaitResult::TimedOut:
    case WaitResult::Interrupted:
        return Bytes{};
    case WaitResult::Failed:
        EndedBySocketError(errno);
        return std::nullopt;
    }

    std::array<std::uint8_t, HEADER_LEN> header{};
    if (!ReceiveExact(header.data(), header.size(), "Socket closed by peer"))
        return std::nullopt;

    const std::int32_t n = DecodeHeader(header);
    if (n < 1 || n > PACKET_LIMIT) {
        Console::WriteLine("incorrect length, " + std::to_string(n) + " bytes parsed from header block");
        return std::nullopt;
    }

    Bytes body(static_cast<std::size_t>(n));
    if (!ReceiveExact(body.data(), body.size(), "Socket closed by peer in the middle of a message"))
        return std::nullopt;
    return body;
}

bool TcpConnnection::ReceiveExact(std::uint8_t* buffer, std::size_t size, std::string_view closed_line) {
    std::size_t offset = 0;
    // TCP keeps no message boundaries: a body of 1000 bytes may come as 600 and then 400, so
    // offset moves on until the buffer is full.
    while (offset < size) {
        const ssize_t rc = ::recv(socket_client, buffer + offset, size - offset, 0);
        if (rc == 0) {
            if (runningReceiving)
                Console::WriteLine(closed_line);
            return false;
        }
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            EndedBySocketError(errno);
            return false;
        }
        offset += static_cast<std::size_t>(rc);
    }
    return true;
}

}  // namespace LibCommClient
