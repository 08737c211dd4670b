#include "app/AppLog.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "platform/Log.h"
#include "platform/Services.h"

namespace cadro {

namespace {
// Formatting the local time is the slow part of Add; a thread reuses its stamp within a second.
struct StampCache {
    // The current time is never -1, so a thread's first call formats a stamp.
    std::time_t second = -1;
    std::string stamp;
};

const std::string& StampNow() {
    thread_local StampCache cache;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != cache.second) {
        std::tm local{};
        localtime_r(&now, &local);
        cache.stamp = AppLog::FormatStamp(local.tm_hour, local.tm_min, local.tm_sec);
        cache.second = now;
    }
    return cache.stamp;
}
}  // namespace

platform::ConcurrentQueue<std::string>& AppLog::pending() {
    static platform::ConcurrentQueue<std::string> queue;
    return queue;
}

std::string AppLog::FormatStamp(int hours, int minutes, int seconds) {
    std::string stamp = "00:00:00 ";
    const int fields[] = {hours, minutes, seconds};
    for (int i = 0; i < 3; ++i) {
        // Tens go to offsets 0, 3 and 6 with the units right after, which leaves the template's
        // colons and final space alone: 9, 5, 42 gives "09:05:42 ".
        stamp[i * 3] = static_cast<char>('0' + fields[i] / 10 % 10);
        stamp[i * 3 + 1] = static_cast<char>('0' + fields[i] % 10);
    }
    return stamp;
}

void AppLog::Add(std::string_view msg) {
    const std::string& stamp = StampNow();
    std::string line;
    line.reserve(stamp.size() + msg.size());
    line.append(stamp);
    // Lines carry names and messages from servers and other riders: none may forge a line or
    // talk to the terminal.
    platform::AppendEscapedForLog(line, msg);
    pending().Enqueue(std::move(line));
}

void AppLog::Pump() {
    thread_local std::vector<std::string> lines;  // main thread only; keeps its capacity
    lines.clear();
    pending().DequeueAll(lines);
    if (lines.empty()) return;
    platform::Log& log = platform::Services::GetLog();
    std::string out;
    for (const std::string& line : lines) {
        out.assign("cadro: ").append(line);
        log.Info(out);
    }
    lines.clear();
}

}  // namespace cadro
