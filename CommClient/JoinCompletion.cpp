/*
 * Settles the state shared with a JoinTask once, waking blocked waiters and dispatching queued
 * continuations.
 */
#include "CommClient/JoinCompletion.h"

#include <vector>

namespace LibCommClient {

JoinCompletion::JoinCompletion() : task(std::make_shared<JoinTask::State>()) {}

// Identity is the shared state, so copies match while two completions with equal results do not.
bool JoinCompletion::SameAs(const JoinCompletion& other) const {
    return task.state == other.task.state;
}

bool JoinCompletion::Complete(bool ok) const {
    std::vector<JoinTask::State::Continuation> continuations;
    {
        std::lock_guard lock(task.state->lock);
        if (task.state->result)
            return false;
        task.state->result = ok;
        // Taken under the lock but dispatched after it, because an executor that calls back into
        // the task would otherwise deadlock.
        continuations.swap(task.state->continuations);
    }
    task.state->done_cv.notify_all();
    for (auto& c : continuations)
        JoinTask::Dispatch(c.executor, std::move(c.fn), ok);
    return true;
}

}  // namespace LibCommClient
