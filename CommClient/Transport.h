#pragma once

#include "CommClient/Bytes.h"
#include "CommClient/SharedSlot.h"
#include "CommClient/TPTcpPdu.h"
#include "CommClient/TcpConnnection.h"
#include "CommClient/UdpConnnection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace LibCommClient {

// One connection to the communication server: the TCP messages plus the UDP voice channel that
// the server opens when asked with "create_udp_channel".
class Transport {
public:
    Transport(std::string svr_ip, std::int32_t svr_port, RecvCallback tcp_recv_cb, RecvCallback udp_recv_cb);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // 0 connected, -1 failed (after the console line of the failure). A readable cancel_fd ends
    // the wait for the server.
    std::int32_t Connect(int cancel_fd = -1);

    // Sends {"action":action,"data":data_str,"token":null}. Only valid after Connect returned 0;
    // before that, or after a socket error, throws std::system_error.
    void SendTcpPdu(const std::string& action, const std::optional<std::string>& data_str);
    void CreateUdpChannel();
    void BroadcastTcpMessage(const std::string& msg_str);  // sent as it is, not wrapped in JSON

    // Voice to the channel once it exists, acknowledged or not; before the channel, nothing.
    void SendUdpData(std::span<const std::uint8_t> data);

    bool IsConnected() const;
    bool IsUdpReady() const;

    // Stops TCP, then UDP. A failure to stop TCP throws and leaves the UDP channel running.
    void Close();

    // The transport's TCP callback: the channel reply stays here, every other body goes up as it is.
    void OnTcpDataReceived(const Bytes& body);

private:
    void OpenUdpChannel(const TPTcpPdu& reply);

    const std::string svr_ip;
    const std::int32_t svr_port;
    const RecvCallback tcp_recv_cb;  // called on the TCP receive thread
    const RecvCallback udp_recv_cb;  // called on the UDP receive thread
    // Written by Connect and Close on the owner's (main) thread; read by senders and, while it
    // runs, by the TCP receive thread, which Close joins before writing it.
    std::unique_ptr<TcpConnnection> tcp_conn;
    // Written by the TCP receive thread (channel reply) and by Close after that thread has ended;
    // read by the main thread. A reader that sees null sends nothing; one that still holds a
    // replaced channel keeps it alive and its sends are dropped.
    SharedSlot<UdpConnnection> udp_conn;
};

}  // namespace LibCommClient
