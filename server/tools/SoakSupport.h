#pragma once

// What the soak tools share: the real cadro-server started as a child with its standard output
// (the ports it got) and standard error (its log) on pipes, and its resident memory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cadro::soak {

inline long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

inline void RaiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

inline rlim_t FileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// The server child. Its log is collected on a thread of its own so that a full pipe never stalls it.
class ServerChild {
 public:
  ~ServerChild() { Stop(); }

  bool Start(const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      pid = -1;
      close(out[0]);
      close(err[0]);
      return false;
    }
    outFd = out[0];
    errFd = err[0];
    Current() = this;
    logThread = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(errFd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex);
        log.append(buf, static_cast<size_t>(n));
        grew.notify_all();
      }
      std::lock_guard lock(mutex);
      ended = true;
      grew.notify_all();
    });
    return true;
  }

  // The number on the "<name> port N" line of its standard output, waiting up to `guard` for it.
  std::optional<int> Port(const std::string& name, std::chrono::seconds guard = std::chrono::seconds(20)) {
    const std::string key = name + " port ";
    auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
      if (auto at = stdoutText.find(key); at != std::string::npos &&
                                          stdoutText.find('\n', at) != std::string::npos)
        return std::atoi(stdoutText.c_str() + at + key.size());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{outFd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = read(outFd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      stdoutText.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits up to `guard` for `needle` in the log; the log from there on.
  std::optional<std::string> LogAfter(const std::string& needle,
                                      std::chrono::seconds guard = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + guard;
    std::unique_lock lock(mutex);
    if (!grew.wait_until(lock, until, [&] { return log.find(needle) != std::string::npos || ended; }))
      return std::nullopt;
    auto at = log.find(needle);
    if (at == std::string::npos) return std::nullopt;
    return log.substr(at + needle.size());
  }

  pid_t Pid() const { return pid; }

  // Whether it is still running (it should be, until Stop).
  bool Alive() const { return pid > 0 && kill(pid, 0) == 0 && !Exited(); }

  // Ends it with SIGTERM; its exit status, or 128 + the signal.
  int Stop() {
    if (Current() == this) Current() = nullptr;
    if (pid <= 0) return status;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (logThread.joinable()) logThread.join();
    close(outFd);
    close(errFd);
    return status;
  }

  // The child started last and not yet stopped, for a tool that gives up to end it on its way out.
  static ServerChild*& Current() {
    static ServerChild* current = nullptr;
    return current;
  }

  std::string Log() {
    std::lock_guard lock(mutex);
    return log;
  }

 private:
  bool Exited() const {
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == pid;
  }

  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  int status = -1;
  std::string stdoutText;
  std::thread logThread;
  std::mutex mutex;
  std::condition_variable grew;
  bool ended = false;
  std::string log;
};

// VmRSS samples of a process taken every `period` on a thread, until stopped.
class RssSampler {
 public:
  RssSampler(pid_t pid, std::chrono::milliseconds period) {
    thread = std::thread([this, pid, period] {
      std::unique_lock lock(mutex);
      do {
        long kib = RssKiB(pid);
        if (kib > 0) samples.push_back(kib);
      } while (!wake.wait_for(lock, period, [this] { return stopping; }));
    });
  }
  ~RssSampler() { Stop(); }

  std::vector<long> Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    return samples;
  }

 private:
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<long> samples;
  std::thread thread;
};

// A leak shows as the second half of a run reaching higher than the first; a load that merely
// costs memory raises both halves alike.
struct RssFigures {
  double first = 0, last = 0, max = 0;  // MiB
  double firstHalfMax = 0, secondHalfMax = 0;
  std::string series;  // up to 12 samples spread over the run
};

inline RssFigures Summarise(const std::vector<long>& samples) {
  RssFigures f;
  if (samples.empty()) return f;
  auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
  f.first = mib(samples.front());
  f.last = mib(samples.back());
  for (size_t i = 0; i < samples.size(); ++i) {
    f.max = std::max(f.max, mib(samples[i]));
    auto& half = 2 * i < samples.size() ? f.firstHalfMax : f.secondHalfMax;
    half = std::max(half, mib(samples[i]));
  }
  const size_t shown = std::min<size_t>(12, samples.size());
  for (size_t k = 0; k < shown; ++k) {
    size_t i = shown > 1 ? k * (samples.size() - 1) / (shown - 1) : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.1f", k ? " " : "", mib(samples[i]));
    f.series += buf;
  }
  return f;
}

// Whether the figures break the bound: more than `bound` MiB above the first sample, or the
// second half more than a quarter of it above the first half.
inline bool Grew(const RssFigures& f, double bound) {
  return f.max - f.first > bound || f.secondHalfMax - f.firstHalfMax > bound / 4;
}

// The log's lines that contain any of `needles`.
inline std::vector<std::string> LinesWith(const std::string& log, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    for (const auto& n : needles)
      if (line.find(n) != std::string::npos) {
        out.push_back(line);
        break;
      }
    at = end + 1;
  }
  return out;
}

// The cadro-server beside this tool's executable.
inline std::string DefaultServer(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  return (self.parent_path() / "cadro-server").string();
}

}  // namespace cadro::soak
