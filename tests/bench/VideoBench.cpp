// The video player and the trail player on real files: the speed following a ride, the trail
// player's share of a frame, and how long a 1080p file takes to open.
#include <benchmark/benchmark.h>
#include <mpv/client.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/testing/SteppedHost.h"
#include "platform/video/MpvLibrary.h"
#include "platform/video/MpvVideoPlayer.h"
#include "platform/video/VideoLayer.h"
#include "ride/TrailPlayer.h"
#include "tests/video/MpvHost.h"
#include "tests/ui/UiTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The benchmark files, made once per machine by the fixture script; empty when that failed.
const std::string& MediaDir() {
    static const std::string dir = [] {
        const fs::path out = fs::temp_directory_path() / "cadro-bench-media";
        if (fs::exists(out / "long_40s.mp4") && fs::exists(out / "hd_1080p.mp4")) return out.string();
        const std::string command =
            std::string(CADRO_SOURCE_DIR) + "/tests/fixtures/make_media.sh '" + out.string() + "' --bench";
        return std::system(command.c_str()) == 0 ? out.string() : std::string();
    }();
    return dir;
}

double MpvNumber(platform::MpvVideoPlayer& video, const char* name) {
    double value = 0;
    if (video.Handle()) video.Library()->get_property(video.Handle(), name, MPV_FORMAT_DOUBLE, &value);
    return value;
}

std::int64_t MpvInteger(platform::MpvVideoPlayer& video, const char* name) {
    std::int64_t value = 0;
    if (video.Handle()) video.Library()->get_property(video.Handle(), name, MPV_FORMAT_INT64, &value);
    return value;
}

// A host with a real player polled each frame, and the trail player on it.
struct Rig {
    videotest::MpvHost mpv;
    platform::MpvVideoPlayer& video = mpv.Video();
    platform::testing::SteppedHost& host = mpv.Stepped();
    cadro::TrailPlayer& player = mpv.GetHost().CreateObject("CadroApp").AddComponent<cadro::TrailPlayer>();

    // Opens a file and runs frames (about 60 a second) until it plays; false on a failure.
    bool Play(const std::string& file) {
        player.Open(MediaDir() + "/" + file);
        host.StepUntil([&] { return player.State() != cadro::TrailPlayer::PlayState::Loading; }, 1.0 / 60,
                       std::chrono::seconds(30), std::chrono::milliseconds(2));
        return player.State() == cadro::TrailPlayer::PlayState::Playing;
    }
};

