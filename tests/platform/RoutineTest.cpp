/*
 * Runs coroutines of a small test component on a host whose frames pass only when a test steps it,
 * and checks when they resume, end, fail or get stopped. The worker's coroutines append to a
 * shared list of steps as they go, and some hold a guard whose count shows whether their coroutine
 * frame still exists. The fixture gives each test a fresh host, object and worker. A test starts a
 * routine, steps the host, and then compares the list, the guard count or the host's routine
 * count.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Host.h"
#include "platform/testing/SteppedHost.h"

namespace {

using platform::NextFrame;
using platform::Routine;
using platform::UntilDone;
using platform::WaitRealtime;
using platform::testing::SteppedHost;

// The test flips the flag from outside while a routine waits on it.
struct Flag final : platform::Pending {
    bool done = false;
    bool IsDone() const override { return done; }
};

// Counts live instances, to see that a stopped routine's frame released its locals.
struct Guard {
    // The parameter hides the member of the same name, but both refer to the caller's counter, so
    // the increment reaches it either way.
    explicit Guard(int& live) : live(live) { ++live; }
    ~Guard() { --live; }
    int& live;
};

class Worker : public platform::Component {
public:
    std::vector<std::string> steps;
    int live = 0;

    Routine Frames(int count) {
        // The guard lives in the coroutine frame, so it goes both when the loop finishes and when
        // the frame is destroyed at a wait.
        Guard guard(live);
        for (int i = 0; i < count; ++i) {
            steps.push_back("frame " + std::to_string(i));
            // The wait follows the push, so Frames(2) writes "frame 0", waits, writes "frame 1",
            // waits again and only then writes "frames done".
            co_await NextFrame();
        }
        steps.push_back("frames done");
    }

    Routine Sleep(double seconds) {
        Guard guard(live);
        co_await WaitRealtime(seconds);
        steps.push_back("woke");
    }

    // The coroutine keeps a reference, not a copy, so the flag must outlive the routine.
    Routine Await(const Flag& flag) {
        co_await UntilDone(flag);
        steps.push_back("flag done");
    }

    Routine Child(bool fail) {
        co_await NextFrame();
        // Thrown after a wait, so the exception starts in a later frame and has to reach the
        // parent through its co_await.
        if (fail) throw std::runtime_error("child failed");
        steps.push_back("child done");
    }

    Routine Parent(bool fail) {
        steps.push_back("parent start");
        try {
            co_await Child(fail);
        } catch (const std::exception& e) {
            steps.push_back(std::string("caught ") + e.what());
        }
        steps.push_back("parent done");
    }

    Routine Throws() {
        // This wait moves the throw out of StartRoutine and into a host step.
        co_await NextFrame();
        throw std::runtime_error("routine broke");
    }

    Routine StopsItself() {
        Guard guard(live);
        co_await NextFrame();
        // The routine is still executing here, so its frame cannot go yet; it ends at the co_await
        // below.
        StopAllRoutines();
        steps.push_back("after stop");  // runs to the next wait
        co_await NextFrame();
        steps.push_back("never");
    }
};

class PlatformRoutine : public ::testing::Test {
protected:
    SteppedHost stepped;
    platform::Host& host = stepped.GetHost();
    platform::SceneObject& object = host.CreateObject("root");
    Worker& worker = object.AddComponent<Worker>();
};

TEST_F(PlatformRoutine, RunsAtOnceToTheFirstWaitThenOnePerFrame) {
    const auto id = worker.StartRoutine(worker.Frames(2));
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"frame 0"}));
    EXPECT_TRUE(worker.IsRoutineRunning(id));
    stepped.Step();
    EXPECT_EQ(worker.steps.back(), "frame 1");
    stepped.Step();
    EXPECT_EQ(worker.steps.back(), "frames done");
    EXPECT_FALSE(worker.IsRoutineRunning(id));
    EXPECT_EQ(worker.live, 0);
}

TEST_F(PlatformRoutine, WaitRealtimeFollowsTheAppClock) {
    worker.StartRoutine(worker.Sleep(3.0));
    stepped.Step(2.9);
    EXPECT_TRUE(worker.steps.empty());
    // 2.9 s fell short of the 3 s wait; this further 0.1 s reaches it.
    stepped.Step(0.1);
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"woke"}));
}

TEST_F(PlatformRoutine, ZeroWaitResumesAtTheNextFrame) {
    worker.StartRoutine(worker.Sleep(0));
    EXPECT_TRUE(worker.steps.empty());
    // A step of no time is still a frame. The wait of 0 s suspended the routine, as the empty list
    // above shows.
    stepped.Step(0);
    EXPECT_EQ(worker.steps.size(), 1u);
}

TEST_F(PlatformRoutine, UntilDoneWaitsForThePending) {
    Flag flag;
    worker.StartRoutine(worker.Await(flag));
    stepped.Step();
    stepped.Step();
    EXPECT_TRUE(worker.steps.empty());
    flag.done = true;
    stepped.Step();
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"flag done"}));
}

TEST_F(PlatformRoutine, AlreadyDonePendingDoesNotWait) {
    Flag flag;
    flag.done = true;
    worker.StartRoutine(worker.Await(flag));
    // No step was made: a pending that is already done lets the routine run straight on.
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"flag done"}));
}

TEST_F(PlatformRoutine, AwaitedRoutineRunsToItsEndAndPassesItsException) {
    worker.StartRoutine(worker.Parent(false));
    // One step resumes the child, and the parent goes on in that same frame once the child ends.
    stepped.Step();
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"parent start", "child done", "parent done"}));
    worker.steps.clear();
    worker.StartRoutine(worker.Parent(true));
    stepped.Step();
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"parent start", "caught child failed", "parent done"}));
}

TEST_F(PlatformRoutine, ExceptionEndsTheRoutineAndIsLogged) {
    const auto id = worker.StartRoutine(worker.Throws());
    // A second routine shows that a failure ends only the routine that threw.
    auto other = worker.StartRoutine(worker.Frames(3));
    stepped.Step();
    EXPECT_FALSE(worker.IsRoutineRunning(id));
    EXPECT_TRUE(worker.IsRoutineRunning(other));
    EXPECT_TRUE(stepped.Log().HasError("routine broke"));
}

TEST_F(PlatformRoutine, StoppingDestroysTheFrame) {
    const auto id = worker.StartRoutine(worker.Frames(10));
    EXPECT_EQ(worker.live, 1);
    worker.StopRoutine(id);
    // The count falls inside StopRoutine itself, without waiting for a frame.
    EXPECT_EQ(worker.live, 0);
    stepped.Step();
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"frame 0"}));
}

TEST_F(PlatformRoutine, DestroyingTheComponentStopsItsRoutines) {
    worker.StartRoutine(worker.Sleep(5));
    worker.StartRoutine(worker.Frames(10));
    // Read only before the destruction, because the counter is a member of the worker; afterwards
    // the host's routine count is checked instead.
    int& live = worker.live;
    EXPECT_EQ(live, 2);
    host.Destroy(object);
    stepped.Step();
    EXPECT_EQ(host.RoutineCount(), 0u);
}

TEST_F(PlatformRoutine, RoutineStoppingItselfEndsAtItsNextWait) {
    worker.StartRoutine(worker.StopsItself());
    stepped.Step();
    EXPECT_EQ(worker.steps, (std::vector<std::string>{"after stop"}));
    EXPECT_EQ(worker.live, 0);
    EXPECT_EQ(host.RoutineCount(), 0u);
}

}  // namespace
