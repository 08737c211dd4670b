#pragma once

#include <chrono>
#include <thread>

namespace platform::testing {

// Calls `done` until it holds, sleeping `pause` between calls, for waits on real threads and
// sockets. Gives up once the sleeps add up to `bound`: only the sleeps count, so a slow machine
// waits longer, never shorter. The bound only turns a hang into a failure.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::nanoseconds bound, std::chrono::nanoseconds pause) {
    for (std::chrono::nanoseconds slept{0};; slept += pause) {
        if (done()) return true;
        if (slept >= bound) return false;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace platform::testing
