#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace LibCommClient {

// Runs a continuation somewhere else: the caller's queue, thread pool or event loop.
using Executor = std::function<void(std::function<void()>)>;

// The awaitable result of a join: true when the server confirmed the group, false when the join
// failed, was superseded or the session closed. It completes on the TCP receive thread or on the
// thread that supersedes or closes; continuations never run there but go through the executor
// that the waiter gives:
//     bool ok = co_await session.JoinGroup("g").Via(post_to_main);
//     session.JoinGroup("g").Then(post_to_main, [](bool ok) { ... });
// Copies share one result. Wait blocks, for code without an event loop (tests, tools).
class JoinTask {
    struct State;

public:
    class Awaiter {
    public:
        bool await_ready() const;
        bool await_suspend(std::coroutine_handle<> waiting);
        bool await_resume() const;

    private:
        friend class JoinTask;
        Awaiter(std::shared_ptr<State> state, Executor executor)
            : state(std::move(state)), executor(std::move(executor)) {}
        std::shared_ptr<State> state;
        Executor executor;
    };

    bool IsDone() const;
    std::optional<bool> Result() const;  // nullopt while pending
    bool Wait() const;
    std::optional<bool> WaitFor(std::chrono::milliseconds timeout) const;

    // fn(result) is handed to executor once the result is known, also when it is known already.
    void Then(Executor executor, std::function<void(bool)> fn) const;
    // co_await task.Via(executor): resumes through executor, or at once if already complete.
    Awaiter Via(Executor executor) const { return Awaiter(state, std::move(executor)); }

private:
    friend class JoinCompletion;
    explicit JoinTask(std::shared_ptr<State> state) : state(std::move(state)) {}
    static void Dispatch(const Executor& executor, std::function<void(bool)> fn, bool result);
    std::shared_ptr<State> state;
};

struct JoinTask::State {
    struct Continuation {
        Executor executor;
        std::function<void(bool)> fn;
    };
    // Waiters on any thread register and read; the completing thread writes. All under lock.
    mutable std::mutex lock;
    std::condition_variable done_cv;
    std::optional<bool> result;
    std::vector<Continuation> continuations;  // emptied by the completion
};

}  // namespace LibCommClient
