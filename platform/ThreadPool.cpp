/*
 * Workers share one deque under one mutex: Post appends and wakes one of them, and Work takes
 * tasks from the front until `stopping` is set.
 */
#include "platform/ThreadPool.h"

#include "platform/Log.h"

namespace platform {

ThreadPool::ThreadPool(std::size_t threads) {
    // With no workers, posted tasks would never run.
    if (threads == 0) threads = 1;
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard guard(lock);
        stopping = true;
        tasks.clear();
    }
    // Every waiting worker must wake to see `stopping`, or the joins below would hang.
    wake.notify_all();
    for (auto& worker : workers) worker.join();
}

void ThreadPool::Post(std::function<void()> task) {
    {
        std::lock_guard guard(lock);
        if (stopping) return;
        tasks.push_back(std::move(task));
    }
    wake.notify_one();
}

void ThreadPool::Work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock);
            wake.wait(guard, [this] { return stopping || !tasks.empty(); });
            if (stopping) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // The lock is released by now, so a task may itself call Post.
        try {
            task();
        } catch (...) {
            LogCurrentException("thread pool task");
        }
    }
}

}  // namespace platform
