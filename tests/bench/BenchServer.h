#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace bench {

// Resident memory of a process ("self" or a pid), in bytes.
inline std::int64_t ResidentBytes(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// The reference server's HTTPS part as its own process on a free loopback port over `data`,
// with `options` added to its command line; port stays 0 when it did not start.
class ServerProcess {
public:
    explicit ServerProcess(const std::filesystem::path& data, const std::string& options = "") {
        using namespace std::chrono_literals;
        log = data / "server.log";
        std::filesystem::create_directories(data);
        // exec: the shell becomes the server, so the SIGTERM below reaches it.
        const std::string command = "exec " + std::string(CADRO_SERVER_EXE) + " https --data " + data.string() +
                                    " --port 0 --bind 127.0.0.1 --quiet " + options + " >/dev/null 2>" + log.string();
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        const std::regex listening("listening on https://localhost:([0-9]+)/");
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            std::smatch match;
            const std::string all = text.str();
            if (std::regex_search(all, match, listening)) port = std::stoi(match[1]);
        }
        caFile = data / "tls" / "cert.pem";
    }
    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string Pid() const { return std::to_string(pid); }
    int port = 0;
    std::filesystem::path caFile;

private:
    pid_t pid = 0;
    std::filesystem::path log;
};

}  // namespace bench
