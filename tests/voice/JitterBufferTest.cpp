#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "CommClient.Voice/JitterBuffer.h"

namespace {

using LibCommClient::Voice::JitterBuffer;
using Bytes = std::vector<std::uint8_t>;

Bytes Pcm(const std::vector<std::int16_t>& samples) {
    Bytes bytes;
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

// `n` samples valued first, first + 1, ...: every sample is told apart by its value.
Bytes Ramp(int n, int first) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < n; ++i) samples.push_back(static_cast<std::int16_t>(first + i));
    return Pcm(samples);
}

float S(int v) { return static_cast<float>(v) / 32768.0f; }

class VoiceJitterBuffer : public ::testing::Test {
protected:
    static constexpr int Prefill = 1920;  // 120 ms at 16 kHz
    static constexpr int MaxBuffered = 6400;  // 400 ms at 16 kHz

    void WriteRamp(int n, int first = 1) { buffer.Write(Ramp(n, first)); }

    std::vector<float> Read(std::size_t frames, int channels = 1, double step = 1.0) {
        std::vector<float> out(frames * static_cast<std::size_t>(std::max(channels, 1)), 99.0f);
        buffer.Read(out, channels, step);
        return out;
    }

    JitterBuffer buffer{16000, 120, 400};  // the voice path's settings
};

TEST_F(VoiceJitterBuffer, SilentWhileFillingThenPlaysOnceThePrefillIsReached) {
    WriteRamp(Prefill - 1);
    EXPECT_EQ(Read(256), std::vector<float>(256, 0.0f));
    EXPECT_EQ(buffer.Underruns(), 0);
    EXPECT_EQ(buffer.BufferedSamples(), Prefill - 1);

    WriteRamp(1, Prefill);
    EXPECT_EQ(Read(3), (std::vector<float>{S(1), S(2), S(3)}));
    EXPECT_EQ(buffer.BufferedSamples(), Prefill - 3);
}

TEST_F(VoiceJitterBuffer, ConvertsLittleEndianSamplesToFloats) {
    const std::vector<std::int16_t> samples{-32768, 32767, 0, 1, -1, 0x1234};
    buffer.Write(Pcm(samples));
    WriteRamp(Prefill);
    const std::vector<float> out = Read(samples.size());
    const std::vector<float> expected{-1.0f, 32767.0f / 32768.0f, 0.0f, 1.0f / 32768.0f,
                                      -1.0f / 32768.0f, 4660.0f / 32768.0f};
    EXPECT_EQ(out, expected);
}

TEST_F(VoiceJitterBuffer, IgnoresAnOddLastByte) {
    Bytes bytes = Ramp(640, 1);
    bytes.push_back(0x7F);
    buffer.Write(bytes);
    EXPECT_EQ(buffer.BufferedSamples(), 640);
}

TEST_F(VoiceJitterBuffer, InterpolatesAtAThirdOfASamplePerFrame) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < Prefill; ++i) samples.push_back(static_cast<std::int16_t>(i * 300));
    buffer.Write(Pcm(samples));

    const std::vector<float> out = Read(7, 1, 1.0 / 3.0);
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(out[static_cast<std::size_t>(i)], S(i * 100), 1e-6) << i;
    EXPECT_EQ(buffer.BufferedSamples(), Prefill - 2);  // 7 frames of a third: two samples passed
}

TEST_F(VoiceJitterBuffer, EveryChannelOfAFrameCarriesTheSameValue) {
    WriteRamp(Prefill);
    EXPECT_EQ(Read(3, 2), (std::vector<float>{S(1), S(1), S(2), S(2), S(3), S(3)}));
    EXPECT_EQ(buffer.BufferedSamples(), Prefill - 3);  // channels do not consume samples

    std::vector<float> partial(8, 99.0f);  // two frames of 3 and two values of no whole frame
    buffer.Read(partial, 3, 1.0);
    EXPECT_EQ(partial, (std::vector<float>{S(4), S(4), S(4), S(5), S(5), S(5), 0.0f, 0.0f}));
}

