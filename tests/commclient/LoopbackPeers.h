#pragma once

// Small peers on 127.0.0.1 that play the server side exactly as a test needs it.

#include "CommClient/Bytes.h"
#include "platform/ConcurrentQueue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commtest {

using LibCommClient::Bytes;

// A guard against hangs, never a performance expectation.
inline constexpr std::chrono::milliseconds kPatience{5000};

// Polls pred every millisecond until it holds or kPatience has passed.
bool WaitUntil(const std::function<bool()>& pred);

Bytes ToBytes(std::string_view text);
std::string ToText(const Bytes& bytes);
Bytes AckBytes();  // the server's answer to a hello
Bytes FrameHeader(std::int32_t n);  // a TCP frame's length prefix, little-endian

// Collects the library's console lines while alive.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    std::vector<std::string> Lines() const;
    int Count(std::string_view line) const;  // lines equal to line
    int CountContaining(std::string_view part) const;
    bool WaitFor(std::string_view line) const;
    void Clear();

private:
    mutable std::mutex lock;
    std::vector<std::string> lines;
};

// Values that a callback on another thread hands to the test thread.
template <typename T>
class Inbox {
public:
    void Push(T value) { items.Enqueue(std::move(value)); }
    // Waits up to kPatience for the oldest value.
    std::optional<T> Pop() {
        T value{};
        if (!WaitUntil([&] { return items.TryDequeue(value); }))
            return std::nullopt;
        return value;
    }
    std::size_t Size() const { return items.Count(); }

private:
    platform::ConcurrentQueue<T> items;
};

// A TCP listener that accepts one client.
class TcpPeer {
public:
    TcpPeer();
    ~TcpPeer();
    std::int32_t Port() const { return port; }
    bool Accept();
    void SendRaw(const Bytes& bytes);
    void SendRaw(std::string_view bytes) { SendRaw(ToBytes(bytes)); }
    void SendFrame(std::string_view body);
    static Bytes Frame(std::string_view body);
    // Blocks up to kPatience; nullopt when the client closed or nothing came.
    std::optional<Bytes> ReadExact(std::size_t size);
    std::optional<std::string> ReadFrame();
    void CloseClient();

private:
    int listener = -1;
    int client = -1;
    std::int32_t port = 0;
};

// A UDP socket that answers whoever sent to it last.
class UdpPeer {
public:
    explicit UdpPeer(std::int32_t port = 0);
    ~UdpPeer();
    std::int32_t Port() const { return port; }
    std::optional<Bytes> Receive();  // blocks up to kPatience
    bool HasPending() const;         // a datagram is waiting, without blocking
    void Reply(const Bytes& datagram);
    void Reply(std::string_view datagram) { Reply(ToBytes(datagram)); }
    // Connects to the last sender, so that an ICMP answer from it shows as an error here.
    void ConnectToSender();
    int ReceiveError();  // errno of a receive on a connected socket, 0 if a datagram came

private:
    int fd = -1;
    std::int32_t port = 0;
    sockaddr_in sender{};
};

// A UDP port on loopback on which nothing listens.
std::int32_t ClosedUdpPort();

}  // namespace commtest
