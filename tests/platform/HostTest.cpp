/*
 * Drives a host frame by frame and compares the journal its components write with the expected
 * sequence of lifecycle calls. Tests build objects, attach components, then call Step to run a
 * frame; awakening happens at once, while starting, updating, delayed calls and destruction wait
 * for a step. Hooks on the recording component let a test change the object graph from inside a
 * frame. Errors thrown in a frame are read back from the stepped host's log.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Host.h"
#include "platform/testing/SteppedHost.h"

namespace {

using platform::Component;
using platform::testing::SteppedHost;

// Records its lifecycle calls into a shared journal.
class Recorder : public Component {
public:
    Recorder(std::vector<std::string>& journal, std::string name) : journal(journal), name(std::move(name)) {}
    // Optional hooks, empty by default and tested before use. They are set after AddComponent
    // returns, so they can't affect Awake.
    std::function<void()> onUpdate;
    std::function<void()> onStart;
    bool throwInUpdate = false;

protected:
    void Awake() override { journal.push_back(name + ".Awake"); }
    void Start() override {
        journal.push_back(name + ".Start");
        if (onStart) onStart();
    }
    void Update() override {
        journal.push_back(name + ".Update");
        // The journal entry is already written at this point, so a throwing update still shows up
        // as called, but its hook is skipped.
        if (throwInUpdate) throw std::runtime_error("update broke");
        if (onUpdate) onUpdate();
    }
    void OnPause(bool paused) override { journal.push_back(name + (paused ? ".Pause" : ".Resume")); }
    // Also runs when the fixture is torn down, after the test body's locals are gone. It therefore
    // touches only the journal and the name, and calls no hook that may have captured such locals.
    void OnDestroy() override { journal.push_back(name + ".Destroy"); }

private:
    std::vector<std::string>& journal;
    std::string name;
};

class PlatformHost : public ::testing::Test {
protected:
    std::vector<std::string> journal;  // outlives the host: components write to it when destroyed
    SteppedHost stepped;
    // Bound from stepped, so it has to stay declared after it: members are initialized in
    // declaration order.
    platform::Host& host = stepped.GetHost();
};

TEST_F(PlatformHost, LifecycleRunsInOrder) {
    auto& object = host.CreateObject("root");
    object.AddComponent<Recorder>(journal, "a");
    EXPECT_EQ(journal, (std::vector<std::string>{"a.Awake"}));

    stepped.Step();
    stepped.Step();
    host.SetPaused(true);
    host.SetPaused(true);  // no change, no call
    host.SetPaused(false);
    host.Destroy(object);
    EXPECT_EQ(host.Find("root"), nullptr) << "a doomed object is no longer found";
    EXPECT_EQ(journal.back(), "a.Resume") << "but it is destroyed only at the end of the frame";
    // This frame carries out the pending destruction. No third a.Update appears in the journal, so
    // a doomed component isn't updated while it waits.
    stepped.Step();
    EXPECT_EQ(journal, (std::vector<std::string>{"a.Awake", "a.Start", "a.Update", "a.Update", "a.Pause",
                                                 "a.Resume", "a.Destroy"}));
}

TEST_F(PlatformHost, ComponentAddedDuringUpdateStartsNextFrame) {
    auto& object = host.CreateObject("root");
    auto& a = object.AddComponent<Recorder>(journal, "a");
    int updates = 0;
    a.onUpdate = [&] {
        // Equality with 2 adds b once only; the third update must not add another.
        if (++updates == 2) object.AddComponent<Recorder>(journal, "b");
    };
    stepped.Step();  // a.Start, a.Update
    stepped.Step();  // a.Update adds b: b.Awake, no b.Update this frame
    stepped.Step();  // b.Start before b's first Update
    EXPECT_EQ(journal, (std::vector<std::string>{"a.Awake", "a.Start", "a.Update", "a.Update", "b.Awake", "b.Start",
                                                 "a.Update", "b.Update"}));
}

TEST_F(PlatformHost, ComponentAddedDuringStartStartsBeforeAnyUpdate) {
    auto& object = host.CreateObject("root");
    auto& a = object.AddComponent<Recorder>(journal, "a");
    // Runs inside the start phase, so b has to be picked up by the same phase: both starts come
    // before either update, even though b didn't exist when the frame began.
    a.onStart = [&] { object.AddComponent<Recorder>(journal, "b"); };
    stepped.Step();
    EXPECT_EQ(journal, (std::vector<std::string>{"a.Awake", "a.Start", "b.Awake", "b.Start", "a.Update", "b.Update"}));
}

TEST_F(PlatformHost, ObjectDestroyedDuringUpdateIsSkippedAndGoneAtFrameEnd) {
    auto& first = host.CreateObject("first");
    auto& second = host.CreateObject("second");
    auto& a = first.AddComponent<Recorder>(journal, "a");
    second.AddComponent<Recorder>(journal, "b");
    // Gets both starts and first updates out of the way, so that the cleared journal holds just
    // the frame under test.
    stepped.Step();
    journal.clear();
    // The first object updates before the second, so b is doomed before its turn: b.Update is
    // missing and b.Destroy follows in the same step.
    a.onUpdate = [&] { host.Destroy(second); };
    stepped.Step();
    EXPECT_EQ(journal, (std::vector<std::string>{"a.Update", "b.Destroy"}));
    EXPECT_EQ(host.Find("second"), nullptr);
}

TEST_F(PlatformHost, ExceptionInUpdateIsLoggedAndTheFrameGoesOn) {
    auto& object = host.CreateObject("root");
    object.AddComponent<Recorder>(journal, "a").throwInUpdate = true;
    object.AddComponent<Recorder>(journal, "b");
    stepped.Step();
    stepped.Step();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "b.Update"), 2);
    // One error for each of the two frames: a component that threw is updated again in the next
    // frame, not disabled.
    ASSERT_EQ(stepped.Log().Errors().size(), 2u);
    // The message has to name the phase, the component's type and the exception text. Only
    // fragments are matched, so the wording around them may change.
    EXPECT_NE(stepped.Log().Errors()[0].find("Update of"), std::string::npos);
    EXPECT_NE(stepped.Log().Errors()[0].find("Recorder"), std::string::npos);
    EXPECT_NE(stepped.Log().Errors()[0].find("update broke"), std::string::npos);
}

TEST_F(PlatformHost, SceneChangeKeepsOnlySurvivingObjects) {
    auto& kept = host.CreateObject("kept");
    // Has to be set before LoadScene, since the flag decides which objects remain.
    kept.SetSurvivesSceneChange(true);
    kept.AddComponent<Recorder>(journal, "k");
    host.CreateObject("scene").AddComponent<Recorder>(journal, "s");
    host.LoadScene();
    // The outcome is checked only after a full frame has run, so the test doesn't depend on the
    // change being immediate.
    stepped.Step();
    EXPECT_NE(host.Find("kept"), nullptr);
    EXPECT_EQ(host.Find("scene"), nullptr);
    EXPECT_NE(host.FindComponent<Recorder>(), nullptr);
}

TEST_F(PlatformHost, HostDestructionDestroysComponentsLastFirst) {
    {
        // A second host inside the fixture's own, scoped so that its destructor runs before the
        // journal is compared. No step is taken, hence no Start entries, yet both components still
        // get their Destroy call.
        platform::testing::SteppedHost local;
        auto& object = local.GetHost().CreateObject("root");
        object.AddComponent<Recorder>(journal, "a");
        object.AddComponent<Recorder>(journal, "b");
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"a.Awake", "b.Awake", "b.Destroy", "a.Destroy"}));
}

TEST_F(PlatformHost, DelayedCallsRunInTimeOrderAndCanBeCancelled) {
    std::vector<std::string> calls;
    // Registered out of time order on purpose: the later call comes first, so running in
    // registration order would fail the last check.
    host.Invoke(2.0, [&] { calls.push_back("two"); });
    host.Invoke(1.0, [&] { calls.push_back("one"); });
    const auto cancelled = host.Invoke(1.5, [&] { calls.push_back("cancelled"); });
    host.Invoke(0, [&] {
        calls.push_back("zero");
        host.Invoke(0, [&] { calls.push_back("added by zero"); });  // next frame, not this one
    });
    host.CancelInvoke(cancelled);

    stepped.Step(0.01);
    EXPECT_EQ(calls, (std::vector<std::string>{"zero"}));
    stepped.Step(0.01);
    EXPECT_EQ(calls, (std::vector<std::string>{"zero", "added by zero"}));
    // Time goes from 0.02 to 3.02, so the calls due at 1.0 and 2.0 fall into one frame and must
    // run by due time. The cancelled one, due at 1.5, would have landed between them.
    stepped.Step(3.0);
    EXPECT_EQ(calls, (std::vector<std::string>{"zero", "added by zero", "one", "two"}));
}

TEST_F(PlatformHost, DelayedCallThatThrowsIsLoggedAndOthersRun) {
    bool ran = false;
    host.Invoke(0, [] { throw std::runtime_error("call broke"); });
    host.Invoke(0, [&] { ran = true; });
    stepped.Step();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(stepped.Log().HasError("call broke"));
}

TEST_F(PlatformHost, DestroyingAComponentCancelsItsDelayedCalls) {
    auto& object = host.CreateObject("root");
    auto& a = object.AddComponent<Recorder>(journal, "a");
    bool ran = false;
    // Scheduled through the component, not the host, which ties the call to the component's life.
    a.Invoke(1.0, [&] { ran = true; });
    host.Destroy(object);
    stepped.Step();
    // Passes the 1.0 delay, so the call would run here if destruction in the previous step had not
    // cancelled it.
    stepped.Step(2.0);
    EXPECT_FALSE(ran);
}

TEST_F(PlatformHost, PollingRunsFirstInTheFrame) {
    auto& object = host.CreateObject("root");
    object.AddComponent<Recorder>(journal, "a");
    // Subscribed after a was added, yet it must come before a.Start: its place is fixed by the
    // frame, not by registration order. Only a.Awake, which ran inside AddComponent, precedes it.
    host.Polling.Subscribe([&] { journal.push_back("poll"); });
    stepped.Step();
    EXPECT_EQ(journal, (std::vector<std::string>{"a.Awake", "poll", "a.Start", "a.Update"}));
}

}  // namespace
