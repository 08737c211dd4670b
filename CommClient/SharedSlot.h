#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace LibCommClient {

// A shared_ptr that several threads read and replace. A short lock instead of
// std::atomic<std::shared_ptr>: this standard library's version of that hides its lock from the
// thread sanitizer. The replaced value is released outside the lock.
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard guard(lock);
        return value;
    }
    void store(std::shared_ptr<T> next) { exchange(std::move(next)); }
    std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
        std::lock_guard guard(lock);
        return std::exchange(value, std::move(next));
    }

private:
    mutable std::mutex lock;  // guards `value` for one copy or swap
    std::shared_ptr<T> value;
};

}  // namespace LibCommClient