TEST_F(VoiceJitterBuffer, UnderrunSilencesTheRestOnceAndWaitsForThePrefillAgain) {
    WriteRamp(Prefill);
    const std::vector<float> out = Read(2000);
    for (int i = 0; i < Prefill - 1; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], S(i + 1)) << i;
    for (std::size_t i = Prefill - 1; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(buffer.Underruns(), 1);
    EXPECT_EQ(buffer.BufferedSamples(), 1);

    EXPECT_EQ(Read(100), std::vector<float>(100, 0.0f));  // filling again: not another underrun
    EXPECT_EQ(buffer.Underruns(), 1);

    WriteRamp(Prefill - 2, Prefill + 1);  // one short of the pre-fill: writing does not restart
    EXPECT_EQ(Read(10), std::vector<float>(10, 0.0f));
    WriteRamp(1, 2 * Prefill - 1);
    EXPECT_EQ(Read(2), (std::vector<float>{S(Prefill), S(Prefill + 1)}));  // the sample left over

    Read(3000);
    EXPECT_EQ(buffer.Underruns(), 2);
}

TEST_F(VoiceJitterBuffer, DropsTheOldestSamplesToBoundTheLatency) {
    WriteRamp(6000);
    WriteRamp(640, 6001);
    EXPECT_EQ(buffer.BufferedSamples(), MaxBuffered);
    EXPECT_EQ(buffer.Dropped(), 240);
    EXPECT_EQ(Read(2), (std::vector<float>{S(241), S(242)}));
}

// A single write longer than the latency bound keeps its newest samples and counts the rest.
TEST_F(VoiceJitterBuffer, OversizedWriteKeepsItsNewestSamples) {
    struct Case {
        std::string name;
        int readPosAt;  // where the oldest sample sits first; one (silent) sample is left there
        int before;     // samples buffered next (valued -1, -2, ...)
        int written;
        int dropped;
        int firstPlayed;
    };
    const std::vector<Case> cases{
        {"into an empty buffer", 0, 0, 7000, 600, 601},
        {"into a partly filled one", 0, 100, 7000, 700, 601},
        {"exactly the bound", 0, 100, MaxBuffered, 100, 1},
        {"a full ring and more", 0, 0, 20000, 20000 - MaxBuffered, 20000 - MaxBuffered + 1},
        // Dropping moves the read position past the ring's end while the write starts before it.
        {"near the end of the ring", 15500, 0, 7000, 601, 601},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer b{16000, 0, 400};  // no pre-fill: any two samples play
        std::vector<float> out;
        if (c.readPosAt > 0) {
            b.Write(Pcm({0}));
            for (int moved = 0; moved < c.readPosAt; moved += 5000) {
                const int n = std::min(5000, c.readPosAt - moved);
                b.Write(Pcm(std::vector<std::int16_t>(static_cast<std::size_t>(n), 0)));
                out.assign(static_cast<std::size_t>(n), 0.0f);
                b.Read(out, 1, 1.0);
            }
            ASSERT_EQ(b.BufferedSamples(), 1);
        }
        if (c.before > 0) b.Write(Ramp(c.before, -c.before));
        b.Write(Ramp(c.written, 1));
        EXPECT_EQ(b.BufferedSamples(), MaxBuffered);
        EXPECT_EQ(b.Dropped(), c.dropped);
        out.assign(MaxBuffered - 1, 0.0f);
        b.Read(out, 1, 1.0);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], S(c.firstPlayed + static_cast<int>(i))) << i;
        }
    }

    JitterBuffer none{16000, 0, 0};
    none.Write(Ramp(640, 1));
    EXPECT_EQ(none.BufferedSamples(), 0);
    EXPECT_EQ(none.Dropped(), 640);
}

TEST_F(VoiceJitterBuffer, NonsenseReadArgumentsGiveSilenceAndChangeNothing) {
    struct Case {
        std::string name;
        int channels;
        double step;
    };
    const std::vector<Case> cases{
        {"no channels", 0, 1.0},
        {"negative channels", -1, 1.0},
        {"NaN step", 1, std::numeric_limits<double>::quiet_NaN()},
        {"infinite step", 1, std::numeric_limits<double>::infinity()},
        {"negative step", 1, -1.0},
    };
    WriteRamp(Prefill);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(64, 99.0f);
        buffer.Read(out, c.channels, c.step);
        EXPECT_EQ(out, std::vector<float>(64, 0.0f));
        EXPECT_EQ(buffer.BufferedSamples(), Prefill);
        EXPECT_EQ(buffer.Underruns(), 0);
    }
    EXPECT_EQ(Read(2), (std::vector<float>{S(1), S(2)}));
}

