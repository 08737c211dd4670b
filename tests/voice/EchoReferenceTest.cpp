#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/voice/EchoReference.h"

namespace {

using platform::voice::EchoReference;

// The output writes 341-sample chunks (a 1024-frame buffer at 48 kHz) `ratio` times as fast as
// the capture takes 640-sample chunks; the reference is a ramp (1 to Period), so what the capture
// gets shows where in the output's stream it reads.
constexpr int Period = 16000;

struct Devices {
    EchoReference reference;
    double ratio = 1.0;
    double produced = 0;
    int next = 0;
    std::vector<std::int16_t> got;

    void Output(int samples) {
        std::vector<std::int16_t> chunk(static_cast<std::size_t>(samples));
        for (auto& s : chunk) {
            s = static_cast<std::int16_t>(1 + next);
            next = (next + 1) % Period;
        }
        reference.Write(chunk);
    }
    // One capture chunk of 640 samples, with the output's chunks written meanwhile.
    void Capture() {
        produced += 640 * ratio;
        while (produced >= 341) {
            Output(341);
            produced -= 341;
        }
        reference.Align(640);
        std::array<std::int16_t, 320> block{};
        for (int half = 0; half < 2; ++half) {
            reference.Read(block);
            got.insert(got.end(), block.begin(), block.end());
        }
    }
};

TEST(VoiceEchoReference, FollowsAClockDriftWithoutJumps) {
    for (const double ratio : {1.0, 1.015, 0.985}) {
        Devices devices;
        devices.ratio = ratio;
        for (int i = 0; i < 750; ++i) devices.Capture();  // 30 s
        // After the start, the read position moves smoothly: consecutive samples of the ramp
        // differ by about the pace, never by a jump.
        const std::int64_t startResyncs = 1;  // the first chunk finds the output not yet ahead
        EXPECT_LE(devices.reference.Resyncs(), startResyncs) << ratio;
        EXPECT_NEAR(static_cast<double>(devices.reference.Fill()), 640 + 341 + EchoReference::Slack, 400) << ratio;
        EXPECT_NEAR(devices.reference.Pace(), ratio, 0.002) << ratio;
        for (std::size_t i = 750 * 640 / 2; i + 1 < devices.got.size(); ++i) {
            const int a = devices.got[i];
            const int b = devices.got[i + 1];
            if (std::min(a, b) < 10 || std::max(a, b) > Period - 10) continue;  // the ramp starting over
            const int step = b - a;
            ASSERT_LE(std::abs(step - ratio), 1.1) << ratio << " at " << i;
        }
    }
}

TEST(VoiceEchoReference, ALateStartDropsTheBacklogAndAStallIsBridgedWithSilence) {
    Devices devices;
    for (int i = 0; i < 30; ++i) devices.Output(341);  // the output ran 0.6 s before the capture
    devices.Capture();
    EXPECT_EQ(devices.reference.Resyncs(), 1);
    EXPECT_LT(devices.reference.Available(), 2000) << "the backlog went at once";
    EXPECT_GT(devices.got.front(), 30 * 341 - 2000) << "and the newest samples are read";
    for (int i = 0; i < 50; ++i) devices.Capture();
    EXPECT_EQ(devices.reference.Resyncs(), 1);

    // The output stops for a while (reopened): silence stands in, then reading goes on.
    devices.ratio = 0;
    for (int i = 0; i < 5; ++i) devices.Capture();
    EXPECT_EQ(devices.got.back(), 0);
    EXPECT_EQ(devices.reference.Resyncs(), 2);
    devices.ratio = 1;
    devices.got.clear();
    for (int i = 0; i < 10; ++i) devices.Capture();
    EXPECT_GT(devices.got.back(), 0) << "the output's samples come through again";
}

}  // namespace
