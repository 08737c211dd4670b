/*
 * Runs the SDL audio engine and microphone on real audio threads, with the dummy driver in place
 * of a sound card. The fixture installs a capturing log and the driver choice before a test body
 * builds an engine or microphone. Playback tests load or create a clip, hand it to a source and
 * play it, while capture tests read the clip that the microphone fills. Since playback and capture
 * advance on their own, the tests poll for a state with a bounded wait, and buffer callbacks
 * report back through atomics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/AudioTestSupport.h"
#include "platform/testing/EnvScope.h"
#include "platform/Services.h"
#include "platform/audio/SdlAudioEngine.h"
#include "platform/audio/SdlMicrophone.h"
#include "platform/testing/CapturingLog.h"

namespace {

using audio_test::Fixture;
using platform::testing::EnvScope;  // SDL reads its driver choice from the environment
using audio_test::WaitUntil;
using platform::AudioClip;
using platform::AudioClipLoadState;
using platform::SdlAudioEngine;
using platform::SdlMicrophone;

// Every test runs on SDL's dummy driver, which needs no sound card.
class AudioSdl : public ::testing::Test {
protected:
    // LoadClip may return a clip that is still loading, so this polls until the state settles. A
    // failed clip is returned as well, so a caller that needs sound must check IsLoaded() first.
    std::shared_ptr<AudioClip> Load(SdlAudioEngine& engine, const char* name) {
        auto clip = engine.LoadClip(Fixture(name));
        EXPECT_TRUE(WaitUntil([&] { return clip->LoadState() != AudioClipLoadState::Loading; }));
        return clip;
    }

    platform::testing::CapturingLog log;
    // Must stay declared after `log`, whose address it hands out: members are destroyed in reverse
    // order, so the services go before the log they point to.
    platform::ScopedServices services{[this] {
        platform::ServiceSet set;
        set.log = &log;
        return set;
    }()};
    EnvScope driver{"SDL_AUDIODRIVER", "dummy"};
};

TEST_F(AudioSdl, Mp3ClipPlaysToItsEnd) {
    SdlAudioEngine engine;
    ASSERT_TRUE(engine.IsOutputRunning());
    EXPECT_EQ(engine.OutputSampleRate(), 48000);
    EXPECT_EQ(engine.OutputChannels(), 2);
    const auto clip = Load(engine, "tone_1s.mp3");
    ASSERT_TRUE(clip->IsLoaded()) << clip->Error();

    auto source = engine.CreateSource();
    source->SetClip(clip);
    source->Play();
    ASSERT_TRUE(source->IsPlaying());
    double lastTime = 0;
    EXPECT_TRUE(WaitUntil([&] {
        // The position is back at 0 once the clip has ended, so it is sampled only while playing.
        // If the end falls between the two calls, max keeps the earlier value.
        if (source->IsPlaying()) lastTime = std::max(lastTime, source->Time());
        return !source->IsPlaying();
    }));
    // Seen near the end while playing, which is how a player tells an end from a stop.
    EXPECT_GT(lastTime, clip->Length() - 0.5);
    EXPECT_EQ(source->Time(), 0.0);
}

TEST_F(AudioSdl, SetTimeSeeksIntoTheClip) {
    SdlAudioEngine engine;
    const auto clip = Load(engine, "step_2s.mp3");
    ASSERT_TRUE(clip->IsLoaded()) << clip->Error();
    auto source = engine.CreateSource();
    source->SetClip(clip);
    std::atomic<float> peak{0};
    source->SetBufferCallback([&](std::span<float> data, int) {
        for (float s : data) {
            // The separate load and store form a correct maximum only while one callback runs at a
            // time. Relaxed order is enough because `peak` guards no other data.
            if (std::abs(s) > peak.load(std::memory_order_relaxed)) peak.store(std::abs(s), std::memory_order_relaxed);
        }
    });
    // Set before Play(): the position has to survive on a stopped source, and Play() has to start
    // from it instead of rewinding.
    source->SetTime(1.5);
    EXPECT_DOUBLE_EQ(source->Time(), 1.5);
    source->Play();
    double lowest = 99;
    EXPECT_TRUE(WaitUntil([&] {
        if (source->IsPlaying()) lowest = std::min(lowest, source->Time());
        return !source->IsPlaying();
    }));
    EXPECT_GE(lowest, 1.5);
    EXPECT_GT(peak.load(), 0.3f);  // the loud second half was heard, not the silent start
}

TEST_F(AudioSdl, ReinitialiseStopsEverySourceAndRaisesTheEvent) {
    SdlAudioEngine engine;
    const auto clip = Load(engine, "step_2s.mp3");
    ASSERT_TRUE(clip->IsLoaded()) << clip->Error();
    auto music = engine.CreateSource();
    music->SetClip(clip);
    auto loop = engine.CreateSource();
    loop->SetClip(AudioClip::Create("silence", 16000, 1, 16000));
    // Looped so that it cannot end by itself before the restart, which would hide whether the
    // engine stopped it.
    loop->SetLoop(true);
    music->Play();
    loop->Play();
    // Playback must have moved on first, or the later check for position 0 would also pass for a
    // source that never advanced.
    ASSERT_TRUE(WaitUntil([&] { return music->Time() > 0.1; }));

    int raised = 0;
    bool stoppedWhenRaised = false;
    engine.Reinitialised.Subscribe([&] {
        ++raised;
        // Read inside the handler to pin the order: both sources must already be stopped when
        // subscribers hear of the restart.
        stoppedWhenRaised = !music->IsPlaying() && !loop->IsPlaying();
    });
    EXPECT_TRUE(engine.Reinitialise());
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(stoppedWhenRaised);
    EXPECT_EQ(music->Time(), 0.0);
    EXPECT_TRUE(engine.IsOutputRunning());

    // What a player does after a restart: back to where it was, and on.
    music->SetTime(1.0);
    // The source is played again without another SetClip(), so it has to keep its clip across the
    // restart.
    music->Play();
    EXPECT_TRUE(WaitUntil([&] { return music->Time() > 1.1; }));
}

TEST_F(AudioSdl, BufferCallbackRunsInTheOutputFormatWhileTheOutputRuns) {
    SdlAudioEngine engine;
    auto source = engine.CreateSource();
    source->SetClip(AudioClip::Create("silence", 16000, 1, 16000));
    source->SetLoop(true);
    std::atomic<int> calls{0};
    std::atomic<int> channels{0};
    std::atomic<std::size_t> size{0};
    source->SetBufferCallback([&](std::span<float> data, int dataChannels) {
        channels.store(dataChannels);
        size.store(data.size());
        // Counted last, so once the test sees a call, the channel count and size from that call
        // are already stored.
        calls.fetch_add(1);
    });
    source->Play();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
    EXPECT_EQ(channels.load(), engine.OutputChannels());
    EXPECT_GT(size.load(), 0u);
    // The size counts floats, not frames, and must hold whole frames: with 2 channels, 1024 floats
    // are 512 frames with none left over.
    EXPECT_EQ(size.load() % static_cast<std::size_t>(engine.OutputChannels()), 0u);

    engine.StopOutput();
    EXPECT_FALSE(engine.IsOutputRunning());
    // Taken after StopOutput() returns, from when no callback may run. The sleep gives a late one
    // time to show up.
    const int stoppedAt = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), stoppedAt);
    EXPECT_TRUE(source->IsPlaying());  // the output stopped, not the source

    ASSERT_TRUE(engine.StartOutput());
    EXPECT_TRUE(WaitUntil([&] { return calls.load() > stoppedAt; }));
}

TEST_F(AudioSdl, BrokenOrMissingFileFailsToLoad) {
    SdlAudioEngine engine;
    for (const char* name : {"text.mp3", "missing.mp3"}) {
        SCOPED_TRACE(name);
        const auto clip = Load(engine, name);
        EXPECT_EQ(clip->LoadState(), AudioClipLoadState::Failed);
        EXPECT_FALSE(clip->Error().empty());
        auto source = engine.CreateSource();
        source->SetClip(clip);
        source->Play();
        EXPECT_FALSE(source->IsPlaying());
    }
}

TEST_F(AudioSdl, LoadsStillQueuedWhenTheEngineGoesFailInsteadOfStayingLoading) {
    std::vector<std::shared_ptr<AudioClip>> clips;
    {
        SdlAudioEngine engine;
        // Queues many loads so that some are likely to be waiting when the engine is destroyed at
        // the end of this scope.
        for (int i = 0; i < 50; ++i) clips.push_back(engine.LoadClip(Fixture("tone_1s.mp3")));
    }
    for (const auto& clip : clips) {
        ASSERT_NE(clip->LoadState(), AudioClipLoadState::Loading);
        // Either outcome is valid, since a clip may have finished before the engine went. The
        // shared pointers keep the clips readable afterwards.
        if (!clip->IsLoaded()) {
            EXPECT_EQ(clip->Error(), "loading cancelled");
        }
    }
}

TEST_F(AudioSdl, SourcesMayOutliveTheEngine) {
    // Declared outside the engine's scope so that Stop() and the destructor both run after the
    // engine has gone.
    std::unique_ptr<platform::AudioSource> source;
    {
        SdlAudioEngine engine;
        source = engine.CreateSource();
        source->SetClip(Load(engine, "tone_1s.mp3"));
        source->Play();
    }
    source->Stop();
    source.reset();
}

// Uses no fixture because AudioSdl would select the dummy driver itself, and the fallback would
// not be exercised.
TEST(AudioSdlDriver, FallsBackToTheDummyDriverAndSaysSo) {
    platform::testing::CapturingLog log;
    platform::ServiceSet set;
    set.log = &log;
    platform::ScopedServices services(set);
    EnvScope driver("SDL_AUDIODRIVER", "no-such-driver");
    SdlAudioEngine engine;
    EXPECT_TRUE(engine.IsOutputRunning());
    EXPECT_TRUE(log.HasInfo("dummy driver"));
    SdlMicrophone microphone;  // shares the fallen-back system
    EXPECT_FALSE(microphone.Devices().empty());
}

class AudioMicrophone : public AudioSdl {};

TEST_F(AudioMicrophone, LoopingCaptureWrapsAroundItsClip) {
    SdlMicrophone microphone;
    const auto devices = microphone.Devices();
    ASSERT_FALSE(devices.empty());
    const auto clip = microphone.Start(devices[0], true, 1, 16000);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->Samples(), 16000);
    EXPECT_EQ(clip->Channels(), 1);
    EXPECT_EQ(clip->Frequency(), 16000);
    EXPECT_TRUE(microphone.IsRecording(devices[0]));

    std::int64_t highest = 0;
    EXPECT_TRUE(WaitUntil([&] {
        const auto position = microphone.Position(devices[0]);
        EXPECT_GE(position, 0);
        EXPECT_LT(position, clip->Samples());
        // A position below the highest one seen means the write point passed the end: 15800
        // followed by 300 is a wrap.
        const bool wrapped = position < highest;
        highest = std::max(highest, position);
        return wrapped;
    }));
    std::vector<float> frame(640);
    // Starts at sample 15900 of 16000, so 100 samples come from the end and the other 540 from the
    // start of the clip.
    EXPECT_TRUE(clip->GetData(frame, clip->Samples() - 100));  // across the clip's end
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](float s) { return s == 0.0f; }));  // the dummy's silence

    microphone.End(devices[0]);
    EXPECT_FALSE(microphone.IsRecording(devices[0]));
    EXPECT_EQ(microphone.Position(devices[0]), 0);
}

TEST_F(AudioMicrophone, CaptureWithoutLoopEndsWhenItsClipIsFull) {
    SdlMicrophone microphone;
    const auto clip = microphone.Start("", false, 1, 8000);
    ASSERT_TRUE(clip);
    EXPECT_TRUE(WaitUntil([&] { return !microphone.IsRecording(""); }));
    // A capture that fills its clip keeps its final position, 1 s at 8000 Hz being 8000 samples,
    // whereas End() resets it to 0.
    EXPECT_EQ(microphone.Position(""), 8000);
}

TEST_F(AudioMicrophone, StartFailsCleanly) {
    SdlMicrophone microphone;
    struct Case {
        const char* device;
        int seconds;
        int rate;
    };
    // Each case spoils one thing: the device name, the length, the rate, or the total size, where
    // 100000 s at 16000 Hz would need 1.6 billion samples.
    for (const Case& c : {Case{"no such microphone", 1, 16000}, Case{"", 0, 16000}, Case{"", 1, 0},
                          Case{"", 100000, 16000}}) {
        SCOPED_TRACE(::testing::Message() << c.device << " " << c.seconds << " s " << c.rate << " Hz");
        // Emptied for each case, so an error found below cannot be left over from the one before.
        log.Clear();
        EXPECT_FALSE(microphone.Start(c.device, true, c.seconds, c.rate));
        EXPECT_FALSE(microphone.IsRecording(c.device));
        EXPECT_FALSE(log.Errors().empty());
    }
}

}  // namespace
