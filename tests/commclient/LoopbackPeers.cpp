/*
 * Loopback endpoints that let a test play the far side of a client connection by hand, byte by
 * byte. A TCP peer listens on construction, takes one client through Accept and then exchanges
 * frames of a four-byte length and a body. A UDP peer remembers the address of the last datagram
 * it received, so replying or connecting needs a Receive first. Console output is collected under
 * a lock and can be waited for. Blocking steps are bounded by kPatience, and failed setup or sends
 * throw through Check.
 */
#include "commclient/LoopbackPeers.h"

#include "CommClient/Console.h"
#include "CommClient/UdpConnnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace commtest {

namespace {

// Port 0 makes bind pick a free port, which BoundPort then reads back.
sockaddr_in Loopback(std::int32_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::int32_t BoundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Whole seconds only: 2500 ms becomes 2 s, and anything under 1000 ms becomes zero, which the
// kernel takes as no timeout.
void SetReceiveTimeout(int fd) {
    timeval tv{};
    tv.tv_sec = kPatience.count() / 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads errno, so it has to follow the system call directly, with nothing between that could
// overwrite it.
void Check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string(what) + " failed: errno " + std::to_string(errno));
}

}  // namespace

// The predicate runs at least once, and once more after the last sleep before the deadline is
// looked at, so a late success still counts.
bool WaitUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes ToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string ToText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes AckBytes() {
    const auto& ack = LibCommClient::UdpConnnection::HELLO_ACK;
    return Bytes(ack.begin(), ack.end());
}

// Lowest byte first: 300 is 0x12C and gives 2C 01 00 00. Going through unsigned keeps the shifts
// defined for a negative n, so a test can also build a bad length.
Bytes FrameHeader(std::int32_t n) {
    const auto u = static_cast<std::uint32_t>(n);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24)};
}

ConsoleCapture::ConsoleCapture() {
    LibCommClient::Console::SetSink([this](std::string_view line) {
        {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        }
        // Notified after the lock is released, so a woken waiter can take it at once.
        added.notify_all();
    });
}

// The sink holds a pointer to this object and has to go before the members do.
ConsoleCapture::~ConsoleCapture() {
    LibCommClient::Console::SetSink({});
}

std::vector<std::string> ConsoleCapture::Lines() const {
    std::lock_guard guard(lock);
    return lines;
}

int ConsoleCapture::Count(std::string_view wanted) const {
    std::lock_guard guard(lock);
    int n = 0;
    for (const auto& line : lines)
        n += line == wanted ? 1 : 0;
    return n;
}

int ConsoleCapture::CountContaining(std::string_view part) const {
    std::lock_guard guard(lock);
    int n = 0;
    for (const auto& line : lines)
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

void ConsoleCapture::Clear() {
    std::lock_guard guard(lock);
    lines.clear();
}

// Scans from the start each time, so a line logged before the call satisfies it too; Clear first
// to wait for a new one.
bool ConsoleCapture::WaitFor(std::string_view wanted) const {
    std::unique_lock guard(lock);
    return added.wait_for(guard, kPatience, [&] {
        for (const auto& line : lines) {
            if (line == wanted)
                return true;
        }
        return false;
    });
}

TcpPeer::TcpPeer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener >= 0, "socket");
    const sockaddr_in addr = Loopback(0);
    Check(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0, "bind");
    // From here the kernel completes handshakes itself, so a client can connect before Accept is
    // called.
    Check(::listen(listener, 4) == 0, "listen");
    port = BoundPort(listener);
}

TcpPeer::~TcpPeer() {
    CloseClient();
    ::close(listener);
}

bool TcpPeer::Accept() {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1)
        return false;
    client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return false;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetReceiveTimeout(client);
    return true;
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error that Check throws, where SIGPIPE would end the process.
void TcpPeer::SendRaw(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t rc = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        Check(rc > 0, "send");
        sent += static_cast<std::size_t>(rc);
    }
}

