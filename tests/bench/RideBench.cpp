// The ride's share of a frame, the music folder scan a ride start runs, and the gap between two
// tracks on the real audio engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/audio/AudioSource.h"
#include "platform/audio/SdlAudioEngine.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/FakeAudioEngine.h"
#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "ride/RideAudio.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"
#include "tests/ride/RideTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The benchmark's tracks, made once per machine by the ride's media script; empty when that failed.
const std::string& TrackDir() {
    static const std::string dir = [] {
        const fs::path out = fs::temp_directory_path() / "cadro-bench-ride";
        if (fs::exists(out / "long_5mb.mp3") && fs::exists(out / "lead_1s.mp3")) return out.string();
        const std::string command =
            std::string(CADRO_SOURCE_DIR) + "/tests/ride/make_ride_media.sh '" + out.string() + "' --bench";
        return std::system(command.c_str()) == 0 ? out.string() : std::string();
    }();
    return dir;
}

// One frame of a ride in SingleRider mode with a live trainer and a track playing on the real
// audio engine: the host's whole frame, so the sensors' poll, the trainer input, the session
// steering the video and the music's end watch. The video player is the fake one (mpv is only
// told of a changed rate). Arg 0: the same reading every frame, nothing changes; 1: a new power
// reading each frame, so every frame parses a packet and changes the video's rate.
void BM_RideFrame(benchmark::State& state) {
    platform::testing::EnvScope driver{"SDL_AUDIODRIVER", "dummy"};
    platform::SdlAudioEngine engine;
    platform::testing::SteppedHost stepped;
    platform::testing::PolledService installed{stepped, &platform::ServiceSet::audio, engine};
    platform::testing::FakeCadroBle ble;
    cadro::BleNative::Install(&ble);
    ride_test::GrantBluetooth(stepped);
    platform::SceneObject& root = stepped.GetHost().CreateObject("CadroApp");
    auto& player = root.AddComponent<cadro::TrailPlayer>();
    auto& audio = root.AddComponent<cadro::RideAudio>();
    audio.Init(nullptr);
    auto& sensors = root.AddComponent<cadro::BleSensors>();
    auto& trainer = root.AddComponent<cadro::TrainerInput>();
    trainer.Init(&sensors);
    auto& session = root.AddComponent<cadro::RideSession>();
    session.Init({&sensors, &player, &audio, &trainer, nullptr});

    const std::string bytes = ride_test::SilentMp3(600);
    platform::testing::WriteFile(ride_test::MusicFile("a.mp3"), bytes);
    stepped.Web().Respond(platform::FileUrl(ride_test::MusicFile("a.mp3")), 200, bytes);
    cadro::CadroPrefs::SetRideAudio("track:a.mp3");
    cadro::CadroPrefs::SetRideMode(static_cast<int>(cadro::RideMode::SingleRider));
    player.Open("/trails/t/hd.mp4");
    stepped.Video().RaisePrepared({1280, 720, 600, {}});
    session.Begin(ride_test::Trail("t"));
    cadro::BleDevice device;
    device.Id = "T1";
    device.Name = "Trainer";
    sensors.Pair(cadro::SensorKind::Trainer, device);
    stepped.Step();
    ble.Queue({"conn", "T1", "connected"});
    ble.Queue({"data", "T1", "2ad2", "4100c800"});  // 200 W
    stepped.StepUntil([&] { return audio.Source()->IsPlaying(); }, 1.0 / 60, std::chrono::seconds(10),
                      std::chrono::milliseconds(1));
    if (!audio.Source()->IsPlaying() || trainer.Power() != 200) {
        cadro::BleNative::Install(nullptr);
        return state.SkipWithError("the ride did not start");
    }
    // The readings stay fresh: the fake clock does not move while measuring.
    const bool newReadings = state.range(0) != 0;
    int watts = 200;
    char packet[9];
    std::int64_t speedChanges = 0;
    float lastSpeed = player.Speed();
    for (auto _ : state) {
        // The packet's arrival is counted in: the platform hands it over in the frame too.
        if (newReadings) {
            watts = watts >= 260 ? 140 : watts + 1;
            std::snprintf(packet, sizeof packet, "4100%02x%02x", watts & 0xff, watts >> 8);
            ble.Queue({"data", "T1", "2ad2", packet});
        }
        stepped.Step(0);
        if (player.Speed() != lastSpeed) {
            lastSpeed = player.Speed();
            ++speedChanges;
        }
    }
    benchmark::DoNotOptimize(player.Speed());
    state.counters["speed_changes_per_frame"] =
        static_cast<double>(speedChanges) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    cadro::BleNative::Install(nullptr);
    cadro::AppLog::pending().Clear();
}
BENCHMARK(BM_RideFrame)->Arg(0)->Arg(1);