TEST_F(VoiceJitterBuffer, ClearStopsPlaybackAndKeepsTheCounters) {
    WriteRamp(Prefill);
    Read(2000);                        // one underrun, one sample left
    WriteRamp(MaxBuffered + 100, 1);  // 101 dropped
    Read(1, 1, 0.5);                   // leaves the read position half-way
    ASSERT_EQ(buffer.Underruns(), 1);
    ASSERT_EQ(buffer.Dropped(), 101);

    buffer.Clear();
    EXPECT_EQ(buffer.BufferedSamples(), 0);
    EXPECT_EQ(buffer.Underruns(), 1);
    EXPECT_EQ(buffer.Dropped(), 101);

    WriteRamp(Prefill - 1, 1);
    EXPECT_EQ(Read(4), std::vector<float>(4, 0.0f));  // filling, not playing
    WriteRamp(1, Prefill);
    EXPECT_EQ(Read(2), (std::vector<float>{S(1), S(2)}));  // not half-way: the position was reset
}

TEST_F(VoiceJitterBuffer, KeepsOrderAcrossTheEndOfTheRing) {
    WriteRamp(Prefill);
    int next = 1;
    for (int round = 0; round < 40; ++round) {  // 40 x 640 samples: the ring of 16000 wraps
        WriteRamp(640, Prefill + 1 + round * 640);
        const std::vector<float> out = Read(640);
        for (float v : out) ASSERT_EQ(v, S(next++)) << "round " << round;
    }
    EXPECT_EQ(buffer.Dropped(), 0);
    EXPECT_EQ(buffer.Underruns(), 0);
}

// A writer (the UDP receive thread), a reader (the audio thread) and the main thread's queries at
// once. Whatever the interleaving, samples play in the order written, none twice, and each one
// written is played, dropped or still buffered.
TEST(VoiceJitterBufferThreads, WriterAndReaderKeepOrderAndAccountForEverySample) {
    constexpr int Datagrams = 100;
    constexpr int PerDatagram = 320;  // 20 ms at 16 kHz
    JitterBuffer buffer{16000, 120, 400};
    std::atomic<bool> written{false};

    std::thread writer([&] {
        for (int d = 0; d < Datagrams; ++d) {
            buffer.Write(Ramp(PerDatagram, 1 + d * PerDatagram));
            std::this_thread::yield();
        }
        written = true;
    });

    std::vector<float> played;
    std::thread reader([&] {
        std::vector<float> out(256 * 2);
        played.reserve(Datagrams * PerDatagram);
        bool last = false;
        while (!last) {
            last = written.load();  // one more read after the writer finished
            buffer.Read(out, 2, 1.0);
            for (std::size_t i = 0; i < out.size(); i += 2) {
                if (out[i] != 0.0f) played.push_back(out[i]);
            }
        }
    });

    while (!written.load()) {
        EXPECT_LE(buffer.BufferedSamples(), 6400);
        std::this_thread::yield();
    }
    writer.join();
    reader.join();

    for (std::size_t i = 1; i < played.size(); ++i) ASSERT_LT(played[i - 1], played[i]) << i;
    EXPECT_EQ(static_cast<int>(played.size()) + buffer.Dropped() + buffer.BufferedSamples(),
              Datagrams * PerDatagram);
}

// Two clocks that never agree, counted by hand: the sender's 40 ms datagrams reach the buffer on
// the receiver's 60 Hz frames, the output reads 1024-frame stereo buffers at 48 kHz. `captureSlow`
// stretches the sender's clock, `outputFast` shortens the output's. The talker is silent for the
// first second (the microphone has just opened), then speaks without a pause.
class VoiceDriftSimulation {
public:
    struct Clocks {
        double captureSlow = 0;
        double outputFast = 0;
    };
    static constexpr double Lead = 1.0;
    static constexpr std::size_t OutFrames = 1024;
    static constexpr double Step = 1.0 / 3.0;