// A ride's speed changed ten times a second for 30 s: how closely mpv's position follows the
// requested rate, with no seek and mpv's dropped frames counted.
void BM_SpeedFollowsTheRide(benchmark::State& state) {
    if (MediaDir().empty()) return state.SkipWithError("no benchmark media (make_media.sh failed)");
    Rig rig;
    if (!rig.Play("long_40s.mp4")) return state.SkipWithError("long_40s.mp4 does not play");
    constexpr double ChangeEvery = 0.1;  // s
    constexpr double Ride = 30;          // s
    const bool varying = state.range(0) != 0;  // 0: the same speed, for mpv's own drops
    for (auto _ : state) {
        // Let playback settle at speed 1 first.
        const auto settle = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < settle) rig.host.Step();

        const std::int64_t seeksBefore = rig.video.SeekCount();
        const std::int64_t voDroppedBefore = MpvInteger(rig.video, "frame-drop-count");
        const std::int64_t decoderDroppedBefore = MpvInteger(rig.video, "decoder-frame-drop-count");
        const std::int64_t framesBefore = MpvInteger(rig.video, "estimated-frame-number");
        const double positionBefore = MpvNumber(rig.video, "time-pos");
        const auto start = Clock::now();
        auto lastChange = start;
        double expected = 0;     // s of video the requested speeds ask for
        double speed = 1;
        int changes = 0;
        while (Seconds(Clock::now() - start) < Ride) {
            rig.host.Step();
            const auto now = Clock::now();
            if (Seconds(now - lastChange) >= ChangeEvery) {
                expected += speed * Seconds(now - lastChange);
                lastChange = now;
                // Between 0.5 and 1.5, never twice the same, like a rider's power.
                ++changes;
                if (varying) speed = 1 + 0.5 * std::sin(changes * 0.7);
                rig.player.SetSpeed(static_cast<float>(speed));
            }
            rig.player.ApplySpeed();
            std::this_thread::sleep_for(std::chrono::microseconds(16667));  // 60 frames a second
        }
        expected += speed * Seconds(Clock::now() - lastChange);
        const double advanced = MpvNumber(rig.video, "time-pos") - positionBefore;
        const double frames = static_cast<double>(MpvInteger(rig.video, "estimated-frame-number") - framesBefore);
        const double voDropped = static_cast<double>(MpvInteger(rig.video, "frame-drop-count") - voDroppedBefore);
        const double decoderDropped =
            static_cast<double>(MpvInteger(rig.video, "decoder-frame-drop-count") - decoderDroppedBefore);
        state.counters["changes"] = changes;
        state.counters["rate_error_pct"] = 100 * (advanced - expected) / expected;
        state.counters["seeks"] = static_cast<double>(rig.video.SeekCount() - seeksBefore);
        state.counters["vo_dropped_pct"] = frames > 0 ? 100 * voDropped / frames : 0;
        state.counters["decoder_dropped_pct"] = frames > 0 ? 100 * decoderDropped / frames : 0;
        state.counters["frames"] = frames;
        state.counters["video_s"] = advanced;
    }
}
BENCHMARK(BM_SpeedFollowsTheRide)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The trail player's part of one frame while a video plays: what the ride session and the ride
// screen call (ApplySpeed, the speed, the readings). Arg 0: steady speed; 1: a new speed every
// frame, as a rider's power gives.
void BM_TrailPlayerFrame(benchmark::State& state) {
    if (MediaDir().empty()) return state.SkipWithError("no benchmark media (make_media.sh failed)");
    Rig rig;
    if (!rig.Play("long_40s.mp4")) return state.SkipWithError("long_40s.mp4 does not play");
    const bool changing = state.range(0) != 0;
    float speed = 1;
    std::uint64_t frame = 0;
    for (auto _ : state) {
        if (changing) speed = 1.0f + 0.001f * static_cast<float>(++frame % 200);
        rig.player.SetSpeed(speed);
        rig.player.ApplySpeed();
        benchmark::DoNotOptimize(rig.player.State());
        benchmark::DoNotOptimize(rig.player.Time());
        benchmark::DoNotOptimize(rig.player.Speed());
        benchmark::DoNotOptimize(rig.player.IsHeld());
        benchmark::DoNotOptimize(rig.player.Error());
        // The platform's poll is the frame's, not the trail player's, but it is where the
        // answers to the speed requests come back.
        rig.video.Poll();
    }
}
BENCHMARK(BM_TrailPlayerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Holding and releasing the picture every frame: the worst case, each one a pause request that
// waits for mpv's core.
void BM_TrailPlayerHoldRelease(benchmark::State& state) {
    if (MediaDir().empty()) return state.SkipWithError("no benchmark media (make_media.sh failed)");
    Rig rig;
    if (!rig.Play("long_40s.mp4")) return state.SkipWithError("long_40s.mp4 does not play");
    bool hold = false;
    for (auto _ : state) {
        hold = !hold;
        rig.player.SetSpeed(hold ? 0.01f : 1.0f);
        rig.video.Poll();
    }
}
BENCHMARK(BM_TrailPlayerHoldRelease)->Unit(benchmark::kMicrosecond);

// From Prepare to the prepared event for a local 1080p file, in a running player.
void BM_OpenToPrepared1080p(benchmark::State& state) {
    if (MediaDir().empty()) return state.SkipWithError("no benchmark media (make_media.sh failed)");
    platform::testing::SteppedHost host;
    platform::MpvVideoPlayer video({false, "null"});
    bool prepared = false;
    video.Prepared.Subscribe([&] { prepared = true; });
    video.SetEnabled(true);
    video.SetUrl(MediaDir() + "/hd_1080p.mp4");
    for (auto _ : state) {
        prepared = false;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        video.Prepare();
        while (!prepared && Clock::now() < deadline) {
            video.Poll();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!prepared) return state.SkipWithError("hd_1080p.mp4 was not prepared");
        state.PauseTiming();
        video.Stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenToPrepared1080p)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command-line player on the same file, a new process each time: load and quit without
// showing a frame, and its bare start-up (--version) for comparison.
void BM_MpvCommandLine1080p(benchmark::State& state) {
    if (MediaDir().empty()) return state.SkipWithError("no benchmark media (make_media.sh failed)");
    if (std::system("command -v mpv >/dev/null 2>&1") != 0) return state.SkipWithError("no mpv command");
    const std::string command =
        state.range(0) == 0
            ? std::string("mpv --no-config --vo=null --ao=null --frames=0 --really-quiet '") + MediaDir() +
                  "/hd_1080p.mp4' >/dev/null 2>&1"
            : std::string("mpv --no-config --version >/dev/null 2>&1");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("mpv failed");
    }
    state.SetLabel(state.range(0) == 0 ? "open 1080p, quit" : "start-up only");
}
BENCHMARK(BM_MpvCommandLine1080p)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A phone-sized window at 60 frames a second for 4 s: the video layer under translucent panels,
// the 1080p trail at a speed that changes every frame (range 1), or the same window without a
// video (range 0). Counters: the frame rate reached, the longest gap between frames, and the
// share of mpv's frames dropped. QT_QPA_PLATFORM picks the platform (xcb under xvfb-run).
void BM_WindowFramesOverVideo1080p(benchmark::State& state) {
    if (MediaDir().empty()) return state.SkipWithError("no benchmark media (make_media.sh failed)");
    cadro::testing::EnsureApplication();
    const bool withVideo = state.range(0) != 0;
    videotest::MpvHost mpv(true);
    QWidget window;
    window.resize(450, 800);
    auto* layer = new platform::VideoLayer(mpv.Video(), &window);
    layer->setGeometry(window.rect());
    for (int i = 0; i < 4; ++i) {
        auto* panel = new QWidget(&window);
        panel->setGeometry(20, 40 + i * 180, 410, 120);
        panel->setStyleSheet("background-color: rgba(16, 20, 24, 160);");
    }
    window.show();
    auto& player = mpv.GetHost().CreateObject("CadroApp").AddComponent<cadro::TrailPlayer>();
    player.SetTrailSound(false);
    if (withVideo) {
        player.Open(MediaDir() + "/hd_1080p.mp4");
        const bool playing = mpv.RunUntil([&] { return player.State() != cadro::TrailPlayer::PlayState::Loading; }, 30,
                                          [] { QApplication::processEvents(); });
        if (!playing || player.State() != cadro::TrailPlayer::PlayState::Playing) {
            return state.SkipWithError("hd_1080p.mp4 does not play");
        }
    }
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
    double fps = 0;
    double longest = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpuAtStart = ProcessCpuSeconds();
        const auto start = Clock::now();
        auto next = start;
        auto last = start;
        int frames = 0;
        longest = 0;
        while (Clock::now() - start < std::chrono::seconds(4)) {
            // Paced like the app's frame timer: a late frame starts the next at once.
            std::this_thread::sleep_until(next);
            const auto now = Clock::now();
            longest = std::max(longest, Seconds(now - last));
            last = now;
            next = std::max(next + period, now);
            player.SetSpeed(0.9f + 0.2f * static_cast<float>(frames % 7) / 6);
            mpv.Stepped().Step();
            // The UI changes every frame, as the ride's figures do.
            window.update(20, 40, 410, 120);
            QApplication::processEvents();
            ++frames;
        }
        fps = frames / Seconds(Clock::now() - start);
        cpu = (ProcessCpuSeconds() - cpuAtStart) / Seconds(Clock::now() - start);
    }
    state.counters["fps"] = fps;
    state.counters["cpu_pct"] = cpu * 100;  // of one core, every thread of the process
    state.counters["max_gap_ms"] = longest * 1000;
    state.counters["drop_pct"] =
        withVideo ? 100.0 * static_cast<double>(MpvInteger(mpv.Video(), "frame-drop-count")) /
                        std::max(1.0, 30 * MpvNumber(mpv.Video(), "time-pos"))
                  : 0;
    state.counters["painted"] = static_cast<double>(layer->Frames());
    player.Close();
}
BENCHMARK(BM_WindowFramesOverVideo1080p)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