// ScanTracks over a music folder of 5 000 MP3s; range(0) is the percentage of names that are not
// ASCII (they need full case folding to sort).
void BM_ScanTracks(benchmark::State& state) {
    platform::testing::FakeAudioEngine engine;  // outlives the host's components
    platform::testing::SteppedHost stepped;
    const int foreign = static_cast<int>(state.range(0));
    for (int i = 0; i < 5000; ++i) {
        const char* stem = i % 100 < foreign ? "Café Ñandú " : i % 2 ? "track " : "Track ";
        std::string name = stem + std::to_string(i * 7919 % 5000);  // unique, not in folder order
        name += i % 3 ? ".mp3" : ".MP3";
        platform::testing::WriteFile(ride_test::MusicFile(name), "");
    }
    platform::testing::PolledService installed{stepped, &platform::ServiceSet::audio, engine};
    auto& audio = stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::RideAudio>();
    audio.Init(nullptr);
    for (auto _ : state) {
        audio.ScanTracks();
        benchmark::DoNotOptimize(audio.Tracks().data());
    }
    state.counters["tracks"] = static_cast<double>(audio.Tracks().size());
}
BENCHMARK(BM_ScanTracks)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond);

// The end of a track to the first sound of the next, a 5 MB MP3, on the real audio engine (SDL's
// dummy driver, which takes buffers at the real rate) with the frame loop at 60 per second: the
// end watch, the file:// request, the header walk, the decoder's first block and one buffer.
void BM_TrackChange(benchmark::State& state) {
    if (TrackDir().empty()) return state.SkipWithError("no benchmark tracks (make_ride_media.sh failed)");
    ride_test::RealAudioHost real;
    platform::testing::SteppedHost& stepped = real.stepped;
    ride_test::RealAudioHost::CopyTracks(TrackDir(), {"lead_1s.mp3", "long_5mb.mp3"});
    auto& audio = stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::RideAudio>();
    audio.Init(nullptr);

    // Audio thread: the last buffer of the lead-in and the first sounding buffer of the next.
    std::atomic<int> phase{0};  // 0: lead-in, 1: the next track asked for, 2: heard
    std::atomic<Clock::rep> leadEnd{0};
    std::atomic<Clock::rep> firstSound{0};
    audio.Source()->SetBufferCallback([&](std::span<float> data, int) {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        if (phase.load(std::memory_order_acquire) == 0) {
            leadEnd.store(now, std::memory_order_relaxed);
            return;
        }
        if (phase.load(std::memory_order_relaxed) != 1) return;
        if (std::any_of(data.begin(), data.end(), [](float s) { return std::abs(s) > 1e-3f; })) {
            firstSound.store(now, std::memory_order_relaxed);
            phase.store(2, std::memory_order_release);
        }
    });

    // Real frames of 1/60 s, until `done` or 20 s.
    auto runUntil = [&](auto done) {
        auto next = Clock::now();
        for (int frame = 0; frame < 20 * 60 && !done(); ++frame) {
            stepped.Step(1.0 / 60);
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        return done();
    };
    std::vector<double> gaps;
    for (auto _ : state) {
        phase = 0;
        audio.Stop();
        audio.Select("track:lead_1s.mp3");
        audio.Begin();
        if (!runUntil([&] { return audio.Index() == 1; })) return state.SkipWithError("the lead-in never ended");
        phase.store(1, std::memory_order_release);
        if (!runUntil([&] { return phase.load() == 2; })) return state.SkipWithError("the next track is silent");
        const double gap = std::chrono::duration<double>(Clock::duration(firstSound - leadEnd)).count();
        gaps.push_back(gap);
        state.SetIterationTime(gap);
    }
    audio.Stop();
    state.counters["max_ms"] = 1000 * *std::max_element(gaps.begin(), gaps.end());
    cadro::AppLog::pending().Clear();
}
BENCHMARK(BM_TrackChange)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
