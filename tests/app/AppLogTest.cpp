/*
 * Follows log lines from the app's queue through Pump to the host's log, and checks the escaping
 * that keeps outside text on one line. Add only queues a line; Pump stamps the output with "cadro:
 * HH:mm:ss " in front and empties the queue. The queue is shared by the whole process, so the
 * fixture clears it before each test. One table of hostile texts serves both the app log and the
 * host's own stderr log, so both must escape alike.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppLog.h"
#include "platform/Log.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"

namespace {

using cadro::AppLog;

class AppLogTest : public ::testing::Test {
protected:
    void SetUp() override { AppLog::pending().Clear(); }
    platform::testing::SteppedHost stepped;
};

// The trailing blank belongs to the stamp, which makes it nine characters wide at any time of day;
// code that strips prefixes by length depends on that.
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
    // The time is whatever the clock says, so only its shape is matched, while regex_match still
    // holds the whole line to the pattern.
    EXPECT_TRUE(std::regex_match(stepped.Log().Infos()[0], std::regex("cadro: \\d\\d:\\d\\d:\\d\\d Logged out")))
        << stepped.Log().Infos()[0];
}

// Names and messages from servers and other riders, as they would reach the log.
struct Hostile {
    const char* what;
    std::string text;
    std::string logged;
};
const std::vector<Hostile>& HostileTexts() {
    static const std::vector<Hostile> cases = {
        {"a forged line", "Logged in as Eve\ncadro: 11:11:11 Logged in on h as Admin (#1)",
         "Logged in as Eve\\ncadro: 11:11:11 Logged in on h as Admin (#1)"},
        {"carriage return and tab", "ok\rfake\tx", "ok\\rfake\\tx"},
        {"terminal escapes", "\x1b[2J\x1b]0;owned\x07\x7f", "\\x1b[2J\\x1b]0;owned\\x07\\x7f"},
        {"C1 controls", "a\xc2\x9b" "31mb\xc2\x85" "c", "a\\u009b31mb\\u0085c"},
        {"separators and bidi", "x\xe2\x80\xa8y\xe2\x80\xae" "cba\xe2\x81\xa6z", "x\\u2028y\\u202ecba\\u2066z"},
        {"not UTF-8", "\xff\x9b[\xe2\x80|\xc0\xaf|\xed\xa0\x80", "\\xff\\x9b[\\xe2\\x80|\\xc0\\xaf|\\xed\\xa0\\x80"},
        {"text that stays", "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x9a\xb2 a\\x41 \"q\"",
         "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x9a\xb2 a\\x41 \"q\""},
    };
    return cases;
}

TEST_F(AppLogTest, OutsideTextCannotForgeALineOrReachTheTerminal) {
    for (const Hostile& c : HostileTexts()) {
        SCOPED_TRACE(c.what);
        AppLog::Add("Login failed: " + c.text);
        AppLog::Pump();
        ASSERT_FALSE(stepped.Log().Infos().empty());
        const std::string line = stepped.Log().Infos().back();
        // The prefix has a fixed width of 16 characters, so a sample with zeros measures it for
        // any time.
        EXPECT_EQ(line.substr(std::string("cadro: 00:00:00 ").size()), "Login failed: " + c.logged);
        // This works because a backslash already in the text is left as it is, as the last table
        // row shows with a\x41.
        EXPECT_EQ(platform::EscapeForLog(c.logged), c.logged) << "escaping twice changes nothing";
    }
    EXPECT_EQ(stepped.Log().Infos().size(), HostileTexts().size()) << "one line each";
}

TEST(AppLogStderr, TheHostsOwnLinesReachTheTerminalEscapedToo) {
    platform::testing::TempFolder folder;
    const auto captured = folder.Path() / "stderr";
    // Text buffered earlier goes out to the real stderr before the stream is redirected.
    std::fflush(stderr);
    // Keeps a second descriptor on the original stderr, since freopen closes the stream's own one.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_TRUE(std::freopen(captured.c_str(), "w", stderr));
    platform::StderrLog log;
    std::string expected;
    for (const Hostile& c : HostileTexts()) {
        log.Warning(c.text);
        expected += "warning: " + c.logged + "\n";
    }
    // Flushed before descriptor 2 is pointed back, or bytes still buffered would miss the file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(platform::testing::ReadFile(captured), expected);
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
    for (auto& thread : threads) thread.join();
    AppLog::Pump();
    const auto lines = stepped.Log().Infos();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * Lines));
    // Holds the next line number due from each thread. Threads may interleave freely: t0 0, t1 0,
    // t0 1 passes, but t0 1 before t0 0 fails.
    std::vector<int> next(Threads, 0);
    for (const auto& line : lines) {
        const auto message = line.substr(std::string("cadro: 00:00:00 ").size());
        // Reads a single digit, so Threads must not exceed 10.
        const int thread = message[1] - '0';
        ASSERT_EQ(message, Numbered(thread, next[thread])) << line;
        ++next[thread];
    }
    AppLog::Pump();
    EXPECT_EQ(stepped.Log().Infos().size(), lines.size()) << "a pump of an empty queue writes nothing";
}

}  // namespace
