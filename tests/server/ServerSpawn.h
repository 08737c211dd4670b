#pragma once

// Runs the real cadro-server binary (built beside the tests) with its stderr and stdout on one
// pipe: the log and the port lines it prints once listening.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace cadro::server::testing {

struct Child {
  pid_t pid = -1;
  int err = -1;  // its stderr and stdout
};

inline std::optional<Child> Spawn(std::vector<std::string> args) {
  if (!std::filesystem::exists(CADRO_SERVER_EXE)) return std::nullopt;
  args.insert(args.begin(), CADRO_SERVER_EXE);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return std::nullopt;
  }
  c.err = p[0];
  return c;
}

inline int Wait(const Child& c) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the child's stderr until `needle` has appeared (true) or the guard or the pipe ended;
// everything read so far is appended to `log`.
inline bool ReadLogUntil(const Child& c, std::string_view needle, std::string& log,
                         std::chrono::seconds guard = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (log.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd p{c.err, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(c.err, buf, sizeof buf);
    if (n <= 0) return false;
    log.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The port of the "<name> port <P>" line the server prints once listening (name "https", "comm"
// or "udp"); reads the child's output into `log` until that line is whole; -1 when it never comes.
inline int ReadPort(const Child& c, std::string_view name, std::string& log,
                    std::chrono::seconds guard = std::chrono::seconds(20)) {
  const std::string start = std::string(name) + " port ";
  auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      if (log.compare(at, start.size(), start) == 0) return std::atoi(log.c_str() + at + start.size());
    if (std::chrono::steady_clock::now() >= until) return -1;
    pollfd p{c.err, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(c.err, buf, sizeof buf);
    if (n <= 0) return -1;
    log.append(buf, static_cast<size_t>(n));
  }
}

// The port in the first "<prefix>...:PORT<end>" of the log, or -1.
inline int PortAfter(const std::string& log, std::string_view prefix, char end) {
  size_t at = log.find(prefix);
  if (at == std::string::npos) return -1;
  size_t colon = log.find(':', at + prefix.size());
  if (colon == std::string::npos || log.find(end, colon) == std::string::npos) return -1;
  return std::atoi(log.c_str() + colon + 1);
}

}  // namespace cadro::server::testing