    explicit VoiceDriftSimulation(Clocks clocks, int targetMs = JitterBuffer::VoiceTargetMs)
        : clocks(clocks), buffer(16000, 120, 400, targetMs) {}

    // One output buffer read at its time, after every datagram delivered by then.
    struct ReadSeen {
        double time;
        std::int32_t bufferedBefore;
        double ratio;
        bool sound;
    };

    std::vector<ReadSeen> Run(double seconds) {
        std::vector<ReadSeen> reads;
        std::vector<float> out(OutFrames * 2);
        const double datagramSeconds = 0.04 * (1 + clocks.captureSlow);
        const double readSeconds = OutFrames / 48000.0 * (1 - clocks.outputFast);
        long sent = 0;
        long frame = 0;
        for (long r = 0; r * readSeconds < seconds; ++r) {
            const double now = r * readSeconds;
            // The receiver's frames up to now hand over what had arrived before each of them.
            for (; (frame + 1) / 60.0 <= now; ++frame) {
                for (; (sent + 1) * datagramSeconds <= (frame + 1) / 60.0; ++sent) buffer.Write(Datagram(sent));
            }
            const std::int32_t before = buffer.BufferedSamples();
            buffer.Read(out, 2, Step);
            const bool sound = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
            reads.push_back({now, before, buffer.Ratio(), sound});
        }
        return reads;
    }

    VoiceDriftSimulation(const VoiceDriftSimulation&) = delete;
    VoiceDriftSimulation& operator=(const VoiceDriftSimulation&) = delete;

    Clocks clocks;
    JitterBuffer buffer;

private:
    // Datagram `index` of the talker's stream: silence, then a 220 Hz voice at -10 dBFS.
    static Bytes Datagram(long index) {
        std::vector<std::int16_t> samples(640);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double t = static_cast<double>(index * 640 + static_cast<long>(i)) / 16000.0;
            const double value = t < Lead ? 0.0 : 0.3 * std::sin(2 * std::numbers::pi * 220 * t);
            samples[i] = static_cast<std::int16_t>(std::lround(value * 32767));
        }
        return Pcm(samples);
    }
};

// The fill before each read less that read's need, in ms, per second from `from` on: the lowest
// and the average.
struct SlackSecond {
    double lowest = 1e9;
    double average = 0;
    int reads = 0;
};
std::vector<SlackSecond> SlackPerSecond(const std::vector<VoiceDriftSimulation::ReadSeen>& reads, double from) {
    std::vector<SlackSecond> seconds;
    for (const auto& read : reads) {
        if (read.time < from) continue;
        const auto second = static_cast<std::size_t>(read.time - from);
        if (seconds.size() <= second) seconds.emplace_back();
        const double need = VoiceDriftSimulation::OutFrames * VoiceDriftSimulation::Step * read.ratio;
        const double slack = (read.bufferedBefore - need) / 16.0;
        SlackSecond& s = seconds[second];
        s.lowest = std::min(s.lowest, slack);
        s.average += (slack - s.average) / ++s.reads;
    }
    return seconds;
}

