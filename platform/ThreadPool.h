#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// A fixed set of worker threads running posted tasks in posting order. Destruction waits for the
// task each worker is running, drops the tasks not started yet and joins the workers.
// An exception escaping a task is written to the platform log; the worker goes on.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads = 2);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Any thread may post.
    void Post(std::function<void()> task);

private:
    void Work();

    std::mutex lock;  // guards `tasks` and `stopping`
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> workers;  // written only by the constructor and destructor
};

}  // namespace platform
