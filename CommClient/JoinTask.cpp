/*
 * Waits for, or continues from, a result held in one mutex-guarded state that copies of a task
 * share. Blocking callers sleep on done_cv, while Then and the awaiter queue a continuation or
 * proceed directly if the result is known. That choice is made under the lock the completing side
 * also takes, so no continuation is queued after the list was emptied.
 */
#include "CommClient/JoinTask.h"

#include "CommClient/Console.h"

#include <exception>
#include <string>

namespace LibCommClient {

void JoinTask::Dispatch(const Executor& executor, std::function<void(bool)> fn, bool result) {
    // A std::exception from one executor is logged here, so the loop in JoinCompletion::Complete
    // still reaches the remaining continuations.
    try {
        executor([fn = std::move(fn), result] { fn(result); });
    } catch (const std::exception& e) {
        Console::WriteLine(std::string("A join continuation could not be dispatched: ") + e.what());
    }
}

bool JoinTask::IsDone() const {
    return Result().has_value();
}

std::optional<bool> JoinTask::Result() const {
    std::lock_guard lock(state->lock);
    return state->result;
}

bool JoinTask::Wait() const {
    std::unique_lock lock(state->lock);
    // The predicate covers spurious wake-ups and a result set before the wait began.
    state->done_cv.wait(lock, [this] { return state->result.has_value(); });
    return *state->result;
}

std::optional<bool> JoinTask::WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->lock);
    // After a timeout the result is still empty, which callers can tell apart from a join that
    // ended in false.
    state->done_cv.wait_for(lock, timeout, [this] { return state->result.has_value(); });
    return state->result;
}

void JoinTask::Then(Executor executor, std::function<void(bool)> fn) const {
    std::optional<bool> known;
    {
        std::lock_guard lock(state->lock);
        if (!state->result) {
            state->continuations.push_back({std::move(executor), std::move(fn)});
            return;
        }
        known = state->result;
    }
    Dispatch(executor, std::move(fn), *known);
}

bool JoinTask::Awaiter::await_ready() const {
    std::lock_guard lock(state->lock);
    return state->result.has_value();
}

bool JoinTask::Awaiter::await_suspend(std::coroutine_handle<> waiting) {
    std::lock_guard lock(state->lock);
    // The result may have arrived after await_ready released the lock; queueing now would leave
    // the coroutine suspended for good.
    if (state->result)
        return false;  // completed meanwhile: go on on this thread, which is not the completer's
    state->continuations.push_back({std::move(executor), [waiting](bool) { waiting.resume(); }});
    return true;
}

bool JoinTask::Awaiter::await_resume() const {
    std::lock_guard lock(state->lock);
    // Reached only once a result is set, whether or not the coroutine was suspended, so the
    // optional holds a value.
    return *state->result;
}

}  // namespace LibCommClient
