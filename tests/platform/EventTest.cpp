/*
 * Checks how an event treats its handlers during a raise: their order and arguments, changes made
 * to the list by a running handler, and a handler that throws. Handlers write to locals captured
 * by reference, which the test reads after Raise returns.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/testing/SteppedHost.h"

namespace {

TEST(PlatformEvent, RaisesInSubscriptionOrderWithArguments) {
    platform::Event<int, std::string> event;
    std::vector<std::string> calls;
    event.Subscribe([&](int n, std::string s) { calls.push_back("a" + std::to_string(n) + s); });
    event.Subscribe([&](int n, std::string s) { calls.push_back("b" + std::to_string(n) + s); });
    event.Raise(1, "x");
    EXPECT_EQ(calls, (std::vector<std::string>{"a1x", "b1x"}));
}

TEST(PlatformEvent, ChangesDuringARaiseFollowTheSnapshot) {
    platform::Event<> event;
    std::vector<std::string> calls;
    // Declared ahead of the first handler, which captures it by reference and reads the real token
    // only when raised.
    platform::Event<>::Token second = 0;
    event.Subscribe([&] {
        calls.push_back("first");
        event.Unsubscribe(second);                            // removed: not called any more
        event.Subscribe([&] { calls.push_back("added"); });  // added: first called next raise
    });
    second = event.Subscribe([&] { calls.push_back("second"); });
    event.Raise();
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    calls.clear();
    // The first handler subscribes one more "added" here, which again has to wait, so only the one
    // from the previous raise is called.
    event.Raise();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST(PlatformEvent, HandlerThatThrowsIsLoggedAndTheOthersRun) {
    platform::testing::SteppedHost stepped;
    platform::Event<> event;
    bool after = false;
    event.Subscribe([] { throw std::runtime_error("handler broke"); });
    event.Subscribe([&] { after = true; });
    event.Raise();
    EXPECT_TRUE(after);
    EXPECT_TRUE(stepped.Log().HasError("handler broke"));
}

TEST(PlatformEvent, UnsubscribeAllAndUnknownTokens) {
    platform::Event<> event;
    int calls = 0;
    auto token = event.Subscribe([&] { ++calls; });
    // An unknown token must leave the real handler in place; the single counted call comes from
    // the raise that follows.
    event.Unsubscribe(token + 100);
    event.Raise();
    event.UnsubscribeAll();
    event.Raise();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(event.Empty());
}

}  // namespace
