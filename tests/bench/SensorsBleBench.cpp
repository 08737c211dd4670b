#include <benchmark/benchmark.h>

#include <string>

#include "app/AppLog.h"
#include "platform/Host.h"
#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/SteppedHost.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"

namespace {

// 200 events as a ride with the devices tab open sees them in one frame after a stall: mostly
// notifications of the paired trainer and strap, advertisements of 20 devices, a few others.
std::string Batch() {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        switch (i % 5) {
        case 0:
            text += "data\tT1\t2ad2\t44001a0da000c800\n";
            break;
        case 1:
            text += "data\tT1\t2a63\t2000c800" + std::string(i % 2 ? "0a000008" : "0b00000c") + "\n";
            break;
        case 2:
            text += "data\tH1\t2a37\t0048\n";
            break;
        case 3:
            text += "scan\tD" + std::to_string(i % 20) + "\t-" + std::to_string(40 + i % 30) + "\tF\tTrainer " +
                    std::to_string(i % 20) + "\n";
            break;
        default:
            text += "data\tX" + std::to_string(i % 7) + "\t2a37\t0050\n";
            break;
        }
    }
    return text;
}

struct Rig {
    Rig() {
        cadro::BleNative::Install(&ble);
        stepped.System().granted = {std::string(cadro::BleNative::FineLocation)};
        sensors.Pair(cadro::SensorKind::Trainer, Device("T1"));
        sensors.Pair(cadro::SensorKind::HeartRate, Device("H1"));
        sensors.Want(&ride, false);
        sensors.Want(&tab, true);
        stepped.Step();
        ble.Queue({"conn", "T1", "connected"});
        ble.Queue({"conn", "H1", "connected"});
        sensors.HandleEvents(Batch());  // first readings logged here, not in the loop
        stepped.Step();
        cadro::AppLog::pending().Clear();
    }
    ~Rig() {
        cadro::BleNative::Install(nullptr);
        cadro::AppLog::pending().Clear();
    }
    static cadro::BleDevice Device(std::string id) {
        cadro::BleDevice device;
        device.Id = std::move(id);
        return device;
    }

    platform::testing::SteppedHost stepped;
    platform::testing::FakeCadroBle ble;
    cadro::BleSensors& sensors = stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::BleSensors>();
    const int ride = 0;
    const int tab = 0;
};

// Handling the lines of one poll result.
void BM_SensorsHandle200Events(benchmark::State& state) {
    Rig rig;
    const std::string text = Batch();
    for (auto _ : state) {
        rig.sensors.HandleEvents(text);
        benchmark::DoNotOptimize(rig.sensors.Power());
    }
    cadro::AppLog::pending().Clear();
}
BENCHMARK(BM_SensorsHandle200Events);

// The whole frame of the sensor manager: poll 200 events from the plug-in, the once-a-second
// check (every 60th frame) and connecting.
void BM_SensorsFrame200Events(benchmark::State& state) {
    Rig rig;
    const std::string text = Batch();
    std::size_t frames = 0;
    for (auto _ : state) {
        rig.ble.QueueRaw(text);
        rig.stepped.Step();
        benchmark::DoNotOptimize(rig.sensors.Power());
        if (++frames % 1024 == 0) {  // the raw-data line twice a minute, the status calls
            cadro::AppLog::pending().Clear();
            rig.ble.ClearCalls();
        }
    }
    cadro::AppLog::pending().Clear();
}
BENCHMARK(BM_SensorsFrame200Events);

}  // namespace
