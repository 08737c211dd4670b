#include "CommClient/Transport.h"

#include "CommClient/Console.h"
#include "CommClient/TPTcpPdu.h"

#include <cerrno>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace LibCommClient {

namespace {

constexpr const char* CREATE_UDP_CHANNEL = "create_udp_channel";

// The port of a channel reply: decimal digits only, 1 to 65535.
std::optional<std::int32_t> ParsePort(const std::optional<std::string>& data) {
    if (!data || data->empty())
        return std::nullopt;
    std::int32_t port = 0;
    const char* end = data->data() + data->size();
    const auto [ptr, ec] = std::from_chars(data->data(), end, port);
    // from_chars stops at the first non-digit without an error, so "5000x" is caught only by ptr
    // != end. A number too large for 32 bits sets ec, and "70000" parses but fails the range.
    if (ec != std::errc() || ptr != end || (*data)[0] == '-' || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

}  // namespace

Transport::Transport(std::string svr_ip_, std::int32_t svr_port_, RecvCallback tcp_recv_cb_, RecvCallback udp_recv_cb_)
    : svr_ip(std::move(svr_ip_)),
      svr_port(svr_port_),
      tcp_recv_cb(std::move(tcp_recv_cb_)),
      udp_recv_cb(std::move(udp_recv_cb_)) {}

Transport::~Transport() {
    try {
        Close();
    } catch (const std::exception& e) {
        Console::WriteLine(std::string("Closing the transport failed: ") + e.what());
        // If stopping TCP threw, Close never reached the UDP channel. Emptying the slot gives up
        // this reference, and the channel's destructor stops it once the last holder lets go.
        udp_conn.store(nullptr);
    }
}

std::int32_t Transport::Connect(int cancel_fd) {
    if (tcp_conn)
        throw std::logic_error("Transport::Connect called twice");
    Console::WriteLine("Connect to communication server at " + svr_ip + ":" + std::to_string(svr_port));
    tcp_conn = std::make_unique<TcpConnnection>(svr_ip, svr_port,
                                                [this](const Bytes& body) {
                                                    OnTcpDataReceived(body);
                                                    return 0;
                                                });
    return tcp_conn->Start(cancel_fd);
}

void Transport::SendTcpPdu(const std::string& action, const std::optional<std::string>& data_str) {
    if (!tcp_conn)
        throw std::system_error(ENOTCONN, std::generic_category(), "Transport not connected");
    const Bytes body = TPTcpPdu{action, data_str, std::nullopt}.ToBytes();
    tcp_conn->SendData(body);
}

void Transport::CreateUdpChannel() {
    SendTcpPdu(CREATE_UDP_CHANNEL, std::string());
}

void Transport::BroadcastTcpMessage(const std::string& msg_str) {
    SendTcpPdu("broadcast", msg_str);
}

void Transport::SendUdpData(std::span<const std::uint8_t> data) {
    // The loaded pointer holds the channel for the length of the send, even if the slot is emptied
    // or refilled meanwhile.
    if (const auto channel = udp_conn.load())
        channel->SendData(data);
}

bool Transport::IsConnected() const {
    return tcp_conn && tcp_conn->IsReceiving();
}

bool Transport::IsUdpReady() const {
    const auto channel = udp_conn.load();
    return channel && channel->HelloAcked();
}

void Transport::Close() {
    if (tcp_conn) {
        // Joins the thread that runs OpenUdpChannel, so no new channel can enter the slot after
        // the exchange below has emptied it.
        tcp_conn->Stop();
        tcp_conn.reset();
    }
    if (auto channel = udp_conn.exchange(nullptr)) channel->Stop();
}

void Transport::OnTcpDataReceived(const Bytes& body) {
    // A body that is not a JSON object is not the channel reply: it goes up like any other.
    if (const auto pdu = TPTcpPdu::FromBytes(body); pdu && pdu->action == CREATE_UDP_CHANNEL) {
        OpenUdpChannel(*pdu);
        return;
    }
    if (tcp_recv_cb)
        tcp_recv_cb(body);
}

void Transport::OpenUdpChannel(const TPTcpPdu& reply) {
    const auto port = ParsePort(reply.data);
    if (!port) {
        Console::WriteLine("Dropped a create_udp_channel reply whose port is not a decimal number: " +
                           reply.data.value_or("null"));
        return;
    }
    // The client asks once per connection; should a second reply come, the old channel must not
    // keep sending hellos for a token the server has replaced.
    if (auto previous = udp_conn.load()) {
        try {
            previous->Stop();
        } catch (const std::exception& e) {
            Console::WriteLine(std::string("Stopping the previous UDP channel failed: ") + e.what());
        }
    }
    auto channel = std::make_shared<UdpConnnection>(svr_ip, *port, reply.token, [this](const Bytes& datagram) {
        if (udp_recv_cb)
            udp_recv_cb(datagram);
        return 0;
    });
    // Visible to senders before Start has connected it: voice sent in between finds no socket and
    // is dropped by SendData.
    udp_conn.store(channel);
    channel->Start();
}

}  // namespace LibCommClient
