#pragma once

// Small peers on 127.0.0.1 that play the server side exactly as a test needs it.

#include "CommClient/Bytes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Polls pred every millisecond until it holds or kPatience has passed. Only for states that
// raise nothing to wait on (a connection's flags, the kernel's queues).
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
    mutable std::condition_variable added;
    std::vector<std::string> lines;
};

// Values that a callback on another thread hands to the test thread.
template <typename T>
class Inbox {
public:
    void Push(T value) {
        // Notified under the lock: the waiter may return and destroy the inbox the moment it sees
        // the value.
        std::lock_guard guard(lock);
        items.push_back(std::move(value));
        pushed.notify_all();
    }
    // Waits up to kPatience for the oldest value.
    std::optional<T> Pop() {
        std::unique_lock guard(lock);
        if (!pushed.wait_for(guard, kPatience, [this] { return !items.empty(); }))
            return std::nullopt;
        T value = std::move(items.front());
        items.pop_front();
        return value;
    }
    std::size_t Size() const {
        std::lock_guard guard(lock);
        return items.size();
    }

private:
    mutable std::mutex lock;
    std::condition_variable pushed;
    std::deque<T> items;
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
    // Waits up to kPatience until the client has read all that was sent to it, so that the next
    // send reaches a reader that waits for it.
    bool WaitClientReadAll() const;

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
