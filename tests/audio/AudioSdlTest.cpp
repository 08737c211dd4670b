/*
 * Exercises SDL audio playback and capture on real audio threads, plus the choice of driver. A
 * playback test typically loads a clip, waits until loading settles, hands it to a source and
 * polls that source until the expected state shows. The fixture installs the log and picks the
 * driver before a test body runs. The driver tests do that themselves, because the environment has
 * to be set before the engine opens SDL. What callbacks report comes back through atomics, since
 * they run on the output's thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio/AudioTestSupport.h"
#include "platform/testing/EnvScope.h"
#include "platform/Services.h"
#include "platform/audio/SdlAudioEngine.h"
#include "platform/audio/SdlAudioSystem.h"
#include "platform/audio/SdlMicrophone.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/SteppedHost.h"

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
    // LoadClip returns while the clip may still be loading, so this waits until the state leaves
    // Loading. A failed clip is returned as well, and callers check the outcome. The check is
    // EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
    std::shared_ptr<AudioClip> Load(SdlAudioEngine& engine, const char* name) {
        auto clip = engine.LoadClip(Fixture(name));
        EXPECT_TRUE(WaitUntil([&] { return clip->LoadState() != AudioClipLoadState::Loading; }));
        return clip;
    }

    // Declared before the services, which hold a pointer to it, so it is destroyed after them.
    platform::testing::CapturingLog log;
    platform::ScopedServices services{[this] {
        platform::ServiceSet set;
        set.log = &log;
        return set;
    }()};
    // Set while the fixture is constructed, so an engine or microphone made in a test body already
    // finds it.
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
        // Time reads 0 once the source has ended, so the furthest position is kept: a clip that
        // ends between these two calls cannot lower it. For a clip of 1.0 s the value kept must
        // pass 0.5.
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
    // Atomic because the callback writes it on another thread. Relaxed order is enough: no other
    // data is published through it, and the callback is its one writer.
    std::atomic<float> peak{0};
    source->SetBufferCallback([&](std::span<float> data, int) {
        for (float s : data) {
            if (std::abs(s) > peak.load(std::memory_order_relaxed)) peak.store(std::abs(s), std::memory_order_relaxed);
        }
    });
    // The position is set while the source is stopped. It must read back at once and still hold
    // when Play follows.
    source->SetTime(1.5);
    EXPECT_DOUBLE_EQ(source->Time(), 1.5);
    source->Play();
    // Starts far above the seek target, so the first position sampled replaces it.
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
    // 16000 samples in one channel at 16000 Hz last one second. Looping keeps this source from
    // ending by itself, so if it stops, the restart stopped it.
    loop->SetClip(AudioClip::Create("silence", 16000, 1, 16000));
    loop->SetLoop(true);
    music->Play();
    loop->Play();
    // The position has to leave 0 first, or the later check that it went back to 0 would prove
    // nothing.
    ASSERT_TRUE(WaitUntil([&] { return music->Time() > 0.1; }));

    int raised = 0;
    bool stoppedWhenRaised = false;
    // The counters are plain variables read straight after Reinitialise, without a wait: the event
    // is expected inside that call.
    engine.Reinitialised.Subscribe([&] {
        ++raised;
        // Sampled inside the handler, to show that the sources had stopped before the event and
        // not merely by the time the call returned.
        stoppedWhenRaised = !music->IsPlaying() && !loop->IsPlaying();
    });
    EXPECT_TRUE(engine.Reinitialise());
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(stoppedWhenRaised);
    // The restart drops the position, so a player that wants to resume must have remembered it
    // beforehand.
    EXPECT_EQ(music->Time(), 0.0);
    EXPECT_TRUE(engine.IsOutputRunning());

    // What a player does after a restart: back to where it was, and on.
    music->SetTime(1.0);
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
    std::atomic<pid_t> caller{0};
    source->SetBufferCallback([&](std::span<float> data, int dataChannels) {
        channels.store(dataChannels);
        size.store(data.size());
        // The kernel's thread id, which is also the name of the thread's entry under
        // /proc/self/task.
        caller.store(::gettid());
        // Counted last: once the test sees the third call, the channels, size and thread id of a
        // call have been stored too.
        calls.fetch_add(1);
    });
    source->Play();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
    EXPECT_EQ(channels.load(), engine.OutputChannels());
    EXPECT_GT(size.load(), 0u);
    // The span counts samples across the channels, so it must hold whole frames: with 2 channels
    // 960 samples are 480 frames, while 961 would split one.
    EXPECT_EQ(size.load() % static_cast<std::size_t>(engine.OutputChannels()), 0u);
    // The thread must be seen alive here, or its absence after the stop would say nothing.
    ASSERT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(caller.load())));

    engine.StopOutput();
    EXPECT_FALSE(engine.IsOutputRunning());
    const int stoppedAt = calls.load();
    // Stopped means the thread that called back has ended: nothing can call after that.
    EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(caller.load())));
    EXPECT_EQ(calls.load(), stoppedAt);
    EXPECT_TRUE(source->IsPlaying());  // the output stopped, not the source

    ASSERT_TRUE(engine.StartOutput());
    // No second Play: the source was still playing, so restarting the output is enough to bring
    // the callbacks back.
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
        // Playing a clip that failed to load must leave the source stopped, not waiting for data.
        source->Play();
        EXPECT_FALSE(source->IsPlaying());
    }
}

TEST_F(AudioSdl, LoadsStillQueuedWhenTheEngineGoesFailInsteadOfStayingLoading) {
    // Held outside the engine's scope, so the clips can be examined after it is destroyed.
    std::vector<std::shared_ptr<AudioClip>> clips;
    {
        SdlAudioEngine engine;
        // So many loads at once make it likely that some are still waiting when the engine is
        // destroyed.
        for (int i = 0; i < 50; ++i) clips.push_back(engine.LoadClip(Fixture("tone_1s.mp3")));
    }
    for (const auto& clip : clips) {
        // There is no wait here: the engine's destructor must have settled the clips before it
        // returned.
        ASSERT_NE(clip->LoadState(), AudioClipLoadState::Loading);
        // Loads that finished in time are fine too, so the cancellation text is required just of
        // the others.
        if (!clip->IsLoaded()) {
            EXPECT_EQ(clip->Error(), "loading cancelled");
        }
    }
}

TEST_F(AudioSdl, SourcesMayOutliveTheEngine) {
    std::unique_ptr<platform::AudioSource> source;
    {
        SdlAudioEngine engine;
        source = engine.CreateSource();
        source->SetClip(Load(engine, "tone_1s.mp3"));
        source->Play();
    }
    // The source was started and its engine is gone: stopping and releasing it must still work.
    source->Stop();
    source.reset();
}

TEST(AudioSdlDriver, FallsBackToTheDummyDriverAndSaysSo) {
    platform::testing::CapturingLog log;
    platform::ServiceSet set;
    set.log = &log;
    // Installed before the engine is made, because the fallback is logged while the engine opens
    // its output.
    platform::ScopedServices services(set);
    EnvScope driver("SDL_AUDIODRIVER", "no-such-driver");
    SdlAudioEngine engine;
    EXPECT_TRUE(engine.IsOutputRunning());
    EXPECT_TRUE(log.HasInfo("dummy driver"));
    SdlMicrophone microphone;  // shares the fallen-back system
    EXPECT_FALSE(microphone.Devices().empty());
}

// What reaches the process's stderr (the terminal) while it lives, from the libraries too.
class StderrCapture {
public:
    // Redirects the file descriptor itself, since C libraries write there without passing through
    // C++ streams. The flush sends text already buffered to the old target and not into the file.
    explicit StderrCapture(const std::filesystem::path& file) : path(file) {
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        std::FILE* into = std::fopen(path.c_str(), "w");
        dup2(fileno(into), STDERR_FILENO);
        // Descriptor 2 now has its own reference to the file, so closing this one leaves the
        // redirection in place.
        std::fclose(into);
    }
    ~StderrCapture() { Restore(); }
    // Ends the capture before reading, so what is written to stderr later is not included. A
    // second call reads the same file again.
    std::string Text() {
        Restore();
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void Restore() {
        // A negative value means stderr is already back, which makes the destructor harmless after
        // Text.
        if (saved < 0) return;
        // Must come before dup2, so that buffered text still lands in the file.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    std::filesystem::path path;
    int saved = -1;
};

// ALSA writes its errors on the terminal itself. Its default device here is a plug-in that does
// not exist (as on a machine without a card, where ALSA's own settings name card 0): the engine
// falls back to the dummy driver, and the terminal stays the app's.
TEST(AudioSdlDriver, AFailingAlsaPrintsNothingAndTheEngineFallsBack) {
    platform::testing::CapturingLog log;
    platform::ServiceSet set;
    set.log = &log;
    platform::ScopedServices services(set);
    platform::testing::TempFolder folder;
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // ALSA looks for them.
    std::ofstream(folder.Path() / "asound.conf") << "pcm.!default { type cadro_no_such_plugin }\n";
    EnvScope config("ALSA_CONFIG_PATH", (folder.Path() / "asound.conf").c_str());
    EnvScope driver("SDL_AUDIODRIVER", "alsa");
    // Declared after the folder, so stderr is restored before the folder object is destroyed.
    StderrCapture terminal(folder.Path() / "stderr");
    {
        SdlAudioEngine engine;
        EXPECT_TRUE(engine.IsOutputRunning());
        EXPECT_TRUE(platform::SdlAudioSystem::IsDummy());
    }
    // Read after the engine's scope has closed, so messages from its shutdown count as well.
    EXPECT_EQ(terminal.Text(), "");
}

// The disk driver stands for a sound card: asked for, it is what the engine opens, and it is fed;
// SDL's notes about it stay off the terminal.
TEST(AudioSdlDriver, TheDriverAskedForIsTheOneOpenedQuietly) {
    platform::testing::CapturingLog log;
    platform::ServiceSet set;
    set.log = &log;
    platform::ScopedServices services(set);
    platform::testing::TempFolder folder;
    const auto output = folder.Path() / "output.raw";
    EnvScope driver("SDL_AUDIODRIVER", "disk");
    EnvScope file("SDL_DISKAUDIOFILE", output.c_str());
    EnvScope delay("SDL_DISKAUDIODELAY", "1");
    StderrCapture terminal(folder.Path() / "stderr");
    {
        SdlAudioEngine engine;
        ASSERT_TRUE(engine.IsOutputRunning());
        EXPECT_EQ(platform::SdlAudioSystem::DriverName(), "disk");
        EXPECT_FALSE(log.HasInfo("dummy driver"));
        std::error_code ec;
        // On failure file_size returns the largest value of its type, which is greater than 0, so
        // the error code must be checked too. It is checked second because the call sets it.
        EXPECT_TRUE(WaitUntil([&] { return std::filesystem::file_size(output, ec) > 0 && !ec; }));
    }
    EXPECT_EQ(terminal.Text(), "");
}

// Where SDL could find an output, it looks; where nothing could be one, the dummy driver is
// taken without trying ALSA.
TEST(AudioSdlDriver, AnOutputMayExistWhereASoundServerACardOrAnAlsaSettingIs) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::vector<std::pair<std::string, std::string>> files;  // under the root: path, content
        bool mayExist;
    };
    const std::string runtime = "/run/user/1000";
    const std::vector<Case> cases = {
        {"nothing at all", {}, {}, false},
        {"ALSA without cards", {}, {{"/proc/asound/cards", "--- no soundcards ---\n"}}, false},
        {"a runtime folder without servers", {{"XDG_RUNTIME_DIR", runtime}}, {{runtime + "/bus", ""}}, false},
        {"an empty server address", {{"PULSE_SERVER", ""}}, {}, false},
        {"an ALSA card", {}, {{"/proc/asound/cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"}}, true},
        {"a PulseAudio socket", {{"XDG_RUNTIME_DIR", runtime}}, {{runtime + "/pulse/native", ""}}, true},
        {"a PipeWire socket", {{"XDG_RUNTIME_DIR", runtime}}, {{runtime + "/pipewire-0", ""}}, true},
        {"a system-wide PulseAudio", {}, {{"/run/pulse/native", ""}}, true},
        {"a PulseAudio address", {{"PULSE_SERVER", "tcp:10.0.0.2"}}, {}, true},
        {"a PipeWire remote", {{"PIPEWIRE_REMOTE", "pipewire-1"}}, {}, true},
        {"the machine's ALSA settings", {}, {{"/etc/asound.conf", "pcm.!default pulse\n"}}, true},
        {"the user's ALSA settings", {{"HOME", "/home/ann"}}, {{"/home/ann/.asoundrc", "pcm.!default usb\n"}}, true},
        {"ALSA settings elsewhere", {{"ALSA_CONFIG_PATH", "/opt/alsa.conf"}}, {}, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // A new root for each case, so files made for one cannot sway the next.
        platform::testing::TempFolder root;
        for (const auto& [path, content] : each.files) {
            // Joining an absolute path would discard the root and write to the machine's real
            // folders. Without its leading slash, /run/pulse/native lands at run/pulse/native
            // under the root.
            const auto file = root.Path() / std::filesystem::path(path).relative_path();
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << content;
        }
        // Answers as getenv does: null for a variable that is not set, an empty string for one set
        // to nothing. The empty server address case relies on that difference.
        const auto env = [&](const char* name) -> const char* {
            const auto found = each.environment.find(name);
            return found == each.environment.end() ? nullptr : found->second.c_str();
        };
        // Root and lookup are both passed in, so the result does not depend on the sound setup of
        // the machine running the test.
        EXPECT_EQ(platform::SdlAudioSystem::OutputMayExist(root.Path(), env), each.mayExist);
    }
}

// Inherits the log and the dummy driver, and gives the capture tests a suite name of their own.
class AudioMicrophone : public AudioSdl {};

TEST_F(AudioMicrophone, LoopingCaptureWrapsAroundItsClip) {
    SdlMicrophone microphone;
    const auto devices = microphone.Devices();
    ASSERT_FALSE(devices.empty());
    // One second at 16000 Hz in one channel gives the 16000 samples expected below.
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
        // A position below the highest one seen means the capture went past the end and began
        // again, such as 120 after 15900. It is compared before the highest is updated.
        const bool wrapped = position < highest;
        highest = std::max(highest, position);
        return wrapped;
    }));
    std::vector<float> frame(640);
    // Starting at 15900, the 640 samples take 100 from the clip's end and 540 from its beginning.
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
    // Nobody called End, so the position stays at the full length, 8000, one past the last sample.
    // After End it reads 0, as the looping test checks.
    EXPECT_EQ(microphone.Position(""), 8000);
}

TEST_F(AudioMicrophone, StartFailsCleanly) {
    SdlMicrophone microphone;
    struct Case {
        const char* device;
        int seconds;
        int rate;
    };
    // An unknown device, no duration, no rate, and a length of 100000 × 16000 = 1.6 billion
    // samples, which would take 6.4 GB as floats.
    for (const Case& c : {Case{"no such microphone", 1, 16000}, Case{"", 0, 16000}, Case{"", 1, 0},
                          Case{"", 100000, 16000}}) {
        SCOPED_TRACE(::testing::Message() << c.device << " " << c.seconds << " s " << c.rate << " Hz");
        // Emptied for each case, so the error found below was logged by this Start and not by an
        // earlier one.
        log.Clear();
        EXPECT_FALSE(microphone.Start(c.device, true, c.seconds, c.rate));
        EXPECT_FALSE(microphone.IsRecording(c.device));
        EXPECT_FALSE(log.Errors().empty());
    }
}

}  // namespace
