#pragma once

#include "CommClient/Bytes.h"
#include "CommClient/Wakeup.h"
#include "CommClient/WireConstants.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace LibCommClient {

// One TCP connection to the communication server, cut into length-prefixed frames:
// a little-endian int32 body length N (1 to PACKET_LIMIT), then N bytes of body.
// Not restartable: construct, Start once, SendData from any thread, Stop once.
class TcpConnnection {
public:
    static constexpr std::int32_t PACKET_LIMIT = TCP_PACKET_LIMIT;
    static constexpr std::int32_t HEADER_LEN = TCP_HEADER_LEN;
    static constexpr int BODY_TIMEOUT_MS = 30000;

    // body_timeout_ms bounds every blocking receive inside a frame; tests shorten it.
    TcpConnnection(std::string svr_ip, std::int32_t svr_port, RecvCallback recv_cb,
                   int body_timeout_ms = BODY_TIMEOUT_MS);
    ~TcpConnnection();
    TcpConnnection(const TcpConnnection&) = delete;
    TcpConnnection& operator=(const TcpConnnection&) = delete;

    // 0 when connected and the receive thread runs, -1 after a socket error (with its console
    // line). A bad port or a second Start throws. A readable cancel_fd ends the connect
    // (-1).
    std::int32_t Start(int cancel_fd = -1);

    // Writes one frame; returns its size including the prefix, or 0 for an empty array. Bodies
    // over PACKET_LIMIT are cut to it. Socket errors throw std::system_error.
    std::int32_t SendData(std::span<const std::uint8_t> data);

    // Ends the receive thread, then shuts the socket down and closes it. Must not be called from
    // recv_cb (it would wait for itself). Close errors throw std::system_error.
    void Stop();

    bool IsReceiving() const { return recv_alive.load(); }

    // The frame that SendData writes, built as one array so that one send writes it.
    static Bytes EncodeFrame(std::span<const std::uint8_t> data);
    static std::int32_t DecodeHeader(const std::array<std::uint8_t, HEADER_LEN>& header);

private:
    void ReceiveDataThreadProc();
    // An empty array: nothing has arrived yet. nullopt: the connection has ended.
    std::optional<Bytes> RecvData();
    // Fills buffer; false when the connection ended, after closed_line (peer closed) or the socket
    // error's line, neither once Stop has begun.
    bool ReceiveExact(std::uint8_t* buffer, std::size_t size, std::string_view closed_line);
    void EndedBySocketError(int error);

    // Written by Start and by Stop (the owner's thread) under send_lock; read by SendData under
    // send_lock and by the receive thread, which Stop joins before writing it. -1 is null.
    int socket_client = -1;
    // Serialises SendData so that every frame leaves whole, and keeps Stop from closing the
    // descriptor under a send.
    std::mutex send_lock;
    const std::string svr_ip;
    const std::int32_t svr_port;
    const RecvCallback recv_cb;  // called on the receive thread only
    const int body_timeout_ms;
    std::thread recvThread;  // started by Start, joined by Stop or the destructor (owner's thread)
    // Cleared by Stop (owner's thread), read by the receive thread on every loop turn.
    std::atomic<bool> runningReceiving{true};
    // Set by Start before the receive thread starts, cleared by that thread as it ends; read by
    // any thread.
    std::atomic<bool> recv_alive{false};
    // Signalled by Stop; the receive thread blocks on it and the socket, with no timeout.
    Wakeup wakeup;
    bool started = false;  // owner's thread only
};

}  // namespace LibCommClient
