#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/web/WebClient.h"

namespace platform {
inline void PrintTo(WebResult result, std::ostream* out) { *out << ResultName(result); }
}  // namespace platform

namespace webtest {

// Polls `client` until `done()` holds or about 30 s have passed; the caller asserts the result.
// The short sleeps only give the real network time: no outcome depends on how long it takes.
template <typename Done>
bool PollUntil(platform::WebClient& client, Done done) {
    for (int i = 0; i < 15000; ++i) {
        client.Poll();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

inline bool AwaitRequest(platform::WebClient& client, const platform::WebRequest& request) {
    return PollUntil(client, [&] { return request.IsDone(); });
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return std::move(all).str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace webtest
