#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <utility>

namespace platform {

class RoutineScheduler;
using RoutineId = std::uint64_t;

// Something a routine can wait for with `co_await UntilDone(x)`: a web request, a decode.
// IsDone is polled on the main thread once per frame.
class Pending {
public:
    virtual ~Pending() = default;
    virtual bool IsDone() const = 0;
};

// Which running routine a coroutine frame belongs to; shared by a routine and the routines it
// awaits, so their waits are scheduled (and stopped) as one.
struct RoutineContext {
    RoutineScheduler* scheduler = nullptr;
    RoutineId id = 0;
};

// A frame routine: a coroutine run on the main thread by the host. It starts when handed to
// StartRoutine (running at once up to its first wait) and can wait with
//   co_await NextFrame();           the next frame
//   co_await WaitRealtime(seconds); a delay on the app clock
//   co_await UntilDone(pending);    a Pending that reports done
//   co_await OtherRoutine(...);     another routine, to its end (its exception is rethrown here)
// Destroying the Routine (stopping it, or destroying its component) destroys the coroutine frame,
// so RAII members and locals release what they hold. Write routines as member functions that take
// their parameters by value: a reference parameter may dangle by the time the routine resumes.
class [[nodiscard]] Routine {
public:
    struct promise_type {
        RoutineContext* context = nullptr;
        std::coroutine_handle<> continuation;  // the routine awaiting this one, if any
        std::exception_ptr error;

        Routine get_return_object() noexcept {
            return Routine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
                auto next = self.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Routine() noexcept = default;  // an empty routine, already done
    Routine(Routine&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    Routine& operator=(Routine&& other) noexcept {
        if (this != &other) {
            if (handle) handle.destroy();
            handle = std::exchange(other.handle, {});
        }
        return *this;
    }
    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;
    ~Routine() {
        if (handle) handle.destroy();
    }

    bool Done() const noexcept { return !handle || handle.done(); }

    auto operator co_await() && noexcept {
        struct Awaiter {
            Handle child;
            bool await_ready() noexcept { return !child || child.done(); }
            std::coroutine_handle<> await_suspend(Handle parent) noexcept {
                child.promise().context = parent.promise().context;
                child.promise().continuation = parent;
                return child;
            }
            void await_resume() {
                if (child && child.promise().error) std::rethrow_exception(child.promise().error);
            }
        };
        return Awaiter{handle};
    }

private:
    friend class RoutineScheduler;
    explicit Routine(Handle h) noexcept : handle(h) {}
    Handle handle{};
};

struct NextFrame {
    bool await_ready() const noexcept { return false; }
    void await_suspend(Routine::Handle h) const;
    void await_resume() const noexcept {}
};

struct WaitRealtime {
    explicit WaitRealtime(double seconds) : seconds(seconds) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(Routine::Handle h) const;
    void await_resume() const noexcept {}
    double seconds;
};

struct UntilDone {
    explicit UntilDone(const Pending& pending) : pending(pending) {}
    bool await_ready() const { return pending.IsDone(); }
    void await_suspend(Routine::Handle h) const;
    void await_resume() const noexcept {}
    const Pending& pending;
};

}  // namespace platform
