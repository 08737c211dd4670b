/*
 * Tests the fake audio engine and microphone that stand in for real devices. The test itself
 * finishes loads with CompleteLoads, moves playback with Advance and feeds the microphone with
 * Capture, so results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/FakeAudioEngine.h"
#include "platform/testing/FakeMicrophone.h"

namespace {

using platform::testing::FakeAudioEngine;
using platform::testing::FakeMicrophone;

TEST(AudioFakes, EngineMovesSourcesAndStopsThemOnReinitialise) {
    FakeAudioEngine engine;
    auto source = engine.CreateSource();
    const auto clip = engine.LoadClip("/music/a.mp3");
    source->SetClip(clip);
    source->Play();
    EXPECT_FALSE(source->IsPlaying());  // still loading
    engine.CompleteLoads(2.0);
    EXPECT_DOUBLE_EQ(clip->Length(), 2.0);
    source->Play();
    engine.Advance(0.5);
    EXPECT_DOUBLE_EQ(source->Time(), 0.5);

    int raised = 0;
    engine.Reinitialised.Subscribe([&] { ++raised; });
    engine.Reinitialise();
    EXPECT_EQ(raised, 1);
    EXPECT_FALSE(source->IsPlaying());

    source->Play();
    // The clip lasts 2.0 s, so 2.5 s passes its end from whatever position playback resumed; the
    // source then stops and rewinds.
    engine.Advance(2.5);
    EXPECT_FALSE(source->IsPlaying());
    EXPECT_EQ(source->Time(), 0.0);
}

TEST(AudioFakes, MicrophoneCaptureWrapsLikeTheRealOne) {
    FakeMicrophone microphone;
    const auto clip = microphone.Start("Fake microphone", true, 1, 1000);
    ASSERT_TRUE(clip);
    const std::vector<float> samples(1200, 0.5f);
    ASSERT_TRUE(microphone.Capture(samples, "Fake microphone"));
    // One second at 1000 Hz is a ring of 1000 frames, so 1200 samples leave the position at 1200 -
    // 1000 = 200.
    EXPECT_EQ(microphone.Position("Fake microphone"), 200);
    microphone.actualRate = 44100;
    // The clip carries the rate the device really delivers, not the 16000 asked for.
    EXPECT_EQ(microphone.Start("Fake microphone", true, 1, 16000)->Frequency(), 44100);
    EXPECT_FALSE(microphone.Start("other", true, 1, 16000));
}

}  // namespace
