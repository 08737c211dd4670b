/*
 * Runs the desktop voice plug-in on SDL's disk audio driver, so capture and playback are plain
 * files and the tests need no sound hardware. The fixture writes the capture file, sets up a log
 * and points SDL at its folder through the environment; each test then builds its own engine with
 * a plug-in on top. Captured sound is checked through readFrame, received sound by reading the
 * output file back while the device is running. The devices keep their own pace, so the tests poll
 * for results with a deadline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/Services.h"
#include "platform/audio/SdlAudioEngine.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/Wait.h"
#include "platform/voice/DesktopVoiceIO.h"
#include "voice/VoiceSignals.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::EnvScope;
using platform::testing::WaitUntil;
using platform::voice::DesktopVoiceIO;

// 640 samples of two bytes, the frame length the tests pass to start: 40 ms at 16 kHz.
constexpr int FrameBytes = 1280;

// The plug-in on SDL's disk audio driver: capture read from a file of 16 kHz mono s16le, the one
// output device written to another file, both at the real rate.
class VoiceDesktopPlugin : public ::testing::Test {
protected:
    // The body runs after the members below are initialised, so the path is valid, and before a
    // test opens the device that reads it.
    VoiceDesktopPlugin() { cadro::testing::WriteS16(captureFile, cadro::testing::SpeechLike(3.0)); }

    // 16-bit PCM bytes of `seconds` of speech-like sound.
    static std::vector<std::int8_t> Speech(double seconds) {
        std::vector<std::int8_t> bytes;
        for (const std::int16_t s : cadro::testing::ToS16(cadro::testing::SpeechLike(seconds, 5))) {
            // Unsigned first, so that the shift brings down the high byte without sign bits: -2 is
            // 0xFFFE and goes out as FE, FF.
            const auto bits = static_cast<std::uint16_t>(s);
            bytes.push_back(static_cast<std::int8_t>(bits & 0xFF));
            bytes.push_back(static_cast<std::int8_t>(bits >> 8));
        }
        return bytes;
    }

    // The output file's peak so far.
    float OutputPeak() const {
        float peak = 0;
        for (const float v : cadro::testing::ReadOutputAs16k(outputFile, 2, 48000)) peak = std::max(peak, std::abs(v));
        return peak;
    }

    // Members initialise in this order and are destroyed in reverse: the paths need the folder,
    // the services need the log they point to, and the folder goes last.
    platform::testing::TempFolder folder;
    const std::filesystem::path captureFile = folder.Path() / "capture.raw";
    const std::filesystem::path outputFile = folder.Path() / "output.raw";
    platform::testing::CapturingLog log;
    platform::ScopedServices services{[this] {
        platform::ServiceSet set;
        set.log = &log;
        return set;
    }()};
    EnvScope driver{"SDL_AUDIODRIVER", "disk"};
    EnvScope in{"SDL_DISKAUDIOFILEIN", captureFile.c_str()};
    EnvScope out{"SDL_DISKAUDIOFILE", outputFile.c_str()};
};

TEST_F(VoiceDesktopPlugin, CapturesWholeFramesAndPlaysThroughTheEngineOutput) {
    platform::SdlAudioEngine engine;
    DesktopVoiceIO plugin(engine);
    ASSERT_TRUE(plugin.start(nullptr, 16000, 640, 120, 400)) << plugin.lastError().value_or("");
    EXPECT_FALSE(plugin.lastError().has_value());
    EXPECT_FALSE(plugin.readFrame().has_value()) << "nothing is kept while the microphone is off";
    plugin.setMicOn(true);

    std::vector<std::vector<std::int8_t>> frames;
    // Twelve frames are 480 ms of sound, well inside the five seconds; the inner loop takes all
    // that is ready, so more than twelve may arrive.
    ASSERT_TRUE(WaitUntil(
        [&] {
            while (auto frame = plugin.readFrame()) frames.push_back(std::move(*frame));
            return frames.size() >= 12;
        },
        5s, 5ms));
    double energy = 0;
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(FrameBytes));
        for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
            // Both bytes go through unsigned, otherwise a low byte of 0x80 or more would set the
            // whole upper half of the sample.
            const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[i]) |
                                                     (static_cast<std::uint8_t>(frame[i + 1]) << 8));
            energy += static_cast<double>(s) * s;
        }
    }
    EXPECT_GT(energy, 0.0) << "the captured file comes through the canceller";

    // Received voice: held back for the pre-fill, then played into the one output.
    plugin.play(Speech(0.3));
    const auto stats = plugin.getStats();
    // Read by index from here on: samples buffered, underruns, samples dropped.
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_GT(stats[0], 0);
    ASSERT_TRUE(WaitUntil([&] { return OutputPeak() > 0.05f; }, 5s, 10ms)) << "voice reaches the device";
    ASSERT_TRUE(WaitUntil([&] { return plugin.getStats()[1] >= 1; }, 5s, 10ms)) << "running dry is an underrun";
    plugin.play(Speech(0.6));  // more than 400 ms at once: the oldest go
    // 0.6 s is 9600 samples and 400 ms holds 6400, so at least 3200 must go; anything still queued
    // only adds to that.
    EXPECT_GE(plugin.getStats()[2], 3200);
    const std::string debug = plugin.debugInfo().value_or("");
    EXPECT_NE(debug.find("driver disk"), std::string::npos) << debug;
    EXPECT_NE(debug.find("AEC tail 260 ms"), std::string::npos) << debug;
    EXPECT_NE(debug.find("reference lag"), std::string::npos) << "the output feeds the canceller: " << debug;
    EXPECT_NE(debug.find("buffered"), std::string::npos) << debug;

    plugin.clearPlayback();
    EXPECT_EQ(plugin.getStats()[0], 0);
    plugin.stop();
    EXPECT_FALSE(plugin.IsStarted());
    EXPECT_FALSE(plugin.readFrame().has_value());
}

TEST_F(VoiceDesktopPlugin, VoicePlaysAgainAfterTheOutputIsReopened) {
    platform::SdlAudioEngine engine;
    DesktopVoiceIO plugin(engine);
    // As the voice path does: the engine's output goes, "start" takes it back.
    engine.StopOutput();
    ASSERT_TRUE(plugin.start(nullptr, 16000, 640, 120, 400));
    EXPECT_TRUE(engine.IsOutputRunning());
    // The restart after the audio mode change: every source stops, the file starts over.
    ASSERT_TRUE(engine.Reinitialise());
    // There is no second start: the voice has to reach the new output without one. Nothing was
    // played earlier, so the peak can only come from this sound.
    plugin.play(Speech(0.3));
    EXPECT_TRUE(WaitUntil([&] { return OutputPeak() > 0.05f; }, 5s, 10ms));
}

TEST_F(VoiceDesktopPlugin, StartFailsCleanlyWithoutACaptureDevice) {
    EnvScope missing{"SDL_DISKAUDIOFILEIN", (folder.Path() / "no-such-file.raw").c_str()};
    platform::SdlAudioEngine engine;
    DesktopVoiceIO plugin(engine);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(plugin.start(nullptr, 16000, 640, 120, 400));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "never waits for a device";
    const std::string error = plugin.lastError().value_or("");
    EXPECT_NE(error.find("capture device"), std::string::npos) << error;
    EXPECT_FALSE(plugin.IsStarted());
    EXPECT_FALSE(plugin.readFrame().has_value());
    plugin.play(Speech(0.1));  // ignored, no crash
    EXPECT_EQ(plugin.getStats(), (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_TRUE(engine.IsOutputRunning()) << "the engine's output is left alone";

    // The capture file is still missing, so this also shows that the refused rate is what gets
    // reported, not the device.
    EXPECT_FALSE(plugin.start(nullptr, 8000, 640, 120, 400));
    EXPECT_NE(plugin.lastError().value_or("").find("8000 Hz"), std::string::npos);
}

}  // namespace
