/*
 * Accepts TLS connections on loopback and plays back the answer that a test's handler builds, with
 * no check that headers and body agree. One thread accepts and gives the sockets threads of their
 * own, which read a request head, look up the route, send the answer and close. A mutex guards
 * routes, counts, open sockets and the thread list, while the stop flag is atomic so that loops
 * can test it without the lock. Stopping depends on order: raise the flag, wake the blocked calls,
 * then join.
 */
#include "web/HostileServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <strings.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace webtest {

namespace {
SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }

// The search starts at the first line break, so the request line is not taken for a header. Names
// match in any case, and the size test keeps the index of the colon inside the string.
std::string HeaderValue(const std::string& head, const std::string& name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (head.size() - at > name.size() && strncasecmp(head.data() + at, name.data(), name.size()) == 0 &&
            head[at + name.size()] == ':') {
            const auto start = head.find_first_not_of(' ', at + name.size() + 1);
            const auto end = head.find("\r\n", at);
            return start < end ? head.substr(start, end - start) : std::string();
        }
    }
    return {};
}
}  // namespace

HostileServer::Answer HostileServer::Answer::Ok(std::string body, std::string type) {
    Answer answer;
    answer.head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n";
    answer.body = std::move(body);
    return answer;
}

HostileServer::HostileServer(const Certificate& certificate) {
    // A client that hangs up mid-body must fail the write, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    context = ctx;
    if (!ctx || SSL_CTX_use_certificate_file(ctx, certificate.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("hostile server: bad certificate");
    }
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("hostile server: can't listen");
    }
    // The bind asked for port 0, so the system picked a free one and getsockname wrote it back
    // into address.
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] { Accept(); });
}

HostileServer::~HostileServer() {
    // Set before the shutdown, so that when accept4 fails the acceptor sees the flag and returns
    // instead of trying again.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    std::vector<std::thread> joining;
    {
        std::lock_guard guard(lock);
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
        // Moved out so the joins run without the lock, which Serve takes once more before it ends.
        joining.swap(connections);
    }
    released.notify_all();
    for (auto& thread : joining) thread.join();
    ::close(listener);
    SSL_CTX_free(Context(context));
}

void HostileServer::Route(const std::string& path, Handler handler) {
    std::lock_guard guard(lock);
    routes[path] = std::move(handler);
}

void HostileServer::Release() {
    {
        std::lock_guard guard(lock);
        // Stays set, so answers held after this call go straight on to their body.
        isReleased = true;
    }
    released.notify_all();
}

int HostileServer::Count(const std::string& path) const {
    std::lock_guard guard(lock);
    auto it = counts.find(path);
    return it == counts.end() ? 0 : it->second;
}

void HostileServer::Accept() {
    while (!stopping) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping) return;
            continue;
        }
        std::lock_guard guard(lock);
        if (stopping) {
            ::close(fd);
            return;
        }
        open.insert(fd);
        connections.emplace_back([this, fd] { Serve(fd); });
    }
}

void HostileServer::Serve(int fd) {
    SSL* ssl = SSL_new(Context(context));
    SSL_set_fd(ssl, fd);
    auto send = [&](const std::string& bytes) {
        // An empty string counts as sent without a write, so an answer with no body is not taken
        // for a failure.
        return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    };
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        Request request;
        const auto space = head.find(' ');
        request.method = head.substr(0, space);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
        // A query string stays part of it.
        request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        request.range = HeaderValue(head, "Range");
        Handler handler;
        {
            std::lock_guard guard(lock);
            ++counts[request.path];
            // The handler is copied here and run without the lock, so it may itself call Release
            // or Count.
            if (auto it = routes.find(request.path); it != routes.end()) handler = it->second;
        }
        Answer answer = handler ? handler(request) : Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"};
        bool ok = send(answer.head + "Connection: close\r\n\r\n");
        if (ok && answer.held) {
            std::unique_lock guard(lock);
            released.wait(guard, [&] { return isReleased || stopping.load(); });
        }
        if (request.method != "HEAD") {
            do {
                ok = ok && !stopping && send(answer.body);
                if (ok) bytesSent += answer.body.size();
            } while (ok && answer.endless && !answer.body.empty());
        }
        if (ok) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Erased and closed under one lock, so the destructor can't shut down a descriptor number that
    // the system has since given to something else.
    std::lock_guard guard(lock);
    open.erase(fd);
    ::close(fd);
}

}  // namespace webtest
