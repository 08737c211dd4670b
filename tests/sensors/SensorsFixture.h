#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "platform/Host.h"
#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/SteppedHost.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"

namespace sensors_test {

// Payload hex for the three measurements, written out by hand so the tests do not lean on the
// code that makes packets elsewhere.
inline std::string Hex16(int value) {
    static constexpr char Digits[] = "0123456789abcdef";
    const auto v = static_cast<std::uint16_t>(value);
    std::string out;
    for (const int byte : {v & 0xFF, v >> 8}) {
        out += Digits[byte >> 4];
        out += Digits[byte & 0x0F];
    }
    return out;
}
// Indoor Bike Data with power only (bit 0 set: no speed; bit 6: power).
inline std::string BikePower(int watts) { return "4100" + Hex16(watts); }
// Indoor Bike Data with speed (0.01 km/h), cadence (0.5 rpm) and power.
inline std::string BikeAll(int watts, int cadence, int kmh) {
    return "4400" + Hex16(kmh * 100) + Hex16(cadence * 2) + Hex16(watts);
}
// Cycling Power Measurement, power only.
inline std::string CyclingPower(int watts) { return "0000" + Hex16(watts); }
// Cycling Power Measurement with crank revolutions and the last crank event (1/1024 s).
inline std::string CyclingCrank(int watts, int revolutions, int eventTime) {
    return "2000" + Hex16(watts) + Hex16(revolutions) + Hex16(eventTime);
}
inline std::string Heart(int bpm) { return "00" + Hex16(bpm).substr(0, 2); }

// A sensor manager on a stepped host with a scripted plug-in; every permission granted.
class SensorsFixture : public ::testing::Test {
protected:
    using Status = cadro::BleSensors::Status;
    using Link = cadro::BleSensors::Link;

    SensorsFixture() {
        cadro::AppLog::pending().Clear();
        cadro::BleNative::Install(&ble);
        stepped.System().granted = {std::string(cadro::BleNative::FineLocation),
                                    std::string(cadro::BleNative::BluetoothScan),
                                    std::string(cadro::BleNative::BluetoothConnect)};
    }
    ~SensorsFixture() override {
        cadro::BleNative::Install(nullptr);
        cadro::AppLog::pending().Clear();
    }

    double Now() { return stepped.GetHost().Realtime(); }
    // One frame `seconds` after the last; collects the log lines.
    void Frame(double seconds = 0.1) {
        stepped.Step(seconds);
        Drain();
    }
    void RunFor(double total, double seconds = 0.1) {
        for (double passed = 0; passed + 1e-9 < total; passed += seconds) Frame(seconds);
    }
    void Drain() { applog_test::TakePendingMessages(log); }
    bool Logged(std::string_view line) {
        Drain();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    std::size_t CountStarting(std::string_view prefix) {
        Drain();
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

    static cadro::BleDevice Device(std::string id, std::string name) {
        cadro::BleDevice device;
        device.Id = std::move(id);
        device.Name = std::move(name);
        return device;
    }
    void Event(std::initializer_list<std::string_view> fields) { ble.Queue(fields); }
    void Data(std::string_view id, std::string_view characteristic, const std::string& hex) {
        ble.Queue({"data", id, characteristic, hex});
    }
    // One frame in which a connect attempt to `id` fails at once; true when one was made.
    bool FrameFailingConnects(std::string_view id) {
        const std::string connect = "connect " + std::string(id);
        const std::size_t before = ble.Count(connect);
        Frame();
        if (ble.Count(connect) == before) return false;
        Event({"conn", id, "failed"});
        return true;
    }
    // Pairs "T1" as the trainer, registers the ride and brings the link up.
    void RideWithConnectedTrainer() {
        sensors.Pair(cadro::SensorKind::Trainer, Device("T1", "Trainer One"));
        sensors.Want(&ride, false);
        Frame();
        Event({"conn", "T1", "connected"});
        Frame();
        ASSERT_EQ(sensors.PairedLink(cadro::SensorKind::Trainer), Link::Connected);
    }

    platform::testing::SteppedHost stepped;
    platform::testing::FakeCadroBle ble;
    cadro::BleSensors& sensors = stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::BleSensors>();
    std::vector<std::string> log;
    const int ride = 0;  // owners are compared by address only
    const int tab = 0;
};

}  // namespace sensors_test
