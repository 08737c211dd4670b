/*
 * Measures how far the echo canceller lowers a known echo and how much of a local talker it
 * leaves. Signals are made as floats, turned into 16-bit samples, fed block by block with capture
 * and reference side by side, and turned back so that levels compare as RMS ratios in decibels.
 * One canceller serves both halves of the test, so the talker meets a filter that has already
 * adapted to the echo.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/voice/EchoCanceller.h"
#include "voice/VoiceSignals.h"

namespace {

using platform::voice::EchoCanceller;
constexpr int Block = EchoCanceller::BlockSamples;

// Runs the canceller over whole blocks of `capture` with `reference`; the cleaned capture.
std::vector<float> Cancel(EchoCanceller& canceller, const std::vector<float>& capture,
                          const std::vector<float>& reference) {
    const auto near = cadro::testing::ToS16(capture);
    const auto far = cadro::testing::ToS16(reference);
    // Rounded down to whole blocks, so a partial last block is left out. The loop checks only the
    // capture's length: the reference must be at least as long.
    std::vector<float> out(capture.size() / Block * Block);
    std::array<std::int16_t, Block> clean{};
    for (std::size_t at = 0; at + Block <= capture.size(); at += Block) {
        canceller.Process(std::span<const std::int16_t, Block>(near.data() + at, Block),
                          std::span<const std::int16_t, Block>(far.data() + at, Block), clean);
        for (int i = 0; i < Block; ++i) out[at + i] = static_cast<float>(clean[i]) / 32768.0f;
    }
    return out;
}

// For amplitudes, not powers: a ratio of 10 gives 20 dB, a half about -6 dB.
double Db(double ratio) { return 20.0 * std::log10(ratio); }

TEST(VoiceEchoCanceller, RemovesTheFarEndOfAShortRoomAndKeepsTheNearTalker) {
    constexpr int Rate = 16000;
    const auto far = cadro::testing::SpeechLike(6.0, 3);
    auto capture = cadro::testing::EchoOf(far, 60, -6, 0.001);
    EchoCanceller canceller;
    // Far end alone: after 2 s of convergence the echo must be far below what was captured.
    const auto out = Cancel(canceller, capture, far);
    const std::span<const float> tailIn(capture.data() + 2 * Rate, 4 * Rate);
    const std::span<const float> tailOut(out.data() + 2 * Rate, 4 * Rate);
    const double erle = Db(cadro::testing::Rms(tailIn) / cadro::testing::Rms(tailOut));
    EXPECT_GT(erle, 20.0) << "echo return loss enhancement";
    EXPECT_GT(canceller.RecentErleDb(), 10.0) << "the running estimate sees it too";

    // Then a near-end talker alone keeps most of his level.
    const auto talker = cadro::testing::SpeechLike(2.0, 9);
    // With a silent reference there is no echo to remove, so any level lost is the canceller's
    // doing.
    const std::vector<float> silence(talker.size(), 0.0f);
    const auto talk = Cancel(canceller, talker, silence);
    const double kept = Db(cadro::testing::Rms(talk) / cadro::testing::Rms(talker));
    EXPECT_GT(kept, -6.0) << "a near-end talker without far end passes";
}

}  // namespace
