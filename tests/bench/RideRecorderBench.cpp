// The ride recorder's share of a frame while riding, its cost per second of ride, and the size of
// an hour's file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/Files.h"
#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/SteppedHost.h"
#include "ride/RideRecorder.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"
#include "tests/ride/RideTestSupport.h"

namespace {

// A SingleRider ride on the stepped host with a live trainer at 200 W and a playing video, the
// recorder following it.
struct RecordedRide {
    platform::testing::SteppedHost stepped;
    platform::testing::FakeCadroBle ble;
    cadro::TrailPlayer* player = nullptr;
    cadro::BleSensors* sensors = nullptr;
    cadro::TrainerInput* trainer = nullptr;
    cadro::RideSession* session = nullptr;
    cadro::RideRecorder* recorder = nullptr;

    RecordedRide() {
        cadro::BleNative::Install(&ble);
        ride_test::GrantBluetooth(stepped);
        platform::SceneObject& root = stepped.GetHost().CreateObject("CadroApp");
        player = &root.AddComponent<cadro::TrailPlayer>();
        sensors = &root.AddComponent<cadro::BleSensors>();
        trainer = &root.AddComponent<cadro::TrainerInput>();
        trainer->Init(sensors);
        session = &root.AddComponent<cadro::RideSession>();
        session->Init({sensors, player, nullptr, trainer, nullptr});
        recorder = &root.AddComponent<cadro::RideRecorder>();
        recorder->Init({session, trainer, sensors, player});
        cadro::CadroPrefs::SetRideMode(static_cast<int>(cadro::RideMode::SingleRider));
        player->Open("/trails/t/hd.mp4");
        stepped.Video().RaisePrepared({1280, 720, 600, {}});
        session->Begin(ride_test::Trail("t"));
        cadro::BleDevice device;
        device.Id = "T1";
        device.Name = "Trainer";
        sensors->Pair(cadro::SensorKind::Trainer, device);
        stepped.Step();
        ble.Queue({"conn", "T1", "connected"});
        ble.Queue({"data", "T1", "2ad2", "4100c800"});  // 200 W
        stepped.Step();
    }
    ~RecordedRide() {
        session->End();
        recorder->Tick();
        recorder->WaitForWrites();
        cadro::BleNative::Install(nullptr);
        cadro::AppLog::pending().Clear();
    }
    bool Riding() const { return recorder->IsRecording() && trainer->Power() == 200 && !player->IsHeld(); }
    // One second of ride: a fresh power reading, as a trainer sends a few a second.
    void NextSecond() {
        stepped.Clock().Advance(1);
        sensors->HandleEvents("data\tT1\t2ad2\t4100c800");
    }
};

// A frame between two samples: the fake clock stands still, so the recorder only compares.
void BM_RecorderFrame(benchmark::State& state) {
    RecordedRide ride;
    if (!ride.Riding()) return state.SkipWithError("the ride did not start");
    for (auto _ : state) ride.recorder->Tick();
    benchmark::DoNotOptimize(ride.recorder->IsRecording());
}
BENCHMARK(BM_RecorderFrame);

// A second of ride: range(0) 0 is the trainer's reading alone (the baseline), 1 adds the
// recorder's sample (encoding, totals, a file append posted every few seconds).
void BM_RecorderSecond(benchmark::State& state) {
    RecordedRide ride;
    if (!ride.Riding()) return state.SkipWithError("the ride did not start");
    const bool record = state.range(0) == 1;
    for (auto _ : state) {
        ride.NextSecond();
        if (record) ride.recorder->Tick();
    }
    benchmark::DoNotOptimize(ride.recorder->IsRecording());
}
BENCHMARK(BM_RecorderSecond)->Arg(0)->Arg(1);

// An hour's ride at a power that changes every second, with a held minute: the finished file's
// size.
void BM_RecorderHourFile(benchmark::State& state) {
    for (auto _ : state) {
        RecordedRide ride;
        if (!ride.Riding()) return state.SkipWithError("the ride did not start");
        for (int s = 0; s < 3600; ++s) {
            const int watts = s >= 1800 && s < 1860 ? 0 : 150 + s % 100;
            static constexpr char Digits[] = "0123456789abcdef";
            std::string packet = "data\tT1\t2ad2\t4100";
            for (const int byte : {watts & 0xFF, watts >> 8}) {
                packet += Digits[byte >> 4];
                packet += Digits[byte & 0x0F];
            }
            ride.stepped.Clock().Advance(1);
            ride.sensors->HandleEvents(packet);
            ride.stepped.Step(0);
        }
        ride.session->End();
        const auto& last = ride.recorder->LastRide();
        ride.recorder->WaitForWrites();
        if (!last) return state.SkipWithError("the ride was not kept");
        state.counters["seconds"] = last->durationSeconds;
        state.counters["moving"] = last->movingSeconds;
        state.counters["bytes"] = static_cast<double>(platform::Files::Length(last->path).value_or(-1));
    }
}
BENCHMARK(BM_RecorderHourFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
