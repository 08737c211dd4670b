#pragma once

#include "CommClient/Bytes.h"
#include "CommClient/Hello.h"
#include "CommClient/Wakeup.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace LibCommClient {

// The UDP channel that carries voice. Its receive thread also sends the hellos ("HELLO" + token)
// that keep the server knowing the client's address: every 500 ms until the server answers with
// exactly HELLO_ACK, every 15 s after. Every other datagram is handed to recv_cb as voice. Between
// datagrams the thread sleeps until the next hello is due.
class UdpConnnection {
public:
    static constexpr std::string_view HELLO = HELLO_TAG;
    static constexpr std::string_view HELLO_ACK = LibCommClient::HELLO_ACK;
    static constexpr std::int64_t HELLO_RETRY_INTERVAL_MS = 500;
    static constexpr std::int64_t HELLO_KEEPALIVE_INTERVAL_MS = 15000;
    static constexpr std::int32_t PACKET_LIMIT = UDP_PACKET_LIMIT;

    // Milliseconds of a monotonic clock; read only by the receive thread.
    using Stopwatch = std::function<std::int64_t()>;

    // An empty stopwatch means a real one started now; tests pass their own clock.
    UdpConnnection(std::string svr_ip, std::int32_t svr_port, std::optional<std::string> token, RecvCallback recv_cb,
                   Stopwatch helloClock = {});
    ~UdpConnnection();
    UdpConnnection(const UdpConnnection&) = delete;
    UdpConnnection& operator=(const UdpConnnection&) = delete;

    // 0 when the socket is connected and the receive thread runs, -1 after a socket error.
    std::int32_t Start();

    // Bytes handed to one send (at most PACKET_LIMIT), 0 for an empty array or a stopped channel.
    // Socket errors throw std::system_error.
    std::int32_t SendData(std::span<const std::uint8_t> data);

    bool HelloAcked() const { return helloAcked.load(); }
    bool IsReceiving() const { return recv_alive.load(); }

    // Ends the receive thread and closes the socket. Must not be called from recv_cb.
    void Stop();

    // The receive thread sleeps until the next hello is due by the stopwatch: a test whose
    // stopwatch jumped calls this so that the thread reads it again. Any thread.
    void ClockMoved() { wakeup.Signal(); }

    static Bytes HelloDatagram(std::string_view token);

private:
    void ReceiveDataThreadProc();
    // Sends a hello when one is due; returns the milliseconds until the next is.
    std::int64_t MaySendHello();
    // Waits up to wait_ms for a datagram.
    std::optional<Bytes> RecvData(std::int64_t wait_ms);

    // Written by Start and Stop (owner's thread) under socket_lock; read by SendData under
    // socket_lock and by the receive thread, which Stop joins before writing it. -1 is null.
    int socket_client = -1;
    // Not for framing (a datagram leaves whole): keeps Stop from closing the descriptor while the
    // main thread sends voice or the receive thread sends a hello.
    std::mutex socket_lock;
    const std::string svr_ip;
    const std::int32_t svr_port;
    const std::string token;
    const RecvCallback recv_cb;  // receive thread only
    std::thread recvThread;      // started by Start, joined by Stop (owner's thread)
    std::atomic<bool> runningReceiving{true};  // cleared by Stop, read by the receive thread
    std::atomic<bool> recv_alive{false};       // cleared by the receive thread as it ends; any reader
    // Written by the receive thread, read by any thread; seq_cst, so every access is a full barrier.
    std::atomic<bool> helloAcked{false};
    const Stopwatch helloClock;        // receive thread only
    // Receive thread only: the deadline of the last hello (when it was sent, or the moment it was
    // due if the thread got to it late); the first hello leaves at once.
    std::int64_t lastHelloMs = -HELLO_KEEPALIVE_INTERVAL_MS;
    // Signalled by Stop and ClockMoved; the receive thread blocks on it and the socket until the
    // next hello is due.
    Wakeup wakeup;
    bool started = false;              // owner's thread only
};

}  // namespace LibCommClient
