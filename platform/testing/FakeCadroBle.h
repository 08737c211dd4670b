#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/android/CadroBle.h"

namespace platform::testing {

// A scripted Bluetooth plug-in: the test queues event lines and sets the answers; every call is
// recorded in order ("init", "startScan", "connect <id>", ...). Main thread only, like the app's
// calls, so it needs no lock.
class FakeCadroBle final : public android::CadroBle {
public:
    std::string init() override {
        calls.emplace_back("init");
        return initState;
    }
    std::optional<std::string> state() override {
        calls.emplace_back("state");
        return stateAnswer;
    }
    bool startScan() override {
        calls.emplace_back("startScan");
        scanRunning = scanStarts;
        return scanStarts;
    }
    void stopScan() override {
        calls.emplace_back("stopScan");
        scanRunning = false;
    }
    void connect(const std::string& id) override { calls.push_back("connect " + id); }
    void disconnect(const std::string& id) override { calls.push_back("disconnect " + id); }
    void disconnectAll() override { calls.emplace_back("disconnectAll"); }
    std::optional<std::string> poll() override { return android::TakeEvents(queued); }

    // Queues one event line; the fields are joined with tabs.
    void Queue(std::initializer_list<std::string_view> fields) { android::AppendEvent(queued, fields); }
    // Queues text exactly as given, for malformed input.
    void QueueRaw(std::string_view text) { queued += text; }

    std::size_t Count(std::string_view call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    void ClearCalls() { calls.clear(); }

    std::string initState = "on";
    std::optional<std::string> stateAnswer = std::string("on");
    bool scanStarts = true;
    bool scanRunning = false;
    std::vector<std::string> calls;

private:
    std::string queued;
};

}  // namespace platform::testing
