#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/testing/Wait.h"

namespace audio_test {

inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(CADRO_AUDIO_FIXTURES) / name;
}

// Waits for real audio threads: polls `done` with short sleeps. The bound only ends a test that
// would otherwise hang; no test asserts on how long anything took.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    return platform::testing::WaitUntil(done, bound, std::chrono::milliseconds(2));
}

}  // namespace audio_test
