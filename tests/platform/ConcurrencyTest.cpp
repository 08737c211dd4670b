/*
 * Runs the queue and the thread pool on real threads and checks results that hold under any
 * interleaving. In the first test several writers feed one reader; in the second a counter and a
 * condition variable tell the test thread when the posted tasks have run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ConcurrentQueue.h"
#include "platform/ThreadPool.h"
#include "platform/testing/SteppedHost.h"

namespace {

TEST(PlatformConcurrentQueue, ManyProducersKeepTheirOwnOrder) {
    platform::ConcurrentQueue<std::pair<int, int>> queue;
    constexpr int Producers = 4;
    constexpr int Items = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < Producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < Items; ++i) queue.Enqueue({p, i});
        });
    }
    // A missing key starts at 0, so order is checked per producer: {0,0}, {1,0}, {0,1} passes, but
    // {0,1} ahead of {0,0} fails.
    std::map<int, int> next;
    int taken = 0;
    std::vector<std::pair<int, int>> batch;
    while (taken < Producers * Items) {
        batch.clear();
        queue.DequeueAll(batch);
        std::pair<int, int> one;
        if (queue.TryDequeue(one)) batch.push_back(one);
        for (auto [producer, index] : batch) {
            ASSERT_EQ(index, next[producer]) << "producer " << producer;
            ++next[producer];
            ++taken;
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(PlatformThreadPool, RunsTasksAndSurvivesOneThatThrows) {
    platform::testing::SteppedHost stepped;  // installs the capturing log
    std::atomic<int> done{0};
    std::mutex lock;
    std::condition_variable finished;
    {
        platform::ThreadPool pool(2);
        pool.Post([] { throw std::runtime_error("task broke"); });
        for (int i = 0; i < 100; ++i) {
            pool.Post([&] {
                if (++done == 100) {
                    // Without the lock, the notification could fall between the waiter's check of
                    // done and its sleep, and be lost.
                    std::lock_guard guard(lock);
                    finished.notify_all();
                }
            });
        }
        // Declared after the pool, so the mutex is released before the pool is destroyed.
        std::unique_lock guard(lock);
        finished.wait(guard, [&] { return done == 100; });
    }
    EXPECT_EQ(done, 100);
    EXPECT_TRUE(stepped.Log().HasError("task broke"));
}

}  // namespace
