#pragma once

// Debian's chromium, headless, driven over the DevTools protocol on a pipe (fds 3 and 4, one JSON
// message per NUL): open a page, type into its fields as a user would, press Enter, read the
// page that comes back. For tests of pages that work without script.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"

extern char** environ;

namespace cadro::server::testing {

class HeadlessChromium {
 public:
  static constexpr const char* Binary = "/usr/bin/chromium";
  static bool Available() { return ::access(Binary, X_OK) == 0; }

  // Accepts the self-signed test certificate (--ignore-certificate-errors) on loopback only.
  HeadlessChromium() {
    int commands[2];
    int answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
    // Far from 3 and 4, so the dup2 below always makes a fresh, inheritable descriptor.
    to_browser = High(commands[1]);
    from_browser = High(answers[0]);
    const int child_in = High(commands[0]);
    const int child_out = High(answers[1]);
    std::vector<std::string> args = {Binary,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--ignore-certificate-errors",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile.Path().string()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // root cannot use chromium's sandbox
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in, 3);
    posix_spawn_file_actions_adddup2(&actions, child_out, 4);
    const std::string log = (profile.Path() / "chromium.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    started = posix_spawn(&pid, Binary, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_in);
    ::close(child_out);
  }

  ~HeadlessChromium() {
    if (started) {
      Send("Browser.close", nlohmann::json::object(), false);
      // Up to 5 s for the browser to end; its pid descriptor turns readable when it does.
      if (const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); exited >= 0) {
        pollfd wait{exited, POLLIN, 0};
        while (::poll(&wait, 1, 5000) < 0 && errno == EINTR) {
        }
        ::close(exited);
      }
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (to_browser >= 0) ::close(to_browser);
    if (from_browser >= 0) ::close(from_browser);
  }

  bool Started() const { return started; }
  std::string Log() const { return platform::testing::ReadFile(profile.Path() / "chromium.log"); }

  // Opens a tab and loads `url` in it; false when the browser did not.
  bool Open(const std::string& url) {
    auto target = Send("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target) return false;
    auto attached = Send("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
    if (!attached) return false;
    session = (*attached)["sessionId"].get<std::string>();
    if (!Send("Page.enable", nlohmann::json::object())) return false;
    loads = 0;
    if (!Send("Page.navigate", {{"url", url}})) return false;
    return WaitForLoads(1);
  }

  // Focuses the element with this id and types `text` into it.
  bool Type(const std::string& id, const std::string& text) {
    auto node = Node(id);
    if (!node || !Send("DOM.focus", {{"nodeId", *node}})) return false;
    return Send("Input.insertText", {{"text", text}}).has_value();
  }

  // Presses Enter in the focused field, which submits its form, and waits for the next page.
  bool PressEnterAndWait() {
    const int before = loads;
    for (const char* type : {"keyDown", "keyUp"}) {
      nlohmann::json key = {{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
      if (std::string(type) == "keyDown") key["text"] = "\r";
      if (!Send("Input.dispatchKeyEvent", key)) return false;
    }
    return WaitForLoads(before + 1);
  }

  // The current page's HTML, read through the DOM (no script runs in the page).
  std::string Html() {
    auto document = Send("DOM.getDocument", {{"depth", 0}});
    if (!document) return {};
    auto html = Send("DOM.getOuterHTML", {{"nodeId", (*document)["root"]["nodeId"]}});
    return html ? (*html)["outerHTML"].get<std::string>() : std::string();
  }

 private:
  static int High(int fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
  }

  std::optional<int> Node(const std::string& id) {
    auto document = Send("DOM.getDocument", {{"depth", 0}});
    if (!document) return std::nullopt;
    auto found = Send("DOM.querySelector", {{"nodeId", (*document)["root"]["nodeId"]}, {"selector", "#" + id}});
    if (!found || (*found)["nodeId"].get<int>() == 0) return std::nullopt;
    return (*found)["nodeId"].get<int>();
  }

  bool WaitForLoads(int count) {
    const auto until = std::chrono::steady_clock::now() + Guard;
    while (loads < count) {
      if (!ReadMessage(until)) return false;
    }
    return true;
  }

  // One command and its result; nullopt on an error answer or no answer within the guard.
  std::optional<nlohmann::json> Send(const std::string& method, nlohmann::json params, bool in_session = true) {
    nlohmann::json message = {{"id", ++last_id}, {"method", method}, {"params", std::move(params)}};
    if (in_session && !session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = ::write(to_browser, text.data() + sent, text.size() - sent);
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    const int wanted = last_id;
    const auto until = std::chrono::steady_clock::now() + Guard;
    for (;;) {
      auto answer = ReadMessage(until);
      if (!answer) return std::nullopt;
      if (answer->value("id", 0) != wanted) continue;
      if (answer->contains("error")) {
        errors += answer->dump() + "\n";
        return std::nullopt;
      }
      return (*answer)["result"];
    }
  }

  // The next message; counts page loads as they pass.
  std::optional<nlohmann::json> ReadMessage(std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto end = buffer.find('\0');
      if (end != std::string::npos) {
        auto message = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        if (message.value("method", "") == "Page.loadEventFired") ++loads;
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_browser, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_browser, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  static constexpr auto Guard = std::chrono::seconds(30);  // only reached when something hangs

  platform::testing::TempFolder profile;  // a fresh --user-data-dir
  pid_t pid = -1;
  bool started = false;
  int to_browser = -1;
  int from_browser = -1;
  std::string buffer;
  std::string session;
  int last_id = 0;
  int loads = 0;

 public:
  std::string errors;  // error answers, for failure messages
};

}  // namespace cadro::server::testing
