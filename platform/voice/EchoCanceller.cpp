/*
 * Passes each 20 ms capture block through Speex's echo canceller and then, in place, through its
 * preprocessor, and keeps smoothed energies from which the echo reduction is reported in dB. The
 * constructor ties the preprocessor to the canceller's state, so a block has to visit the
 * canceller first.
 */
#include "platform/voice/EchoCanceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace platform::voice {

namespace {

constexpr int NoiseSuppressDb = -25;
// Far-end blocks quieter than this (mean square, 16-bit units: about -60 dBFS) do not count.
constexpr double FarActive = 1000.0;
constexpr double Smoothing = 0.05;

double MeanSquare(std::span<const std::int16_t> samples) {
    double sum = 0;
    for (const std::int16_t sample : samples) sum += static_cast<double>(sample) * sample;
    return sum / static_cast<double>(samples.size());
}

}  // namespace

EchoCanceller::EchoCanceller() {
    echo = speex_echo_state_init(BlockSamples, TailSamples);
    int rate = SampleRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    preprocess = speex_preprocess_state_init(BlockSamples, SampleRate);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    int on = 1;
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    int suppress = NoiseSuppressDb;
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
}

EchoCanceller::~EchoCanceller() {
    // The preprocessor holds a pointer to the canceller's state, so it goes first.
    speex_preprocess_state_destroy(preprocess);
    speex_echo_state_destroy(echo);
}

void EchoCanceller::Process(std::span<const std::int16_t, BlockSamples> capture,
                            std::span<const std::int16_t, BlockSamples> reference,
                            std::span<std::int16_t, BlockSamples> out) {
    const double far = MeanSquare(reference);
    const double in = MeanSquare(capture);
    speex_echo_cancellation(echo, capture.data(), reference.data(), out.data());
    speex_preprocess_run(preprocess, out.data());
    ++blocks;
    // With a quiet far end there is no echo to measure, and near speech would pull the ratio
    // towards 0 dB.
    if (far < FarActive) return;
    inEnergy += Smoothing * (in - inEnergy);
    outEnergy += Smoothing * (MeanSquare(out) - outEnergy);
}

void EchoCanceller::Reset() {
    speex_echo_state_reset(echo);
    blocks = 0;
    inEnergy = 0;
    outEnergy = 0;
}

double EchoCanceller::RecentErleDb() const {
    if (inEnergy <= 0) return 0;
    // Energies of 10000 in and 100 out give 20 dB; the floor keeps the division finite when the
    // output is all zeros.
    return 10.0 * std::log10(inEnergy / std::max(outEnergy, 1e-3));
}

}  // namespace platform::voice
