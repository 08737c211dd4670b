#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace platform {

using CallId = std::uint64_t;

// Calls to run on the main thread once the app clock reaches their time. Main thread only.
class DelayedCalls {
public:
    CallId Add(double due, std::function<void()> call, const void* owner);
    bool Cancel(CallId id);
    void CancelAll(const void* owner);

    // Runs, in time order, the calls due at `now` that were added before this call started;
    // calls added meanwhile wait for the next frame even when already due.
    void RunDue(double now);

private:
    struct Call {
        std::function<void()> run;
        const void* owner;
    };
    using Key = std::pair<double, CallId>;

    CallId lastId = 0;
    std::map<Key, Call> queue;
    std::unordered_map<CallId, double> dueOf;
};

}  // namespace platform
