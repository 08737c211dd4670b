/*
 * Runs one voice scenario for the whole suite and lets the tests judge what its clients heard.
 * Each test takes a client's recorded output and searches it for the sound that was sent, using
 * the match score to tell whether it arrived and the match itself to work out the delay. The
 * scenario is shared, so the tests only inspect it.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "voice/VoiceScenario.h"

namespace {

using cadro::testing::FindIn;
using cadro::testing::Rms;
using cadro::testing::VoiceScenario;

class VoiceEndToEnd : public ::testing::Test {
protected:
    // Called once before the first test. The outcome is kept as text in the scenario, and SetUp
    // turns it into a skip or a failure for each test.
    static void SetUpTestSuite() {
        scenario = new VoiceScenario();
        scenario->Run();
    }
    static void TearDownTestSuite() {
        delete scenario;
        scenario = nullptr;
    }
    void SetUp() override {
        // Either way out of SetUp keeps the test body from running, so the bodies can rely on a
        // completed scenario.
        if (!scenario->skipped.empty()) GTEST_SKIP() << scenario->skipped;
        ASSERT_TRUE(scenario->failed.empty()) << scenario->failed;
    }
    static VoiceScenario* scenario;
};

VoiceScenario* VoiceEndToEnd::scenario = nullptr;

TEST_F(VoiceEndToEnd, WhatASaysComesOutOfBInTheSameGroupOnly) {
    const auto heard = scenario->b.Heard();
    ASSERT_GT(heard.size(), scenario->speech.size()) << scenario->b.process->Log();
    const auto match = FindIn(heard, scenario->speech);
    EXPECT_GT(match.score, 0.5) << "B's output carries A's speech\n" << scenario->a.process->Log() << "\n"
                                << scenario->b.process->Log();
    // Without device times there is no latency to check, and that counts as a failure instead of
    // passing unnoticed.
    if (const auto latency = scenario->Latency(match)) {
        std::printf("mouth-to-ear latency A -> server -> B: %.0f ms (correlation %.2f, output pace %.4f, capture "
                    "pace %.4f)\n",
                    *latency * 1000, match.score, scenario->devicePace, scenario->CapturePace().value_or(0));
        EXPECT_GT(*latency, 0.0) << "B cannot hear A before A speaks";
        std::printf("per half second of speech (ms):");
        for (const double segment : scenario->SegmentLatencies(heard)) std::printf(" %.0f", segment * 1000);
        std::printf("\n");
    } else {
        ADD_FAILURE() << "no device times in the voice reports";
    }
    const auto other = scenario->c.Heard();
    // An empty recording would pass the silence check below without proving anything.
    ASSERT_FALSE(other.empty());
    EXPECT_LT(Rms(other), 1e-4) << "C, in another group, hears nothing";
    EXPECT_LT(FindIn(other, scenario->speech).score, 0.2);
}

TEST_F(VoiceEndToEnd, AChannelPlaysThroughTheEnginePath) {
    const auto heard = scenario->d.Heard();
    ASSERT_GT(heard.size(), 2 * scenario->channel.size()) << scenario->d.process->Log();
    // A view of the first half only, searched for in a recording over twice as long as the whole
    // channel.
    const std::span<const float> start(scenario->channel.data(), scenario->channel.size() / 2);
    const auto match = FindIn(heard, start);
    EXPECT_GT(match.score, 0.8) << "D plays the channel's audio\n" << scenario->d.process->Log();
    EXPECT_TRUE(scenario->d.process->Logged("Joining group 9999"));
    EXPECT_FALSE(scenario->d.process->Logged("Engine audio restarted")) << "the channel path needs no restart";
}

}  // namespace
