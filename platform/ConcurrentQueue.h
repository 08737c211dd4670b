#pragma once

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// A first-in-first-out queue for any number of producer and consumer threads. Callers take no
// lock of their own; the items of one producer keep their order.
template <typename T>
class ConcurrentQueue {
public:
    void Enqueue(T item) {
        std::lock_guard guard(lock);
        items.push_back(std::move(item));
    }

    bool TryDequeue(T& out) {
        std::lock_guard guard(lock);
        if (items.empty()) return false;
        out = std::move(items.front());
        items.pop_front();
        return true;
    }

    // Moves every queued item to the end of `out` under one lock; returns how many it moved.
    // Allocates nothing when the queue is empty, as it is on most frames.
    std::size_t DequeueAll(std::vector<T>& out) {
        std::lock_guard guard(lock);
        const std::size_t taken = items.size();
        out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        items.clear();
        return taken;
    }

    std::size_t Count() const {
        std::lock_guard guard(lock);
        return items.size();
    }

    void Clear() {
        std::lock_guard guard(lock);
        items.clear();
    }

private:
    mutable std::mutex lock;  // guards `items`; held only for one push or pop
    std::deque<T> items;
};

}  // namespace platform
