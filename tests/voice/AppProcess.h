/*
 * Starts a program with posix_spawn, lets a test poll its log file while it runs, and ends it by
 * signal or by waiting. The exit status is collected once and remembered, and later calls go by
 * that memory. A child that nobody waited for is killed and collected on destruction.
 */
#pragma once

// Runs real programs (the app, the server) as child processes with extra environment, their
// stderr into a file that the test reads.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace cadro::testing {

class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& exe, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env, std::filesystem::path logFile)
        : log(std::move(logFile)) {
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // An inherited variable is dropped when `env` names it too, so the child sees one
            // value: with HOME in `env`, the inherited "HOME=..." entry is left out.
            if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
        }
        for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
        // Must come before the pointers are taken, since inserting moves the strings they point
        // into.
        args.insert(args.begin(), exe.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // No PATH search takes place, so `exe` has to be a path. After a failed spawn pid has no
        // defined value, hence the reset to -1.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie.
            Wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    std::string Log() const {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // The exit status; waits for it.
    int Wait() {
        // A child can be collected just once, so later calls answer from the stored status.
        if (exited) return status;
        int raw = 0;
        waitpid(pid, &raw, 0);
        exitedAt = std::chrono::steady_clock::now();
        exited = true;
        // A normal exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status;
    }
    // When Wait saw it end.
    std::chrono::steady_clock::time_point ExitedAt() const { return exitedAt; }
    void Terminate() {
        // The pid check matters: kill with -1 would signal every process the user may signal.
        // After Wait the number may belong to another process.
        if (pid > 0 && !exited) kill(pid, SIGTERM);
    }

private:
    std::filesystem::path log;
    pid_t pid = -1;
    bool exited = false;
    int status = -1;
    std::chrono::steady_clock::time_point exitedAt;
};

}  // namespace cadro::testing
