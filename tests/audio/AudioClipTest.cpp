/*
 * Covers the ways an AudioClip comes to be: loaded from an MP3 file, created with room for PCM
 * samples, or created pending and finished later. A bad file still gives a clip, in the Failed
 * state and with an error text, whereas Create gives null for a format it refuses. Compressed
 * clips keep the file's bytes and refuse GetData; PCM clips are read and written by frame,
 * wrapping at the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioTestSupport.h"
#include "platform/audio/AudioClip.h"

namespace {

using audio_test::Fixture;
using platform::AudioClip;
using platform::AudioClipLoadState;

TEST(AudioClip, Mp3LoadsCompressedWithItsFormatAndLength) {
    const auto clip = AudioClip::LoadMp3File(Fixture("tone_1s.mp3"));
    ASSERT_EQ(clip->LoadState(), AudioClipLoadState::Loaded) << clip->Error();
    EXPECT_EQ(clip->Name(), "tone_1s.mp3");
    EXPECT_TRUE(clip->IsCompressed());
    EXPECT_EQ(clip->Mp3Bytes().size(), std::filesystem::file_size(Fixture("tone_1s.mp3")));
    EXPECT_EQ(clip->Channels(), 1);
    EXPECT_EQ(clip->Frequency(), 44100);
    // MP3 audio comes in whole frames, so the length is only close to one second. At 44100 Hz a
    // frame of 1152 samples lasts about 0.026 s, which fits the tolerance.
    EXPECT_NEAR(clip->Length(), 1.0, 0.03);
    // Compressed clips have no samples to hand out.
    std::vector<float> out(16);
    EXPECT_FALSE(clip->GetData(out, 0));
}

TEST(AudioClip, CutFileReportsTheLengthItReallyHas) {
    // The header still promises 4 s; a clip that believed it would never be seen to end.
    const auto clip = AudioClip::LoadMp3File(Fixture("cut_4s.mp3"));
    ASSERT_TRUE(clip->IsLoaded()) << clip->Error();
    // The bounds are loose about where the cut falls, yet they rule out the promised 4 s.
    EXPECT_GT(clip->Length(), 1.5);
    EXPECT_LT(clip->Length(), 2.5);
}

TEST(AudioClip, UnreadableOrBrokenFilesFailWithAReason) {
    for (const char* name : {"missing.mp3", "empty.mp3", "text.mp3", "zeros.mp3"}) {
        SCOPED_TRACE(name);
        const auto clip = AudioClip::LoadMp3File(Fixture(name));
        EXPECT_EQ(clip->LoadState(), AudioClipLoadState::Failed);
        EXPECT_FALSE(clip->Error().empty());
        // The getters of a failed clip still answer, with zero length and no samples, so code that
        // asks for them needs no special case.
        EXPECT_EQ(clip->Length(), 0.0);
        EXPECT_EQ(clip->Samples(), 0);
    }
    const auto directory = AudioClip::LoadMp3File(Fixture(""));
    EXPECT_EQ(directory->LoadState(), AudioClipLoadState::Failed);
}

TEST(AudioClip, PcmDataWrapsAroundTheEnd) {
    const auto clip = AudioClip::Create("ring", 4, 2, 8000);
    ASSERT_TRUE(clip);
    EXPECT_FALSE(clip->IsCompressed());
    EXPECT_DOUBLE_EQ(clip->Length(), 4.0 / 8000);
    const std::vector<float> in{1, 2, 3, 4, 5, 6};  // three stereo frames from frame 3
    ASSERT_TRUE(clip->SetData(in, 3));
    std::vector<float> all(8);
    ASSERT_TRUE(clip->GetData(all, 0));
    // The clip has four frames and writing began at frame 3: 1, 2 land there, then 3, 4 and 5, 6
    // wrap to frames 0 and 1. Frame 2 was not written and reads as zero.
    EXPECT_EQ(all, (std::vector<float>{3, 4, 5, 6, 0, 0, 1, 2}));
    std::vector<float> wrapped(4);
    ASSERT_TRUE(clip->GetData(wrapped, 7));  // frame 7 is frame 3
    EXPECT_EQ(wrapped, (std::vector<float>{1, 2, 3, 4}));

    // Three floats are one and a half stereo frames, and a partial frame is refused.
    std::vector<float> halfFrame(3);
    EXPECT_FALSE(clip->GetData(halfFrame, 0));
    // Ten floats are five frames, one more than the clip has. Wrapping does not stretch to reading
    // a frame twice in one call.
    std::vector<float> tooLong(10);
    EXPECT_FALSE(clip->GetData(tooLong, 0));
}

TEST(AudioClip, InvalidPcmFormatsMakeNoClip) {
    struct Case {
        std::int64_t samples;
        int channels;
        int rate;
    };
    // Each row has one field out of range. The rows with nine channels and with 10 MHz show that
    // there are upper limits too.
    for (const Case& c : {Case{0, 1, 16000}, Case{-5, 1, 16000}, Case{100, 0, 16000}, Case{100, 9, 16000},
                          Case{100, 1, 0}, Case{100, 1, 10'000'000}}) {
        SCOPED_TRACE(::testing::Message() << c.samples << " " << c.channels << " " << c.rate);
        EXPECT_FALSE(AudioClip::Create("bad", c.samples, c.channels, c.rate));
    }
}

TEST(AudioClip, PendingClipIsCompletedOnce) {
    const auto clip = AudioClip::CreatePending("later");
    EXPECT_EQ(clip->LoadState(), AudioClipLoadState::Loading);
    EXPECT_EQ(clip->Length(), 0.0);
    // The first completion settles the clip: the CompletePcm that follows would make it one second
    // long, but state, error and length stay as Fail left them.
    clip->Fail("no such file");
    clip->CompletePcm(8000, 1, 8000);
    EXPECT_EQ(clip->LoadState(), AudioClipLoadState::Failed);
    EXPECT_EQ(clip->Error(), "no such file");
    EXPECT_EQ(clip->Length(), 0.0);
}

}  // namespace
