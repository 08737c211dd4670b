#pragma once

// Signals for the voice tests and benchmarks: speech-like sound, raw PCM files as SDL's disk audio
// driver reads and writes them, and cross-correlation to find one signal inside another.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace cadro::testing {

// Voiced, speech-like sound at 16 kHz: a glottal pulse train whose pitch wanders between 100 and
// 200 Hz through two moving formant resonators, in syllables of about 200 ms. Deterministic for a
// seed; peaks near 0.5.
inline std::vector<float> SpeechLike(double seconds, unsigned seed = 1) {
    constexpr double Rate = 16000;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto count = static_cast<std::size_t>(seconds * Rate);
    std::vector<float> out(count);
    double phase = 0;
    double y1[2] = {0, 0};
    double y2[2] = {0, 0};
    double syllableStart = 0;
    double syllableLength = 0.2;
    double pitch = 140;
    double formants[2] = {700, 1200};
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / Rate;
        if (t - syllableStart >= syllableLength) {
            syllableStart = t;
            syllableLength = 0.12 + 0.18 * unit(random);
            pitch = 100 + 100 * unit(random);
            formants[0] = 300 + 600 * unit(random);
            formants[1] = 900 + 1600 * unit(random);
        }
        const double within = (t - syllableStart) / syllableLength;
        const double envelope = within < 0.8 ? std::sin(std::numbers::pi * within / 0.8) : 0.0;
        phase += pitch * (1 + 0.05 * std::sin(2 * std::numbers::pi * 3 * t)) / Rate;
        double excitation = 0;
        if (phase >= 1) {
            phase -= 1;
            excitation = 1;
        }
        excitation += 0.02 * (unit(random) - 0.5);
        double value = 0;
        for (int f = 0; f < 2; ++f) {
            const double r = 0.97;
            const double w = 2 * std::numbers::pi * formants[f] / Rate;
            const double y = excitation + 2 * r * std::cos(w) * y1[f] - r * r * y2[f];
            y2[f] = y1[f];
            y1[f] = y;
            value += y;
        }
        out[i] = static_cast<float>(0.02 * envelope * value);
    }
    const float peak = std::max(1e-6f, *std::max_element(out.begin(), out.end(), [](float a, float b) {
        return std::abs(a) < std::abs(b);
    }));
    for (float& v : out) v = 0.5f * v / std::abs(peak);
    return out;
}

inline std::vector<std::int16_t> ToS16(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    }
    return out;
}

// Signed 16-bit little-endian mono, as the disk driver's capture reads it.
inline void WriteS16(const std::filesystem::path& path, std::span<const float> samples) {
    std::ofstream out(path, std::ios::binary);
    for (const std::int16_t s : ToS16(samples)) {
        const auto bits = static_cast<std::uint16_t>(s);
        out.put(static_cast<char>(bits & 0xFF));
        out.put(static_cast<char>(bits >> 8));
    }
}

inline std::vector<float> ReadS16(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        out[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    return out;
}

// What the disk driver's output wrote (native floats, `channels` interleaved, at `rate`), as 16 kHz
// mono: channels averaged, then each group of rate/16000 frames averaged.
inline std::vector<float> ReadOutputAs16k(const std::filesystem::path& path, int channels, int rate) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t frames = bytes.size() / sizeof(float) / static_cast<std::size_t>(channels);
    const auto* data = reinterpret_cast<const float*>(bytes.data());
    const int factor = std::max(1, rate / 16000);
    std::vector<float> out(frames / static_cast<std::size_t>(factor));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double sum = 0;
        for (int f = 0; f < factor; ++f) {
            for (int c = 0; c < channels; ++c) sum += data[(i * factor + f) * channels + c];
        }
        out[i] = static_cast<float>(sum / (factor * channels));
    }
    return out;
}

// The far end as a microphone would hear it from the speaker: through a short room response (direct
// sound and decaying reflections over 30 ms), `delayMs` later and `gainDb` quieter, plus white
// noise at `noiseRms`.
inline std::vector<float> EchoOf(std::span<const float> far, double delayMs, double gainDb, double noiseRms,
                                 unsigned seed = 7) {
    constexpr int Rate = 16000;
    std::vector<double> response(30 * Rate / 1000, 0.0);
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    response[0] = 1.0;
    for (std::size_t i = 8; i < response.size(); ++i) {
        response[i] = 0.25 * normal(random) * std::exp(-static_cast<double>(i) / (8.0 * Rate / 1000));
    }
    double energy = 0;
    for (double r : response) energy += r * r;
    const double gain = std::pow(10.0, gainDb / 20.0) / std::sqrt(energy);
    const auto delay = static_cast<std::size_t>(delayMs * Rate / 1000);
    std::vector<float> out(far.size(), 0.0f);
    for (std::size_t i = delay; i < far.size(); ++i) {
        double sum = 0;
        for (std::size_t k = 0; k < response.size() && k <= i - delay; ++k) sum += response[k] * far[i - delay - k];
        out[i] = static_cast<float>(gain * sum + noiseRms * normal(random));
    }
    for (std::size_t i = 0; i < delay; ++i) out[i] = static_cast<float>(noiseRms * normal(random));
    return out;
}

inline double Rms(std::span<const float> samples) {
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

namespace detail {
inline void Fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse) {
        for (auto& x : a) x /= static_cast<double>(n);
    }
}
}  // namespace detail

struct Match {
    long lag = 0;        // `needle` starts this many samples into `haystack`
    double score = 0;    // normalised correlation at that lag, -1..1
};

// Where `needle` best matches inside `haystack`, over lags 0 .. haystack - needle.
inline Match FindIn(std::span<const float> haystack, std::span<const float> needle) {
    if (needle.empty() || haystack.size() < needle.size()) return {};
    std::size_t n = 1;
    while (n < haystack.size() + needle.size()) n <<= 1;
    std::vector<std::complex<double>> h(n), k(n);
    for (std::size_t i = 0; i < haystack.size(); ++i) h[i] = haystack[i];
    for (std::size_t i = 0; i < needle.size(); ++i) k[i] = needle[i];
    detail::Fft(h, false);
    detail::Fft(k, false);
    for (std::size_t i = 0; i < n; ++i) h[i] *= std::conj(k[i]);
    detail::Fft(h, true);
    // Energy of each haystack window, for the normalisation.
    std::vector<double> prefix(haystack.size() + 1, 0.0);
    for (std::size_t i = 0; i < haystack.size(); ++i) prefix[i + 1] = prefix[i] + double(haystack[i]) * haystack[i];
    double needleEnergy = 0;
    for (const float v : needle) needleEnergy += double(v) * v;
    Match best;
    for (std::size_t lag = 0; lag + needle.size() <= haystack.size(); ++lag) {
        const double window = prefix[lag + needle.size()] - prefix[lag];
        if (window <= 1e-9 || needleEnergy <= 1e-9) continue;
        const double score = h[lag].real() / std::sqrt(window * needleEnergy);
        if (score > best.score) best = {static_cast<long>(lag), score};
    }
    return best;
}

}  // namespace cadro::testing
