#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace audio_test {

inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(CADRO_AUDIO_FIXTURES) / name;
}

// Waits for real audio threads: polls `done` with short sleeps. The bound only ends a test that
// would otherwise hang; no test asserts on how long anything took.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace audio_test
