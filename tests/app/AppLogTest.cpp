/*
 * Follows a line of the app log from Add, which queues it with its time stamp, to Pump, which
 * writes the queued lines to the platform log. Add may be called from several threads at once, and
 * the queue must keep the order within each of them. The queue is static and outlives a test,
 * while the host's log is new with each fixture.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppLog.h"
#include "platform/testing/SteppedHost.h"

namespace {

using cadro::AppLog;

class AppLogTest : public ::testing::Test {
protected:
    // A line left in the queue by an earlier test would be written by this test's first Pump and
    // upset the counts.
    void SetUp() override { AppLog::pending().Clear(); }
    platform::testing::SteppedHost stepped;
};

TEST(AppLogStamp, HasTwoDigitFieldsAndOneTrailingBlank) {
    struct Case {
        int h, m, s;
        const char* stamp;
    };
    for (const Case& c : {Case{9, 5, 3, "09:05:03 "}, Case{0, 0, 0, "00:00:00 "}, Case{23, 59, 59, "23:59:59 "},
                          Case{14, 3, 7, "14:03:07 "}}) {
        EXPECT_EQ(AppLog::FormatStamp(c.h, c.m, c.s), c.stamp);
    }
}

TEST_F(AppLogTest, NothingReachesThePlatformLogBeforePump) {
    AppLog::Add("Logged out");
    EXPECT_TRUE(stepped.Log().Infos().empty());
    AppLog::Pump();
    ASSERT_EQ(stepped.Log().Infos().size(), 1u);
    EXPECT_TRUE(std::regex_match(stepped.Log().Infos()[0], std::regex("cadro: \\d\\d:\\d\\d:\\d\\d Logged out")))
        << stepped.Log().Infos()[0];
}

std::string Numbered(int thread, int line) {
    std::string text = "t";
    text += std::to_string(thread);
    text += ' ';
    text += std::to_string(line);
    return text;
}

TEST_F(AppLogTest, LinesFromManyThreadsAllArriveInTheirThreadsOrder) {
    constexpr int Threads = 4;
    constexpr int Lines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < Lines; ++i) AppLog::Add(Numbered(t, i));
        });
    }
    // Joining first makes sure that each Add has returned, so a single Pump must deliver all 4 *
    // 500 = 2000 lines.
    for (auto& thread : threads) thread.join();
    AppLog::Pump();
    const auto lines = stepped.Log().Infos();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * Lines));
    // Holds the line number expected next from each thread. Threads may interleave freely, but
    // within one thread the numbers must run 0, 1, 2 and so on without a gap or a repeat.
    std::vector<int> next(Threads, 0);
    for (const auto& line : lines) {
        // The stamp has a fixed width, so a sample prefix gives the 16 characters to cut, leaving
        // for example "t2 37".
        const auto message = line.substr(std::string("cadro: 00:00:00 ").size());
        // Reads a single digit, which holds while Threads is at most 10.
        const int thread = message[1] - '0';
        ASSERT_EQ(message, Numbered(thread, next[thread])) << line;
        ++next[thread];
    }
    AppLog::Pump();
    EXPECT_EQ(stepped.Log().Infos().size(), lines.size()) << "a pump of an empty queue writes nothing";
}

}  // namespace
