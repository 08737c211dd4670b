#pragma once

#include <string>
#include <string_view>

#include "platform/ConcurrentQueue.h"

namespace cadro {

// The app's log. Any thread adds a line (stamped with the local time of the call, its controls
// escaped as platform::EscapeForLog does); the main thread writes the queued lines to the platform
// log once per frame, prefixed "cadro: ".
class AppLog {
public:
    static void Add(std::string_view msg);
    static void Pump();

    // "HH:mm:ss " for the given clock time.
    static std::string FormatStamp(int hours, int minutes, int seconds);

    // The queue of lines not yet written out. Made on first use, never replaced.
    static platform::ConcurrentQueue<std::string>& pending();
};

}  // namespace cadro
