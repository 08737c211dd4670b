/*
 * Runs the Mixer without an audio device: tests pull buffers by hand through Output::Render, and
 * playback moves on by the frames rendered. Sources are converted to the output's rate and
 * channels, passed through their callback and volume, summed and limited to full scale. PCM clips
 * with constant or ramp samples make the expected output easy to state. MP3 clips are decoded on
 * another thread, so those tests poll with RenderUntil and do not count on a given buffer having
 * sound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/AudioTestSupport.h"
#include "platform/audio/Mixer.h"

namespace {

using audio_test::Fixture;
using platform::AudioClip;
using platform::AudioSource;
using platform::Mixer;

// A clip whose channels hold constant values.
std::shared_ptr<AudioClip> ConstantClip(std::int64_t frames, int rate, const std::vector<float>& values) {
    auto clip = AudioClip::Create("constant", frames, static_cast<int>(values.size()), rate);
    std::vector<float> data;
    // Samples are interleaved, one copy of the values per frame: {0.25, -0.5} becomes 0.25, -0.5,
    // 0.25, -0.5 and so on. A constant signal keeps its value through rate conversion, which
    // allows exact comparisons.
    for (std::int64_t i = 0; i < frames; ++i) data.insert(data.end(), values.begin(), values.end());
    clip->SetData(data, 0);
    return clip;
}

// Mono, sample i = i / frames.
std::shared_ptr<AudioClip> RampClip(std::int64_t frames, int rate) {
    auto clip = AudioClip::Create("ramp", frames, 1, rate);
    std::vector<float> data(static_cast<std::size_t>(frames));
    // Each sample tells its own place in the clip. With 8000 frames at 8000 Hz its value is also
    // the time in seconds, so 0.5 is heard half a second in.
    for (std::int64_t i = 0; i < frames; ++i) data[i] = static_cast<float>(i) / static_cast<float>(frames);
    clip->SetData(data, 0);
    return clip;
}

// A mixer with a fixed output format. maxFrames is the most the mixer handles in one piece; a
// longer Render is split up.
struct Output {
    std::shared_ptr<Mixer> mixer = Mixer::Make();
    int channels;
    explicit Output(int rate, int outChannels, int maxFrames = 512) : channels(outChannels) {
        mixer->SetFormat(rate, outChannels, maxFrames);
    }
    std::vector<float> Render(int frames) {
        // The buffer starts out at 9, far beyond full scale, so samples that Render failed to
        // write stand out and do not pass for silence.
        std::vector<float> out(static_cast<std::size_t>(frames * channels), 9.0f);
        mixer->Render(out);
        return out;
    }
};

float Peak(const std::vector<float>& samples) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    return peak;
}

TEST(AudioMixer, ConvertsRateAndChannelsToTheOutput) {
    struct Case {
        int clipRate;
        std::vector<float> clipValues;  // one per clip channel
        int outRate;
        int outChannels;
        std::vector<float> expected;  // one per output channel
    };
    // A mono clip goes to both stereo channels, stereo to mono takes the mean, (0.25 - 0.5) / 2 =
    // -0.125, and output channels the clip has no match for stay silent.
    const std::vector<Case> cases{
        {16000, {0.25f}, 48000, 2, {0.25f, 0.25f}},
        {48000, {0.25f, -0.5f}, 48000, 1, {-0.125f}},
        {44100, {0.25f, -0.5f}, 48000, 2, {0.25f, -0.5f}},
        {44100, {0.25f, -0.5f}, 48000, 4, {0.25f, -0.5f, 0.0f, 0.0f}},
        {96000, {0.25f}, 48000, 1, {0.25f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.clipRate << " Hz x" << c.clipValues.size() << " -> " << c.outRate
                                          << " Hz x" << c.outChannels);
        Output output(c.outRate, c.outChannels);
        auto source = output.mixer->CreateSource();
        // Two seconds of clip against 480 frames of output, 10 ms at 48000 Hz, so the end of the
        // clip plays no part here.
        source->SetClip(ConstantClip(c.clipRate * 2, c.clipRate, c.clipValues));
        source->Play();
        constexpr int Frames = 480;
        const auto out = output.Render(Frames);
        for (int f = 0; f < Frames; ++f) {
            for (int ch = 0; ch < c.outChannels; ++ch) {
                ASSERT_FLOAT_EQ(out[f * c.outChannels + ch], c.expected[ch]) << "frame " << f;
            }
        }
        // The clip advances at its own rate, whatever the output's.
        EXPECT_NEAR(source->Time(), static_cast<double>(Frames) / c.outRate, 3.0 / c.clipRate);
    }
}

TEST(AudioMixer, ClipPlaysToItsEndAndStopsByItself) {
    Output output(8000, 1);
    auto source = output.mixer->CreateSource();
    source->SetClip(ConstantClip(800, 8000, {0.5f}));  // 0.1 s
    source->Play();
    auto out = output.Render(512);
    EXPECT_TRUE(source->IsPlaying());
    EXPECT_NEAR(source->Time(), 512.0 / 8000, 0.001);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.5f; }));

    out = output.Render(512);
    EXPECT_FALSE(source->IsPlaying());
    EXPECT_EQ(source->Time(), 0.0);
    const auto sounding = std::count(out.begin(), out.end(), 0.5f);
    // The first buffer used 512 of the 800 frames, so about 288 are left to sound in this one. Two
    // frames of slack are allowed, and the silence must begin right after the last sounding
    // sample.
    EXPECT_NEAR(static_cast<double>(sounding), 800 - 512, 2);
    EXPECT_TRUE(std::all_of(out.begin() + sounding, out.end(), [](float s) { return s == 0.0f; }));
    // A source that has ended stays silent; it does not start over by itself.
    EXPECT_EQ(Peak(output.Render(512)), 0.0f);

    source->Play();  // from the start again
    out = output.Render(512);
    EXPECT_TRUE(source->IsPlaying());
    EXPECT_EQ(Peak(out), 0.5f);
}

TEST(AudioMixer, LoopingClipWrapsWithoutAGap) {
    Output output(8000, 1);
    auto source = output.mixer->CreateSource();
    source->SetClip(ConstantClip(300, 8000, {0.5f}));
    source->SetLoop(true);
    source->Play();
    // Four buffers are 2048 frames, nearly seven rounds of the 300-frame clip. Each buffer is
    // longer than the clip, so each contains a seam where a gap would show.
    for (int i = 0; i < 4; ++i) {
        const auto out = output.Render(512);
        ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.5f; })) << "buffer " << i;
    }
    EXPECT_TRUE(source->IsPlaying());
    // The time wraps along with the clip and does not add up over the rounds.
    EXPECT_LT(source->Time(), 300.0 / 8000);
}

TEST(AudioMixer, SetTimeMovesWhatIsPlayed) {
    Output output(8000, 1);
    auto source = output.mixer->CreateSource();
    source->SetClip(RampClip(8000, 8000));
    // A stopped source keeps the time it is given, and Play starts from there.
    source->SetTime(0.5);
    EXPECT_DOUBLE_EQ(source->Time(), 0.5);
    source->Play();
    auto out = output.Render(16);
    EXPECT_NEAR(out[0], 0.5f, 0.001f);

    source->SetTime(0.25);  // while playing
    out = output.Render(16);
    EXPECT_NEAR(out[0], 0.25f, 0.001f);

    // Times outside the clip are clamped: a negative one becomes 0, and one past the end becomes
    // the last frame.
    source->SetTime(-3);
    EXPECT_EQ(source->Time(), 0.0);
    source->SetTime(99);  // the last frame: the clip ends at once
    output.Render(16);
    EXPECT_FALSE(source->IsPlaying());

    source->SetTime(0.5);
    source->Play();
    // Stop rewinds as well as silences, so the 0.5 set before is gone.
    source->Stop();
    EXPECT_EQ(source->Time(), 0.0);
    EXPECT_EQ(Peak(output.Render(16)), 0.0f);
}

TEST(AudioMixer, PlayNeedsALoadedClip) {
    Output output(8000, 1);
    auto source = output.mixer->CreateSource();
    source->Play();
    EXPECT_FALSE(source->IsPlaying());

    const auto pending = AudioClip::CreatePending("later");
    source->SetClip(pending);
    // Play has no effect while the clip is still loading, and works once CompletePcm has made it
    // loaded.
    source->Play();
    EXPECT_FALSE(source->IsPlaying());
    pending->CompletePcm(800, 1, 8000);
    source->Play();
    EXPECT_TRUE(source->IsPlaying());

    const auto failed = AudioClip::CreatePending("broken");
    failed->Fail("bad");
    // The source is playing at this point; assigning the failed clip is enough to end that, before
    // Play is tried.
    source->SetClip(failed);
    EXPECT_FALSE(source->IsPlaying());
    source->Play();
    EXPECT_FALSE(source->IsPlaying());
    EXPECT_EQ(source->Time(), 0.0);
}

TEST(AudioMixer, BufferCallbackSeesTheOutputFormatAndMayReplaceTheSamples) {
    Output output(48000, 2);
    auto source = output.mixer->CreateSource();
    source->SetClip(ConstantClip(16000, 16000, {0.0f}));
    source->SetLoop(true);
    // The volume is applied after the callback, so the 0.8 it writes comes out as 0.8 * 0.5 = 0.4.
    // The clip itself is silent, which leaves the callback as the only source of sound.
    source->SetVolume(0.5f);
    int calls = 0;
    std::size_t size = 0;
    int channels = 0;
    source->SetBufferCallback([&](std::span<float> data, int dataChannels) {
        ++calls;
        size = data.size();
        channels = dataChannels;
        std::fill(data.begin(), data.end(), 0.8f);
    });
    output.Render(256);
    EXPECT_EQ(calls, 0);  // not while stopped

    source->Play();
    const auto out = output.Render(256);
    EXPECT_EQ(calls, 1);
    // The callback works on interleaved output samples, 256 frames * 2 channels = 512, although
    // the clip is mono at 16000 Hz.
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(channels, 2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.4f; }));

    // A buffer larger than the output said comes in pieces of at most its size.
    output.Render(1200);
    // With at most 512 frames in a piece, 1200 frames take three pieces, 512 + 512 + 176, so three
    // calls are added to the first.
    EXPECT_EQ(calls, 4);

    source->SetBufferCallback(nullptr);
    output.Render(256);
    EXPECT_EQ(calls, 4);
}

TEST(AudioMixer, MixesSourcesAndStopAllStopsEveryOne) {
    Output output(8000, 1);
    auto a = output.mixer->CreateSource();
    auto b = output.mixer->CreateSource();
    a->SetClip(ConstantClip(8000, 8000, {0.25f}));
    b->SetClip(ConstantClip(8000, 8000, {0.5f}));
    a->Play();
    b->Play();
    auto out = output.Render(64);
    EXPECT_FLOAT_EQ(out[10], 0.75f);
    // Lifts the sum to 0.25 + 0.9 = 1.15, past full scale, to bring the limiter in.
    b->SetClip(ConstantClip(8000, 8000, {0.9f}));
    b->Play();
    out = output.Render(64);
    EXPECT_FLOAT_EQ(out[10], 1.0f);  // limited to full scale

    output.mixer->StopAll();
    EXPECT_FALSE(a->IsPlaying());
    EXPECT_FALSE(b->IsPlaying());
    EXPECT_EQ(a->Time(), 0.0);
    EXPECT_EQ(Peak(output.Render(64)), 0.0f);

    b.reset();  // a destroyed source leaves the mix
    // StopAll ends playback but leaves the sources in the mix, so this one can be started again.
    // Hearing exactly 0.25 shows that the other no longer adds anything.
    a->Play();
    EXPECT_FLOAT_EQ(output.Render(64)[10], 0.25f);
}

// Renders until `enough` says so, giving the decoder thread time when it has nothing ready.
template <typename Check>
void RenderUntil(Output& output, int frames, Check enough) {
    // The bound turns a decoder that never delivers into a failed test and not an endless loop.
    // FAIL returns from this function only, so the caller's remaining checks still run.
    for (int i = 0; i < 20000; ++i) {
        const auto out = output.Render(frames);
        if (enough(out)) return;
        // A silent buffer may mean that the decoder has fallen behind. Without the pause, the loop
        // could use up its turns before anything was decoded; buffers with sound go on at once.
        if (Peak(out) == 0.0f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "gave up rendering";
}

TEST(AudioMixer, Mp3ClipIsDecodedWhilePlayingToItsEnd) {
    Output output(48000, 2, 1024);
    auto source = output.mixer->CreateSource();
    const auto clip = AudioClip::LoadMp3File(Fixture("tone_1s.mp3"));
    ASSERT_TRUE(clip->IsLoaded()) << clip->Error();
    source->SetClip(clip);
    source->Play();
    std::size_t soundingFrames = 0;
    double lastTime = 0;
    RenderUntil(output, 1024, [&](const std::vector<float>& out) {
        // Steps by two because the output is stereo. Frames that are zero in both channels are
        // left out, so buffers rendered while waiting for the decoder do not count.
        for (std::size_t f = 0; f < out.size(); f += 2) soundingFrames += (out[f] != 0.0f || out[f + 1] != 0.0f);
        // The time goes back to 0 when the clip ends, so it is recorded only while playing;
        // otherwise the final buffer would break the rising order and wipe out the last value.
        if (source->IsPlaying()) {
            EXPECT_GE(source->Time(), lastTime);
            lastTime = source->Time();
        }
        return !source->IsPlaying();
    });
    // The last recorded time may lie a buffer short of the end, 1024 / 48000 = about 0.021 s,
    // which the 0.05 s allows for.
    EXPECT_GT(lastTime, clip->Length() - 0.05);
    EXPECT_EQ(source->Time(), 0.0);
    // The tolerance is 960 frames out of roughly 48000, so losing or repeating a longer stretch of
    // the clip would fail.
    EXPECT_NEAR(static_cast<double>(soundingFrames), clip->Length() * 48000, 0.02 * 48000);
}

TEST(AudioMixer, Mp3SeekDecodesFromTheNewPlace) {
    // Silent in its first second, loud in its second.
    Output output(48000, 2, 1024);
    auto source = output.mixer->CreateSource();
    const auto clip = AudioClip::LoadMp3File(Fixture("step_2s.mp3"));
    ASSERT_TRUE(clip->IsLoaded()) << clip->Error();
    source->SetClip(clip);
    source->SetTime(1.25);
    EXPECT_DOUBLE_EQ(source->Time(), 1.25);
    source->Play();
    // Waiting for loud output makes sure that the loud part has been decoded before the seek back,
    // which is what gives the second half of the test its meaning.
    RenderUntil(output, 1024, [](const std::vector<float>& out) { return Peak(out) > 0.3f; });
    EXPECT_GE(source->Time(), 1.25);

    // Back into the silent part while playing: what was decoded ahead of the loud part is dropped.
    source->SetTime(0.2);
    float peak = 0;
    RenderUntil(output, 1024, [&](const std::vector<float>& out) {
        // The peak is gathered over all the buffers, since leftover loud samples could show up in
        // just the first one after the seek.
        peak = std::max(peak, Peak(out));
        // Ends at 0.6 s, long enough to let leftovers be heard and well before the loud part
        // begins at 1 s.
        return source->Time() > 0.6;
    });
    EXPECT_LT(peak, 0.01f);
    // Had the seek been ignored, the time would still be past 1.25 and the loop would have ended
    // at its first buffer; this bound catches that.
    EXPECT_LT(source->Time(), 1.0);
}

}  // namespace
