#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/AppLog.h"
#include "platform/testing/SteppedHost.h"

namespace applog_test {

// Writes the app log's queued lines out, then returns every message the host's log holds, without
// the "cadro: HH:mm:ss " in front.
inline std::vector<std::string> LoggedMessages(platform::testing::SteppedHost& stepped) {
    constexpr std::size_t Prefix = std::string_view("cadro: 00:00:00 ").size();
    cadro::AppLog::Pump();
    std::vector<std::string> messages;
    for (const std::string& line : stepped.Log().Infos()) messages.push_back(line.substr(Prefix));
    return messages;
}

// Moves the app log's queued lines, not yet written out, to `into` without their "HH:mm:ss " stamp.
inline void TakePendingMessages(std::vector<std::string>& into) {
    constexpr std::size_t Stamp = std::string_view("00:00:00 ").size();
    std::vector<std::string> lines;
    cadro::AppLog::pending().DequeueAll(lines);
    for (const std::string& line : lines) into.push_back(line.substr(Stamp));
}

}  // namespace applog_test
