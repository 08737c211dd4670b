// The sensor manager against the simulated sensors, both stepped by hand: every frame moves the
// simulation and then the host's clock by 10 ms, so the host's clock never runs ahead of the
// simulation's and freshness and silence cannot fail because the machine is slow. Waits are
// bounded by a number of frames, never by elapsed time.
#include <gtest/gtest.h>

#include <functional>

#include "platform/ble/SimulatedBle.h"
#include "SensorsFixture.h"

namespace {

using cadro::BleSensors;
using cadro::SensorKind;
using platform::ble::PowerProfile;
using platform::ble::SimRider;
using platform::ble::SimulatedBle;
using Link = BleSensors::Link;

constexpr double FrameSeconds = 0.01;
constexpr int FrameLimit = 3000;  // 30 s of host clock: far more than any step needs

class SensorsSimulatedLink : public sensors_test::SensorsFixture {
protected:
    SensorsSimulatedLink() { cadro::BleNative::Install(&sim); }

    static SimulatedBle::Options Quick() {
        SimulatedBle::Options options;
        options.profile = PowerProfile::Constant(200);
        options.connectDelay = 0.1;
        options.dataPeriod = 0.2;
        options.advertPeriod = 0.2;
        options.ownThread = false;
        return options;
    }

    // Runs frames until `done` holds; false when the frame limit comes first.
    bool RunUntil(const std::function<bool()>& done) {
        for (int frame = 0; frame < FrameLimit; ++frame) {
            if (done()) return true;
            Advance();
        }
        return done();
    }

    // One frame: the simulation first, so what it sends is there for the host's frame.
    void Advance() {
        simNow += FrameSeconds;
        sim.Tick(simNow);
        Frame(FrameSeconds);
    }

    SimulatedBle sim{Quick()};
    double simNow = 0;
};

TEST_F(SensorsSimulatedLink, PairsConnectsReadsAndReconnectsADroppedLink) {
    sensors.Want(&tab, true);
    ASSERT_TRUE(RunUntil([&] {
        return !sensors.List(SensorKind::Trainer).empty() && !sensors.List(SensorKind::HeartRate).empty();
    }));
    EXPECT_EQ(sensors.State(), BleSensors::Status::Scanning);
    const cadro::BleDevice trainer = sensors.List(SensorKind::Trainer).front();
    const cadro::BleDevice monitor = sensors.List(SensorKind::HeartRate).front();
    EXPECT_EQ(trainer.Id, SimulatedBle::TrainerId);
    EXPECT_EQ(trainer.DisplayName(), SimulatedBle::TrainerName);
    EXPECT_EQ(monitor.Id, SimulatedBle::HeartRateId);
    sensors.Pair(SensorKind::Trainer, trainer);
    sensors.Pair(SensorKind::HeartRate, monitor);

    const int watts = 200;
    ASSERT_TRUE(RunUntil([&] {
        return sensors.PairedLink(SensorKind::Trainer) == Link::Connected &&
               sensors.PairedLink(SensorKind::HeartRate) == Link::Connected && sensors.Power() == watts &&
               sensors.HeartRate() == SimRider::HeartRateFor(watts) && sensors.Cadence() >= 0;
    }));
    EXPECT_TRUE(Logged("Cadro Sim Trainer connected"));
    EXPECT_NEAR(sensors.Cadence(), SimRider::CadenceFor(watts), 0.5);
    EXPECT_NEAR(sensors.Speed(), SimRider::SpeedFor(watts), 0.01);

    // A ride takes over from the tab: the scan stops, the links and fresh readings stay.
    sensors.Want(&ride, false);
    sensors.Release(&tab);
    for (int frame = 0; frame < 150; ++frame) {
        Advance();
        ASSERT_TRUE(sensors.TrainerLive()) << frame;
        ASSERT_EQ(sensors.HeartRate(), SimRider::HeartRateFor(watts)) << frame;
    }
    EXPECT_EQ(sensors.State(), BleSensors::Status::Ready);

    sim.DropLink(SimulatedBle::TrainerId);
    ASSERT_TRUE(RunUntil([&] { return sensors.PairedLink(SensorKind::Trainer) != Link::Connected; }));
    ASSERT_TRUE(RunUntil([&] { return sensors.PairedLink(SensorKind::Trainer) == Link::Connected; }));
    sim.SetProfile(PowerProfile::Constant(120));
    ASSERT_TRUE(RunUntil([&] { return sensors.Power() == 120; }));
    EXPECT_EQ(CountStarting("Cadro Sim Trainer connected"), 2u);

    sensors.Release(&ride);
    EXPECT_EQ(sensors.State(), BleSensors::Status::Idle);
    ASSERT_TRUE(RunUntil([&] {
        return !sim.IsConnected(SimulatedBle::TrainerId) && !sim.IsConnected(SimulatedBle::HeartRateId);
    }));
}

}  // namespace
