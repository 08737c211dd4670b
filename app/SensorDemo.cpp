/*
 * Pairs simulated sensors where no pairing exists and logs their readings at a fixed interval.
 * Start pairs, registers this component as wanting the sensors and sets the time of the first
 * report; Update then reports whenever that time has come. OnDestroy releases the sensors with the
 * same pointer that Start registered.
 */
#include "app/SensorDemo.h"

#include <cmath>

#include "app/AppLog.h"
#include "platform/Host.h"
#include "platform/ble/SimulatedBle.h"
#include "sensors/BleSensors.h"

namespace cadro {

using platform::ble::SimulatedBle;

void SensorDemo::Start() {
    const struct {
        SensorKind kind;
        const char* id;
        const char* name;
    } simulated[] = {{SensorKind::Trainer, SimulatedBle::TrainerId, SimulatedBle::TrainerName},
                     {SensorKind::HeartRate, SimulatedBle::HeartRateId, SimulatedBle::HeartRateName}};
    for (const auto& device : simulated) {
        // Checked for each kind separately, so an existing pairing is kept while the other kind
        // still gets its simulated device.
        if (!BleSensors::PairedId(device.kind).empty()) continue;
        BleDevice record;
        record.Id = device.id;
        record.Name = device.name;
        record.IsTrainer = device.kind == SensorKind::Trainer;
        record.IsHeartRate = device.kind == SensorKind::HeartRate;
        sensors.Pair(device.kind, record);
        AppLog::Add(std::string("Sensor demo: paired ") + device.name);
    }
    sensors.Want(this, false);
    nextReport = GetHost().Realtime() + ReportSeconds;
}

void SensorDemo::Update() {
    const double now = GetHost().Realtime();
    if (now < nextReport) return;
    // Counts from now and not from the missed time, so a long pause brings one report instead of a
    // burst: due at 10 but run at 18, the next is due at 23.
    nextReport = now + ReportSeconds;
    AppLog::Add("Sensor demo: power " + std::to_string(sensors.Power()) + " W, cadence " +
                std::to_string(std::lround(sensors.Cadence())) + " rpm, heart rate " +
                std::to_string(sensors.HeartRate()) + " bpm");
}

void SensorDemo::OnDestroy() { sensors.Release(this); }

}  // namespace cadro
