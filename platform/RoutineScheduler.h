#pragma once

#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Routine.h"

namespace platform {

// Runs the host's frame routines. Main thread only.
class RoutineScheduler {
public:
    explicit RoutineScheduler(const Clock& clock);
    ~RoutineScheduler();
    RoutineScheduler(const RoutineScheduler&) = delete;
    RoutineScheduler& operator=(const RoutineScheduler&) = delete;

    // Runs `routine` at once up to its first wait. `owner` groups routines for StopAll.
    RoutineId Start(Routine routine, const void* owner);
    // Destroys the routine's frame; a routine stopping itself ends at its next wait.
    void Stop(RoutineId id);
    void StopAll(const void* owner);
    bool IsRunning(RoutineId id) const;
    std::size_t Count() const { return entries.size(); }

    // One frame's resumptions: routines waiting for this frame, for a time now past, or for a
    // Pending now done. Waits registered while this runs are served at the next frame.
    void RunDue();

private:
    friend struct NextFrame;
    friend struct WaitRealtime;
    friend struct UntilDone;

    enum class Wait { None, Frame, Time, Pending };
    struct Entry {
        RoutineContext context;
        const void* owner = nullptr;
        Routine root;
        std::coroutine_handle<> resumeAt;
        Wait wait = Wait::None;
        const platform::Pending* pending = nullptr;
        std::uint64_t waitSeq = 0;  // identifies the current wait; stale list entries mismatch
        bool stopRequested = false;
    };
    struct Ticket {
        RoutineId id;
        std::uint64_t waitSeq;
    };

    void WaitFrame(const RoutineContext* context, std::coroutine_handle<> at);
    void WaitTime(const RoutineContext* context, std::coroutine_handle<> at, double seconds);
    void WaitPending(const RoutineContext* context, std::coroutine_handle<> at, const Pending& pending);
    Ticket Register(const RoutineContext* context, std::coroutine_handle<> at, Wait wait);
    bool IsCurrent(const Ticket& ticket) const;
    void Resume(RoutineId id);
    void Finish(RoutineId id);

    const Clock& clock;
    RoutineId lastId = 0;
    std::unordered_map<RoutineId, std::unique_ptr<Entry>> entries;
    std::vector<RoutineId> resuming;  // routines being resumed now, innermost last
    std::vector<Ticket> frameWaiters;
    std::vector<Ticket> frameBatch;  // reused each frame
    std::multimap<double, Ticket> timeWaiters;
    std::vector<Ticket> timeBatch;
    std::vector<Ticket> pendingWaiters;
    std::vector<Ticket> pendingBatch;
};

}  // namespace platform
