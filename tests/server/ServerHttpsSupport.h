#pragma once

// An in-process HTTPS server on a free loopback port over a temporary data folder, and clients
// that verify its certificate the way the app does (the server's own cert as the only CA, host
// names checked). Waits have a generous guard that only turns a hang into a failure.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "server/HttpsServer.h"

namespace cadro::server::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto HttpsGuard = 20s;  // only ever reached when the server is broken

using TempDir = ::platform::testing::TempFolder;

using ::platform::testing::ReadFile;
using ::platform::testing::WriteFile;

// Bytes that differ at every offset within a period much longer than any range we ask for, so
// a slice from the wrong offset never compares equal.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// The token of a sign-up page's form; empty when the page has none.
inline std::string FormTokenOf(const std::string& html) {
  const std::string mark = "name=\"form_token\" value=\"";
  auto at = html.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  return html.substr(at, html.find('"', at) - at);
}

// Posts the sign-up form as a browser would: fetched first, sent with its token.
inline httplib::Result PostSignUp(httplib::SSLClient& client, const std::string& fields) {
  auto page = client.Get("/trails/user_register.html");
  const std::string token = page ? FormTokenOf(page->body) : std::string();
  return client.Post("/trails/user_register.html", fields + "&form_token=" + token,
                     "application/x-www-form-urlencoded");
}

class LogLines {
 public:
  LogSink Sink() {
    return [this](std::string_view line) {
      {
        std::scoped_lock lock(mutex);
        lines.emplace_back(line);
      }
      changed.notify_all();
    };
  }
  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, HttpsGuard, [&] {
      for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::string All() {
    std::scoped_lock lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

struct ServerOptions {
  bool test_faults = true;
  std::string bind = "127.0.0.1";
  std::function<void(HttpsConfig&)> tune = nullptr;  // changes to the test configuration
};

class RunningServer {
 public:
  explicit RunningServer(const fs::path& data, ServerOptions options = {}) : server(Config(data, options)) {
    ok = server.Open();
    if (!ok) return;
    port = server.Port();
    cert = server.CertificatePath();
    runner = std::thread([this] { server.Run(); });
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  void Stop() {
    server.Stop();
    if (runner.joinable()) runner.join();
  }

  std::unique_ptr<httplib::SSLClient> Client(const std::string& host = "localhost",
                                             const fs::path& ca = {}) const {
    auto c = std::make_unique<httplib::SSLClient>(host, port);
    c->set_ca_cert_path((ca.empty() ? cert : ca).c_str());
    c->enable_server_certificate_verification(true);
    c->set_url_encode(false);  // the tests send exactly the paths they mean
    c->set_connection_timeout(HttpsGuard);
    c->set_read_timeout(HttpsGuard);
    c->set_write_timeout(HttpsGuard);
    return c;
  }

  // Sets the fault rule; the status of the admin request.
  int Faults(const std::string& json) const {
    auto res = Client()->Post("/_test/faults", json, "application/json");
    return res ? res->status : -1;
  }

  LogLines log;
  bool ok = false;
  uint16_t port = 0;
  fs::path cert;

 private:
  HttpsConfig Config(const fs::path& data, const ServerOptions& o) {
    HttpsConfig c;
    c.bind_address = o.bind;
    c.port = 0;
    c.data_dir = data;
    c.test_faults = o.test_faults;
    c.threads = 8;
    c.log = log.Sink();
    if (o.tune) o.tune(c);
    return c;
  }

  HttpsServer server;
  std::thread runner;
};

// A test that fills a fresh data folder in SetUp(), then calls StartServer() for a running
// server (test faults on) and a client of it.
class HttpsServerTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = {}) {
    server = std::make_unique<RunningServer>(dir.Path(), std::move(options));
    ASSERT_TRUE(server->ok) << server->log.All();
    client = server->Client();
  }

  TempDir dir;
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<httplib::SSLClient> client;
};

}  // namespace cadro::server::testing
