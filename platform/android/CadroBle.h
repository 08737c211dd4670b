#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform::android {

// The app's Bluetooth LE plug-in. It does the radio work on threads of its own and queues what
// happens as text events, which the app fetches once per frame with poll(). Every method is
// called on the main thread only; poll() must be safe while the plug-in's threads queue events.
//
// Events: one per line (line feed between them), fields separated by tabs:
//   state <word>                                   "on", "off", "unauthorized", "unsupported"
//   scan  <id> <rssi dBm> <letters F/C/H> <name> [<services text>]
//   conn  <id> <"connected" | any other status>
//   data  <id> <uuid16, 4 lower-case hex digits> <payload hex>
//   error <message>
// Device ids are stable across runs: the app stores pairings by id.
class CadroBle {
public:
    virtual ~CadroBle() = default;

    // Called once per run; the adapter's state word at that moment.
    virtual std::string init() = 0;
    // The current state word; nullopt when there is no answer.
    virtual std::optional<std::string> state() = 0;
    // True when a scan is running; it reports until stopScan().
    virtual bool startScan() = 0;
    virtual void stopScan() = 0;
    // Starts an attempt; its outcome comes later as a "conn" event. Once connected the plug-in
    // subscribes to the measurement notifications and forwards each as a "data" event.
    virtual void connect(const std::string& id) = 0;
    // Drops the link; a "conn" event with a status other than "connected" follows.
    virtual void disconnect(const std::string& id) = 0;
    virtual void disconnectAll() = 0;
    // Every event queued since the last poll, oldest first; nullopt or empty when none.
    virtual std::optional<std::string> poll() = 0;
};

// Appends one event line: the fields joined by tabs, then a line feed.
inline void AppendEvent(std::string& events, std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) events += '\t';
        events += field;
        first = false;
    }
    events += '\n';
}

// Hands over every queued event line, leaving `events` empty; nullopt when there were none.
inline std::optional<std::string> TakeEvents(std::string& events) {
    if (events.empty()) return std::nullopt;
    std::string out;
    out.swap(events);
    return out;
}

}  // namespace platform::android