TEST(VoiceJitterBufferDrift, SkewedClocksHoldTheFillNearItsTargetWithoutAnUnderrun) {
    struct Case {
        std::string name;
        VoiceDriftSimulation::Clocks clocks;
    };
    const std::vector<Case> cases{
        {"the sender 1.5 % slow", {0.015, 0}},
        {"the sender 1.5 % fast", {-0.015, 0}},
        {"the output 1.5 % fast", {0, 0.015}},
        {"the output 1.5 % slow", {0, -0.015}},
        {"the disk driver's pair", {0.012, 0.004}},
        {"a sound card's drift", {0.0002, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceDriftSimulation sim(c.clocks);
        const auto reads = sim.Run(120);
        EXPECT_EQ(sim.buffer.Underruns(), 0);
        EXPECT_EQ(sim.buffer.Dropped(), 0);
        // The pre-fill's surplus goes in the quiet lead; from the speech on the fill stays put.
        const auto seconds = SlackPerSecond(reads, VoiceDriftSimulation::Lead);
        for (std::size_t s = 0; s < seconds.size(); ++s) {
            // The dips keep clear of an underrun; once the drift is learned (five seconds into
            // the speech) the fill neither drains nor grows.
            ASSERT_GE(seconds[s].lowest, 3) << "second " << s;
            if (s < 5) continue;
            ASSERT_LE(seconds[s].lowest, JitterBuffer::VoiceTargetMs + 20) << "second " << s;
            ASSERT_LE(seconds[s].average, 60) << "second " << s;
        }
        // Over the last minute the ratio has learned the clocks' ratio.
        const double expected = (1 - c.clocks.outputFast) / (1 + c.clocks.captureSlow);
        double sum = 0;
        int n = 0;
        for (const auto& read : reads) {
            if (read.time < 60) continue;
            sum += read.ratio;
            ++n;
        }
        EXPECT_NEAR(sum / n, expected, 0.001);
    }
}

// Matched clocks: the pre-fill's surplus goes in the first seconds (within the speech limit), the
// set point settles with a last touch or two of at most 0.3 %, and from then on speech plays at
// exactly the output's rate, also with the datagrams arriving unevenly on the receiver's frames.
TEST(VoiceJitterBufferDrift, MatchedClocksLeaveTheSpeechUntouched) {
    VoiceDriftSimulation sim({0, 0});
    const auto reads = sim.Run(60);
    EXPECT_EQ(sim.buffer.Underruns(), 0);
    int exact = 0;
    for (const auto& read : reads) {
        if (read.time < VoiceDriftSimulation::Lead + 0.1) continue;
        ASSERT_TRUE(read.sound) << "at " << read.time << " s";
        if (read.time < VoiceDriftSimulation::Lead + 8) {
            ASSERT_NEAR(read.ratio, 1.0, 0.025) << "at " << read.time << " s";
        } else if (read.time < VoiceDriftSimulation::Lead + 15) {
            ASSERT_NEAR(read.ratio, 1.0, 0.003) << "at " << read.time << " s";
        } else {
            ASSERT_EQ(read.ratio, 1.0) << "at " << read.time << " s";
            ++exact;
        }
    }
    EXPECT_GT(exact, 2000);
    // And the surplus did go: the fill sits near its set point, not at the pre-fill.
    const auto seconds = SlackPerSecond(reads, VoiceDriftSimulation::Lead + 8);
    for (std::size_t s = 0; s < seconds.size(); ++s) {
        ASSERT_GE(seconds[s].lowest, 3) << "second " << s;
        ASSERT_LE(seconds[s].lowest, JitterBuffer::VoiceTargetMs + 15) << "second " << s;
    }
}

// Drift control changes nothing before playback starts: the same pre-fill, the same first samples
// at the same time, and a cleared buffer starts its next stream afresh.
TEST(VoiceJitterBufferDrift, ThePrefillStartsAStreamAsBefore) {
    for (const int target : {0, JitterBuffer::VoiceTargetMs}) {
        SCOPED_TRACE(target);
        JitterBuffer b{16000, 120, 400, target};
        std::vector<float> out(256, 99.0f);
        b.Write(Ramp(1919, 1000));
        b.Read(out, 1, 1.0);
        EXPECT_EQ(out, std::vector<float>(256, 0.0f));
        EXPECT_EQ(b.BufferedSamples(), 1919);
        b.Write(Ramp(1, 2919));
        std::vector<float> first(3);
        b.Read(first, 1, 1.0);
        // Loud speech well above the set point: sped up by at most the speech limit.
        EXPECT_NEAR(first[0], S(1000), 1e-6);
        EXPECT_NEAR(first[1], S(1001), 0.03 / 32768.0 * 1000);
        EXPECT_LE(std::abs(b.Ratio() - 1.0), 0.025);

        b.Clear();
        EXPECT_EQ(b.Ratio(), 1.0);
        b.Write(Ramp(1919, 5000));
        b.Read(out, 1, 1.0);
        EXPECT_EQ(out, std::vector<float>(256, 0.0f));
        b.Write(Ramp(1, 6919));
        b.Read(first, 1, 1.0);
        EXPECT_EQ(first[0], S(5000));
    }
}

}  // namespace