Bytes TcpPeer::Frame(std::string_view body) {
    Bytes frame = FrameHeader(static_cast<std::int32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

void TcpPeer::SendFrame(std::string_view body) {
    SendRaw(Frame(body));
}

// A close, an error or the receive timeout before the last byte gives nullopt, and the bytes read
// so far are dropped.
std::optional<Bytes> TcpPeer::ReadExact(std::size_t size) {
    Bytes buffer(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t rc = ::recv(client, buffer.data() + got, size - got, 0);
        if (rc <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(rc);
    }
    return buffer;
}

std::optional<std::string> TcpPeer::ReadFrame() {
    const auto header = ReadExact(4);
    if (!header)
        return std::nullopt;
    // Undoes FrameHeader: 2C 01 00 00 gives 44 + 256 = 300.
    const std::uint32_t n = std::uint32_t{(*header)[0]} | std::uint32_t{(*header)[1]} << 8 |
                            std::uint32_t{(*header)[2]} << 16 | std::uint32_t{(*header)[3]} << 24;
    const auto body = ReadExact(n);
    if (!body)
        return std::nullopt;
    return ToText(*body);
}

bool TcpPeer::WaitClientReadAll() const {
    sockaddr_in far{};
    socklen_t len = sizeof far;
    ::getpeername(client, reinterpret_cast<sockaddr*>(&far), &len);
    // The client's socket in the kernel's table: its address, ours, then the queues in hex.
    char entry[64];
    // State 01 is an established connection; both its send and receive queues must be zero to
    // match.
    std::snprintf(entry, sizeof entry, "0100007F:%04X 0100007F:%04X 01 %08X:00000000", ntohs(far.sin_port),
                  static_cast<unsigned>(port), 0u);
    // The kernel raises nothing when a reader empties its queue: polled.
    return WaitUntil([&] {
        std::ifstream tcp("/proc/net/tcp");
        std::stringstream text;
        text << tcp.rdbuf();
        return text.str().find(entry) != std::string::npos;
    });
}

void TcpPeer::CloseClient() {
    if (client >= 0)
        ::close(client);
    // Makes a second call, such as the destructor's, harmless: the descriptor number may belong to
    // another file by then.
    client = -1;
}

UdpPeer::UdpPeer(std::int32_t wanted_port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "socket");
    const sockaddr_in addr = Loopback(wanted_port);
    Check(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0, "bind");
    port = BoundPort(fd);
    SetReceiveTimeout(fd);
}

UdpPeer::~UdpPeer() {
    ::close(fd);
}

std::optional<Bytes> UdpPeer::Receive() {
    // Larger than any UDP payload, so nothing is cut off. An empty datagram returns empty bytes,
    // not nullopt.
    Bytes buffer(65536);
    socklen_t len = sizeof sender;
    const ssize_t rc = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (rc < 0)
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(rc));
    return buffer;
}

bool UdpPeer::HasPending() const {
    // A zero timeout only looks: the datagram stays queued for Receive.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void UdpPeer::Reply(const Bytes& datagram) {
    Check(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
                   sizeof sender) >= 0,
          "sendto");
}

// A connected UDP socket takes datagrams from that address alone and is told when one it sent was
// refused, which ReceiveError can then read.
void UdpPeer::ConnectToSender() {
    Check(::connect(fd, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) == 0, "connect");
}

// Zero means a datagram arrived, and it is consumed; silence until the timeout yields EAGAIN.
int UdpPeer::ReceiveError() {
    std::uint8_t byte;
    if (::recv(fd, &byte, 1, 0) >= 0)
        return 0;
    return errno;
}

// Binding finds a free port and closing leaves it without a receiver. Nothing reserves it
// afterwards, so use it promptly.
std::int32_t ClosedUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const std::int32_t port = BoundPort(fd);
    ::close(fd);
    return port;
}

}  // namespace commtest
