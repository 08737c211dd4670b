/*
 * Checks the two voice paths against fakes: one hands audio to a plug-in, the other plays through
 * an engine audio source and reads the microphone itself. The fakes record calls and supply
 * frames, samples and errors, so each test sets them up, drives the path and then compares what
 * was recorded. Nothing runs on real time: the plug-in path does its per-frame work when the test
 * calls Step, and the engine path renders when the test calls the source's callback. Both fixtures
 * build their VoiceHost before the path, since the path is created on an object of that host.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "CommClient.Voice/AndroidVoiceIO.h"
#include "CommClient.Voice/EngineVoiceIO.h"
#include "CommClient.Voice/VoiceIO.h"
#include "platform/Host.h"
#include "voice/VoiceFixture.h"

namespace {

using LibCommClient::Voice::AndroidVoiceIO;
using LibCommClient::Voice::EngineVoiceIO;
using LibCommClient::Voice::FrameBytes;
using LibCommClient::Voice::IVoiceIO;
// A reference to the helper function under a second name: Filled(4, 1) returns four bytes of value
// 1.
constexpr auto& Filled = cadro::testing::Bytes;

using Frame = std::array<std::uint8_t, FrameBytes>;

class VoiceAndroidPath : public ::testing::Test {
protected:
    cadro::testing::VoiceHost voice;
    IVoiceIO* path = LibCommClient::Voice::VoiceIO::Create(voice.stepped.GetHost().CreateObject("voice"));
};

// Play only queues. The next Step joins what is queued into a single plug-in call, here 4 + 2 + 6
// = 12 bytes, and the differing values show that the order is kept.
TEST_F(VoiceAndroidPath, DatagramsOfOneFrameReachThePluginInOneCallInOrder) {
    ASSERT_TRUE(path->StartAudio());
    EXPECT_EQ(voice.plugin.startArgs, (std::vector<std::int32_t>{16000, 640, 120, 400}));
    path->Play(Filled(4, 1));
    path->Play(Filled(2, 2));
    path->Play(Filled(6, 3));
    voice.stepped.Step();
    ASSERT_EQ(voice.plugin.plays.size(), 1u);
    EXPECT_EQ(voice.plugin.plays[0], (std::vector<std::int8_t>{1, 1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3}));
    voice.stepped.Step();
    EXPECT_EQ(voice.plugin.plays.size(), 1u) << "nothing queued, no call";
    path->Play(Filled(0, 0));
    voice.stepped.Step();
    EXPECT_EQ(voice.plugin.plays.size(), 1u) << "an empty datagram is no bytes to play";
}

// Covers the three ways a datagram can be lost: played before the first start (1), still queued at
// the stop (2) and played while stopped (3). Step runs only after the second start, so any bytes
// kept by mistake would show up beside the two 4s.
TEST_F(VoiceAndroidPath, DatagramsWhileStoppedAreDroppedNotQueued) {
    path->Play(Filled(8, 1));  // before the first start
    ASSERT_TRUE(path->StartAudio());
    path->Play(Filled(2, 2));
    path->StopAudio();  // with something still queued
    path->Play(Filled(2, 3));
    ASSERT_TRUE(path->StartAudio());
    path->Play(Filled(2, 4));
    voice.stepped.Step();
    ASSERT_EQ(voice.plugin.plays.size(), 1u);
    EXPECT_EQ(voice.plugin.plays[0], (std::vector<std::int8_t>{4, 4}));
}

// The output is stopped once in both cases, and started again only when the plug-in refuses to
// start, so that the rest of the app's sound comes back.
TEST_F(VoiceAndroidPath, StartHandsTheOutputToThePluginAndTakesItBackOnFailure) {
    struct Case {
        bool pluginStarts;
        int outputStartsAfterStart;
    };
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        // A new host per case starts the fakes' counters at zero. Its destructor installs a null
        // plug-in rather than the fixture's, so code added after it must not expect `voice.plugin`
        // to be installed.
        cadro::testing::VoiceHost fresh;
        IVoiceIO* io = LibCommClient::Voice::VoiceIO::Create(fresh.stepped.GetHost().CreateObject("voice"));
        fresh.plugin.startResult = c.pluginStarts;
        fresh.plugin.error = "no capture device";
        EXPECT_EQ(io->StartAudio(), c.pluginStarts);
        EXPECT_EQ(fresh.engine.outputStops, 1);
        EXPECT_EQ(fresh.engine.outputStarts, c.outputStartsAfterStart);
        // The plug-in's error text is passed on in both cases, even where the start succeeded.
        EXPECT_EQ(io->LastError(), "no capture device");
    }
}

TEST_F(VoiceAndroidPath, StopEndsTheMicrophoneAndGivesTheOutputBack) {
    voice.plugin.debug = "AEC on";
    ASSERT_TRUE(path->StartAudio());
    path->SetMicOn(true);
    EXPECT_TRUE(path->MicOn());
    path->StopAudio();
    EXPECT_FALSE(path->MicOn());
    EXPECT_EQ(voice.plugin.stops, 1);
    EXPECT_EQ(voice.engine.outputStarts, 1);
    // No Step runs in this test, so the debug text must be available without waiting for a frame's
    // refresh.
    EXPECT_EQ(path->DebugInfo(), "AEC on");
    // The microphone ends as part of the stop: the plug-in gets no separate call to switch it off.
    EXPECT_EQ(voice.plugin.micCalls, (std::vector<bool>{true}));
}

TEST_F(VoiceAndroidPath, ReadFrameTakesOnlyWholeFrames) {
    struct Case {
        std::vector<std::int8_t> given;  // empty: the plug-in answers null
        bool taken;
    };
    const Case cases[] = {
        {std::vector<std::int8_t>(FrameBytes, 7), true},
        {std::vector<std::int8_t>(FrameBytes - 1, 7), false},
        {std::vector<std::int8_t>(FrameBytes + 1, 7), false},
        {std::vector<std::int8_t>{}, false},
    };
    for (const Case& c : cases) {
        voice.plugin.frames.push_back(c.given);
        Frame frame{};
        EXPECT_EQ(path->ReadFrame(frame), c.taken) << c.given.size() << " bytes";
        // The frame starts zeroed, so a 0 here shows that a refused frame left the caller's first
        // byte untouched.
        EXPECT_EQ(frame[0], c.taken ? 7 : 0);
    }
    Frame frame{};
    EXPECT_FALSE(path->ReadFrame(frame)) << "none ready";
}

TEST_F(VoiceAndroidPath, StatisticsFollowThePluginEachFrameAndDebugTextTwiceASecond) {
    ASSERT_TRUE(path->StartAudio());
    // The plug-in counts in samples and the path reports milliseconds: at 16 kHz, 3200 samples are
    // 200 ms and 800 are 50 ms. The underrun count passes through unchanged.
    voice.plugin.stats = {3200, 2, 800};
    voice.stepped.Step(0.01);
    EXPECT_EQ(path->BufferedMs(), 200);
    EXPECT_EQ(path->Underruns(), 2);
    EXPECT_EQ(path->DroppedMs(), 50);
    // Taken after the first step, so reads made while starting do not matter. The next step adds
    // 0.2 s, too little for a refresh; 0.35 s more makes 0.55 s, which passes the half second and
    // allows exactly one.
    const int reads = voice.plugin.debugReads;
    voice.stepped.Step(0.2);
    EXPECT_EQ(voice.plugin.debugReads, reads) << "refreshed at most every 0.5 s";
    voice.stepped.Step(0.35);
    EXPECT_EQ(voice.plugin.debugReads, reads + 1);
    EXPECT_EQ(path->LastError(), "") << "a null error reads as empty";
}

// No Step comes between Play and ClearPlayback, so the four bytes are still in the path's own
// queue. Both places must be emptied, or old speech would play after the clear.
TEST_F(VoiceAndroidPath, ClearPlaybackDropsTheQueueAndThePluginsBuffer) {
    ASSERT_TRUE(path->StartAudio());
    path->Play(Filled(4, 1));
    path->ClearPlayback();
    voice.stepped.Step();
    EXPECT_TRUE(voice.plugin.plays.empty());
    EXPECT_EQ(voice.plugin.clears, 1);
}

class VoiceEnginePath : public ::testing::Test {
protected:
    // The rate is set before Make adds the component, so the component meets a 48 kHz output from
    // its creation on.
    VoiceEnginePath() { voice.engine.config.sampleRate = 48000; }

    EngineVoiceIO& Make() {
        return voice.stepped.GetHost().CreateObject("ChannelAudio").AddComponent<EngineVoiceIO>();
    }
    // Feeds `count` capture samples of `value`.
    void Capture(std::size_t count, float value) {
        const std::vector<float> samples(count, value);
        // A failed ASSERT leaves only this helper, not the test that called it. The device list
        // must not be empty here.
        ASSERT_TRUE(voice.microphone.Capture(samples, voice.microphone.devices[0]));
    }

    cadro::testing::VoiceHost voice;
};

TEST_F(VoiceEnginePath, PlaysTheJitterBufferResampledToTheRealOutputRate) {
    EngineVoiceIO& io = Make();
    ASSERT_EQ(voice.engine.Sources().size(), 1u);
    auto* source = voice.engine.Sources()[0];
    ASSERT_TRUE(source->loop);
    ASSERT_TRUE(io.StartAudio());
    EXPECT_TRUE(source->playing);
    // 1920 samples (the pre-fill) ramping 0, 1, 2, ... in 16-bit units.
    std::vector<std::uint8_t> pcm;
    // Low byte first, as the path expects. The values stay below 1920, so the high byte is at most
    // 7. All 1920 samples are needed: one fewer would leave the buffer filling and the callback
    // silent.
    for (int i = 0; i < 1920; ++i) {
        pcm.push_back(static_cast<std::uint8_t>(i & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(i >> 8));
    }
    io.Play(pcm);
    std::vector<float> buffer(6 * 2, 0.0f);
    source->callback(buffer, 2);
    // 48 kHz output: each input sample spans three frames, both channels equal.
    const float unit = 1.0f / 32768.0f;
    // The step is 16000 / 48000, a third of a sample per frame. Frame 4 is at position 4/3, a
    // third of the way from sample 1 to sample 2, hence 4/3 of a unit.
    const float expected[] = {0, unit / 3, 2 * unit / 3, unit, 4 * unit / 3, 5 * unit / 3};
    for (int f = 0; f < 6; ++f) {
        EXPECT_NEAR(buffer[2 * f], expected[f], 1e-9) << "frame " << f;
        EXPECT_EQ(buffer[2 * f], buffer[2 * f + 1]);
    }
    // Six frames of a third use up two samples. The remaining 1918 make 119.875 ms, which the
    // integer division cuts to 119.
    EXPECT_EQ(io.BufferedMs(), (1920 - 2) * 1000 / 16000);
    io.StopAudio();
    EXPECT_FALSE(source->playing);
    EXPECT_EQ(io.BufferedMs(), 0);
}

TEST_F(VoiceEnginePath, ReadFrameWaitsForAWholeFrameAndReadsAcrossTheClipsEnd) {
    EngineVoiceIO& io = Make();
    io.SetMicOn(true);
    ASSERT_TRUE(io.MicOn());
    Frame frame{};
    Capture(639, 0.25f);
    EXPECT_FALSE(io.ReadFrame(frame));
    Capture(1, 0.25f);
    EXPECT_TRUE(io.ReadFrame(frame));
    EXPECT_FALSE(io.ReadFrame(frame)) << "each sample is read once";
    // Up to 320 samples before the end of the one-second clip, then 320 after its start.
    for (int read = 1; read < 24; ++read) {
        // With the frame read above, these 23 bring the total to 24 frames, or 15360 samples, with
        // nothing left unread.
        Capture(640, 0.0f);
        ASSERT_TRUE(io.ReadFrame(frame));
    }
    Capture(320, 0.5f);  // clip positions 15360..15999 hold 320 zeros then these
    Capture(320, -0.5f); // wrapped to 0..319
    Capture(320, 0.5f);
    ASSERT_TRUE(io.ReadFrame(frame));
    // Captures `frame` by reference, so it shows whatever the latest ReadFrame stored. The cast to
    // 16 bits restores the sign of negative samples.
    auto sample = [&](int i) {
        return static_cast<std::int16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
    };
    EXPECT_EQ(sample(0), 16383);
    EXPECT_EQ(sample(319), 16383);
    EXPECT_EQ(sample(320), -16383) << "the part after the wrap";
    EXPECT_EQ(sample(639), -16383);
    // Of the 960 samples captured, 640 were taken. The 320 left are kept but are no whole frame
    // until 320 more arrive, and then they come first.
    EXPECT_FALSE(io.ReadFrame(frame));
    Capture(320, 0.0f);
    ASSERT_TRUE(io.ReadFrame(frame));
    EXPECT_EQ(sample(0), 16383);
    EXPECT_EQ(sample(320), 0);
}

TEST(VoiceEnginePathPcm, ClampsAndCutsTowardZero) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // Input is clamped to -1..1 and scaled by 32767, so -1 gives -32767. The fraction is cut, not
    // rounded: 0.99999 scales to about 32766.67 and gives 32766, and -0.5 scales to -16383.5 and
    // gives -16383.
    const Case cases[] = {{1.5f, 32767}, {-1.5f, -32767}, {1.0f, 32767}, {-1.0f, -32767},
                          {0.0f, 0},     {0.5f, 16383},   {-0.5f, -16383}, {0.99999f, 32766}};
    for (const Case& c : cases) {
        std::array<std::uint8_t, 2> bytes{};
        EngineVoiceIO::ToPcm(std::span(&c.in, 1), bytes);
        EXPECT_EQ(static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8)), c.out) << c.in;
    }
}

TEST_F(VoiceEnginePath, MicrophoneSwitchesOnceAndSaysWhyItCannot) {
    {
        EngineVoiceIO& io = Make();
        io.SetMicOn(true);
        io.SetMicOn(true);
        EXPECT_EQ(voice.microphone.starts, 1) << "switching on twice starts once";
        io.SetMicOn(false);
        EXPECT_EQ(voice.microphone.ends, 1);
        EXPECT_EQ(io.LastError(), "");
    }
    struct Case {
        std::vector<std::string> devices;
        bool failStart;
        int actualRate;
        bool on;
        std::string error;
    };
    // The first two cases leave the microphone off. A wrong recording rate does not: the
    // microphone stays on and the error text only reports the mismatch.
    const Case cases[] = {
        {{}, false, 0, false, "No microphone found"},
        {{"Mic"}, true, 0, false, "Microphone failed to start"},
        {{"Mic"}, false, 44100, true, "Mic records at 44100 Hz, server expects 16000"},
    };
    for (const Case& c : cases) {
        voice.microphone.devices = c.devices;
        voice.microphone.failStart = c.failStart;
        voice.microphone.actualRate = c.actualRate;
        // A new component for each case, so neither the switch state nor the error of the previous
        // one carries over.
        EngineVoiceIO& io = Make();
        io.SetMicOn(true);
        EXPECT_EQ(io.MicOn(), c.on) << c.error;
        EXPECT_EQ(io.LastError(), c.error);
    }
}

}  // namespace
