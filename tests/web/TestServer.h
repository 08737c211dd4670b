#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace webtest {

// A self-signed certificate for "localhost" and 127.0.0.1, kept as PEM files.
struct Certificate {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
};
Certificate MakeCertificate(const std::filesystem::path& folder, const std::string& name);

// The bytes /file serves: a pattern that shows any misplaced or repeated range.
std::string FileBytes();

// A loopback HTTP(S) server for the client tests, serving on its own threads:
//   GET /hello            "hello world", header X-Test
//   GET, HEAD /file       FileBytes(), Range answered 206 (416 past the end)
//   GET /redirect         302 to /hello
//   GET /to-file          302 to a local file URL, which a client must refuse
//   GET /error-body       500 with a JSON body
//   GET /cut              announces 100000 bytes, sends 40000, then drops the connection
//   GET /slow             streams without end until the client goes (then `slowEnded`)
//   POST, PUT, DELETE /echo  the body back, X-Method and X-Content-Type set from the request
class TestServer {
public:
    TestServer();  // plain HTTP
    explicit TestServer(const Certificate& certificate);  // HTTPS
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return port; }
    std::string Url(const std::string& path) const;

    std::atomic<bool> slowEnded{false};
    std::atomic<int> slowStarted{0};

    // The chunks /slow has handed to the network so far, and a wait (bounded) until there are
    // `count`.
    long SlowChunks() const;
    bool AwaitSlowChunks(long count) const;

private:
    void Serve();

    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int port = 0;
    std::thread thread;
    mutable std::mutex slowLock;
    mutable std::condition_variable slowWrote;
    long slowChunks = 0;
};

}  // namespace webtest
