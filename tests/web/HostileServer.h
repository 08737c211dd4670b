#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/TestServer.h"

namespace webtest {

// A loopback HTTPS server that answers exactly the bytes a test scripts, however wrong: lengths
// that lie, bodies without end, ranges that make no sense. Each request gets its own connection
// (the answer closes it) and its own thread; the server stops and joins them when destroyed.
//   HostileServer server(certificate);
//   server.Route("/trails/contents.json", [](const auto&) { return Answer::Ok(list); });
class HostileServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string range;  // the Range header, or empty
    };
    struct Answer {
        // Status line and headers, each ending in "\r\n"; the server adds "Connection: close" and
        // the blank line.
        std::string head{};
        std::string body{};
        // After `body`, `body` again and again until the client goes.
        bool endless = false;
        // Sends the head, then waits for Release or the end of the server before the body.
        bool held = false;

        static Answer Ok(std::string body, std::string type = "application/octet-stream");
    };
    using Handler = std::function<Answer(const Request&)>;

    explicit HostileServer(const Certificate& certificate);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    int Port() const { return port; }
    // Answers requests of `path` (any method; HEAD gets the head only) from now on. Paths without
    // a route get 404. Set routes before the client sends.
    void Route(const std::string& path, Handler handler);
    void Release();

    // Requests of `path` received so far.
    int Count(const std::string& path) const;
    // Body bytes the server managed to send, over all requests.
    std::uint64_t BytesSent() const { return bytesSent.load(); }

private:
    void Accept();
    void Serve(int fd);

    void* context = nullptr;  // SSL_CTX
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> bytesSent{0};
    std::thread acceptor;

    // Guards everything below; each connection thread takes it briefly.
    mutable std::mutex lock;
    std::condition_variable released;
    bool isReleased = false;
    std::map<std::string, Handler> routes;
    std::map<std::string, int> counts;
    std::set<int> open;  // connection sockets, shut down when the server stops
    std::vector<std::thread> connections;
};

}  // namespace webtest
