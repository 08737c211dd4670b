/*
 * Checks what JoinCompletion promises to holders of its JoinTask, whether they co_await it, chain
 * with Then or block in Wait. The fixture's executor only queues continuations, so a test decides
 * when and on which thread they run and can look at the moment between completion and delivery.
 */
#include "CommClient/JoinCompletion.h"

#include "commclient/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <thread>

using LibCommClient::JoinCompletion;
using LibCommClient::JoinTask;
using namespace commtest;

namespace {

// The least a test needs to co_await: starts at once, nobody waits for it.
struct Detached {
    struct promise_type {
        Detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        // Not suspending at the end lets the coroutine frame free itself; no handle is kept that
        // could destroy it.
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

struct Seen {
    std::optional<bool> result;
    std::thread::id thread;
};

// The coroutine can outlive this call, so task and executor are taken by value, while `seen` must
// live until it has resumed.
Detached AwaitJoin(JoinTask task, LibCommClient::Executor executor, Seen& seen) {
    const bool ok = co_await task.Via(std::move(executor));
    seen.thread = std::this_thread::get_id();
    seen.result = ok;
}

}  // namespace

class CommJoinTask : public ::testing::Test {
protected:
    LibCommClient::Executor Post() {
        return [this](std::function<void()> fn) { queue.Push(std::move(fn)); };
    }
    Inbox<std::function<void()>> queue;
    JoinCompletion completion;
};

TEST_F(CommJoinTask, ResumesThroughTheExecutorNotOnTheCompletingThread) {
    Seen seen;
    AwaitJoin(completion.Task(), Post(), seen);
    EXPECT_FALSE(seen.result);
    std::thread completer([&] { completion.Complete(true); });
    completer.join();
    // An empty optional, not a false result. After the join, a resumption on the completer's
    // thread would already show here.
    EXPECT_FALSE(seen.result);  // the completer only queued it
    auto resume = queue.Pop();
    ASSERT_TRUE(resume);
    (*resume)();
    EXPECT_EQ(seen.result, true);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

TEST_F(CommJoinTask, AwaitingADoneTaskGoesOnAtOnce) {
    completion.Complete(false);
    Seen seen;
    AwaitJoin(completion.Task(), Post(), seen);
    EXPECT_EQ(seen.result, false);
    EXPECT_EQ(queue.Size(), 0u);
}

TEST_F(CommJoinTask, ThenAlwaysGoesThroughTheExecutor) {
    std::vector<bool> results;
    completion.Task().Then(Post(), [&](bool ok) { results.push_back(ok); });
    EXPECT_TRUE(completion.Complete(true));
    // Unlike co_await, which goes straight on when the task is done, Then queues its callback even
    // now.
    completion.Task().Then(Post(), [&](bool ok) { results.push_back(ok); });  // already done
    EXPECT_TRUE(results.empty());
    for (int i = 0; i < 2; ++i)
        (*queue.Pop())();
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
}

TEST_F(CommJoinTask, FirstCompletionWins) {
    EXPECT_TRUE(completion.Complete(false));
    EXPECT_FALSE(completion.Complete(true));
    EXPECT_EQ(completion.Task().Result(), false);
    EXPECT_FALSE(completion.Task().Wait());
}

TEST_F(CommJoinTask, WaitBlocksUntilAnotherThreadCompletes) {
    const JoinTask task = completion.Task();
    // Running out of time gives nullopt, which keeps it apart from a join that failed with false.
    EXPECT_EQ(task.WaitFor(std::chrono::milliseconds(1)), std::nullopt);
    std::thread completer([&] { completion.Complete(true); });
    EXPECT_TRUE(task.Wait());
    completer.join();
}
