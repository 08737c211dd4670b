/*
 * Checks the simulated Bluetooth sensors from the power profile up to the event text they queue.
 * The first tests take profiles, packets and the rider model on their own, decoding packets with
 * the same sensor code that reads real payloads. The fixture tests then drive a simulation that
 * has no thread: a tick moves its time on, a poll takes the queued text, and that text is split
 * into lines and tab-separated fields. Times are absolute seconds on one growing clock, and
 * polling uses events up, so the order of runs and polls inside a test decides what a later check
 * sees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble/SimulatedBle.h"
#include "platform/testing/SteppedHost.h"
#include "sensors/SensorMeasurements.h"

namespace {

using platform::ble::PowerProfile;
using platform::ble::SimPackets;
using platform::ble::SimRider;
using platform::ble::SimulatedBle;
using Bytes = std::vector<std::uint8_t>;

// Empty parts are kept, so n separators give n + 1 parts: "a\nb\n" becomes "a", "b" and "". Even
// an empty text gives one empty part, which lets callers read the first element without a check.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Reads two digits per byte, so "4100" gives 0x41, 0x00. An odd last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw. Writing the bound as i + 1 < size
// avoids the unsigned wrap that size - 1 would have on an empty string.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Events as field lists, from a simulation driven by hand.
class SensorsSimulated : public ::testing::Test {
protected:
    static SimulatedBle::Options Manual() {
        SimulatedBle::Options options;
        // Without its own thread the simulation advances only through Tick, so results do not
        // depend on machine speed.
        options.ownThread = false;
        return options;
    }

    // Ticks every 0.1 s up to `until` and returns the events queued meanwhile.
    std::vector<std::vector<std::string>> RunUntil(double until) {
        // Repeated adding of 0.1 can land just under the target; the 1e-9 keeps that from causing
        // an extra tick. The clock carries over between calls: RunUntil(3) followed by
        // RunUntil(13) runs ten seconds, not thirteen.
        for (; now + 1e-9 < until;) {
            now += 0.1;
            sim.Tick(now);
        }
        return Events();
    }
    std::vector<std::vector<std::string>> Events() {
        std::vector<std::vector<std::string>> events;
        const std::optional<std::string> text = sim.poll();
        if (!text) return events;
        EXPECT_EQ(text->back(), '\n');
        // Each event ends in a newline, so the split leaves an empty last part, which is skipped
        // here.
        for (const std::string& line : Split(*text, '\n')) {
            if (!line.empty()) events.push_back(Split(line, '\t'));
        }
        return events;
    }
    // Matches on leading fields only: {"conn"} counts every link event, {"conn", id, "lost"} just
    // that outcome. The size check comes first because std::equal would otherwise read past the
    // end of a shorter event.
    static std::size_t Count(const std::vector<std::vector<std::string>>& events, std::vector<std::string> head) {
        std::size_t count = 0;
        for (const auto& event : events) {
            if (event.size() >= head.size() && std::equal(head.begin(), head.end(), event.begin())) ++count;
        }
        return count;
    }

    // GoogleTest builds a new fixture for each test, so simulation and clock start afresh
    // together.
    SimulatedBle sim{Manual()};
    double now = 0;
};

TEST(SensorsSimProfile, GivesWattsOverTime) {
    struct Case {
        std::string name;
        PowerProfile profile;
        double at;
        int watts;
    };
    // The ramp is linear and then stays at its end: 100 to 300 over 60 s gives 100 + 200 * 30 / 60
    // = 200 at 30 s. A series takes the whole second modulo its length: 1.7 s picks index 1, and
    // 3.2 s picks 3 mod 3 = 0, the first value again.
    const std::vector<Case> cases{
        {"constant", PowerProfile::Constant(200), 0, 200},
        {"constant later", PowerProfile::Constant(200), 1000, 200},
        {"ramp start", PowerProfile::Ramp(100, 300, 60), 0, 100},
        {"ramp middle", PowerProfile::Ramp(100, 300, 60), 30, 200},
        {"ramp holds its end", PowerProfile::Ramp(100, 300, 60), 90, 300},
        {"ramp down", PowerProfile::Ramp(300, 100, 10), 5, 200},
        {"series by the second", PowerProfile::Series({100, 200, 300}), 1.7, 200},
        {"series repeats", PowerProfile::Series({100, 200, 300}), 3.2, 100},
        {"empty series", PowerProfile::Series({}), 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.profile.WattsAt(c.at), c.watts);
    }
}

TEST(SensorsSimProfile, ParsesTextsAndFiles) {
    std::string error;
    ASSERT_TRUE(PowerProfile::Parse("constant:150", error));
    EXPECT_EQ(PowerProfile::Parse("constant:150", error)->WattsAt(9), 150);
    EXPECT_EQ(PowerProfile::Parse("ramp:100:300:60", error)->WattsAt(30), 200);
    for (const char* bad : {"constant", "constant:-5", "constant:abc", "ramp:1:2", "ramp:1:2:x", "fast:1", "",
                            "file:/nonexistent/watts.txt"}) {
        SCOPED_TRACE(bad);
        // Cleared for each case, so a message left by the previous one cannot satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(PowerProfile::Parse(bad, error));
        EXPECT_FALSE(error.empty());
    }

    platform::testing::TempFolder folder;
    const auto good = folder.Path() / "watts.txt";
    // Only three of these lines count as samples: the comment and the blank line are skipped, and
    // the spaces and carriage return around 150 are ignored. Second 3 therefore wraps back to 100.
    std::ofstream(good) << "# warm-up\n100\n\n 150 \r\n200\n";
    const auto profile = PowerProfile::Parse("file:" + good.string(), error);
    ASSERT_TRUE(profile) << error;
    EXPECT_EQ(profile->WattsAt(0), 100);
    EXPECT_EQ(profile->WattsAt(1), 150);
    EXPECT_EQ(profile->WattsAt(2), 200);
    EXPECT_EQ(profile->WattsAt(3), 100);

    const auto bad = folder.Path() / "bad.txt";
    std::ofstream(bad) << "100\nlots\n";
    EXPECT_FALSE(PowerProfile::FromFile(bad, error));
    // The message must carry the line number of the bad entry, here the second line.
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    const auto empty = folder.Path() / "empty.txt";
    std::ofstream(empty) << "# nothing\n";
    // A file without samples is refused, although an empty series built in code is accepted and
    // gives 0 W.
    EXPECT_FALSE(PowerProfile::FromFile(empty, error));
}

TEST(SensorsSimPackets, DecodeToTheValuesTheyWereMadeFrom) {
    const cadro::Bike bike = cadro::SensorMeasurements::IndoorBikeData(SimPackets::IndoorBikeData(245, 82.5f, 33.41f));
    EXPECT_EQ(bike.Power, 245);
    // 82.5 is a whole number of half-rpm steps, so it survives the packet exactly.
    EXPECT_FLOAT_EQ(bike.Cadence, 82.5f);
    EXPECT_NEAR(bike.Speed, 33.41f, 0.001f);
    EXPECT_EQ(cadro::SensorMeasurements::IndoorBikeData(SimPackets::IndoorBikeData(0, 0, 0)).Power, 0);

    // One parser must read both packets, since cadence comes from the difference between two crank
    // readings.
    cadro::CyclingPower parser;
    EXPECT_EQ(parser.Read(SimPackets::CyclingPower(310, 65535, 65000)).Power, 310);
    // One turn in 0.75 s across both counters' wrap.
    const cadro::Bike next = parser.Read(SimPackets::CyclingPower(300, 0, static_cast<std::uint16_t>(65000 + 768)));
    EXPECT_EQ(next.Power, 300);
    // The event time 65768 wraps to 232 in 16 bits, yet the difference is still 768 / 1024 = 0.75
    // s. Revolutions go from 65535 to 0, which is one turn, and 60 / 0.75 = 80 rpm.
    EXPECT_FLOAT_EQ(next.Cadence, 80.0f);

    // 255 is the largest rate that fits in one byte; 256 and 300 need the wider form of the value.
    for (int bpm : {0, 72, 255, 256, 300}) {
        SCOPED_TRACE(bpm);
        EXPECT_EQ(cadro::SensorMeasurements::HeartRate(SimPackets::HeartRate(bpm)), bpm);
    }
    EXPECT_EQ(SimPackets::Hex({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(SensorsSimRider, FollowsThePower) {
    EXPECT_EQ(SimRider::CadenceFor(0), 0);
    EXPECT_EQ(SimRider::SpeedFor(0), 0);
    EXPECT_FLOAT_EQ(SimRider::CadenceFor(200), 80);
    EXPECT_NEAR(SimRider::SpeedFor(200), 33.4f, 0.1f);
    EXPECT_EQ(SimRider::HeartRateFor(200), 140);
    EXPECT_LT(SimRider::SpeedFor(100), SimRider::SpeedFor(300));
    EXPECT_LT(SimRider::HeartRateFor(100), SimRider::HeartRateFor(300));
}

TEST_F(SensorsSimulated, AdvertisesWhileScanningWithNamesLettersAndSignal) {
    EXPECT_EQ(sim.init(), "on");
    EXPECT_EQ(sim.state(), "on");
    EXPECT_TRUE(RunUntil(3).empty());  // nothing without a scan
    ASSERT_TRUE(sim.startScan());
    const auto events = RunUntil(13);
    for (const char* id : {SimulatedBle::TrainerId, SimulatedBle::HeartRateId}) {
        SCOPED_TRACE(id);
        EXPECT_GE(Count(events, {"scan", id}), 9u);  // once a second
        EXPECT_LE(Count(events, {"scan", id}), 10u);
    }
    for (const auto& event : events) {
        // The fields are "scan", id, signal strength, service letters and name; the indexes below
        // rely on this count.
        ASSERT_EQ(event.size(), 5u);
        const bool trainer = event[1] == SimulatedBle::TrainerId;
        EXPECT_EQ(event[3], trainer ? "FC" : "H");
        EXPECT_EQ(event[4], trainer ? SimulatedBle::TrainerName : SimulatedBle::HeartRateName);
        const int rssi = std::stoi(event[2]);
        EXPECT_LT(rssi, -40);
        EXPECT_GT(rssi, -80);
    }
    sim.stopScan();
    EXPECT_TRUE(RunUntil(16).empty());
}

TEST_F(SensorsSimulated, ConnectedDevicesSendPacketsThatFollowTheProfile) {
    // The fixture's own simulation stays unused here, because this test needs a changing profile.
    SimulatedBle::Options options = Manual();
    options.profile = PowerProfile::Ramp(100, 300, 20);
    SimulatedBle ramp(options);
    ramp.init();
    ramp.connect(SimulatedBle::TrainerId);
    ramp.connect(SimulatedBle::HeartRateId);
    cadro::CyclingPower parser;
    int checked = 0;
    bool connected = false;
    for (double t = 0.1; t < 30; t += 0.1) {
        ramp.Tick(t);
        const std::optional<std::string> text = ramp.poll();
        if (!text) continue;
        // The poll directly follows the tick, so a packet in this text was made at time t and can
        // be compared with the profile at that same moment.
        const int watts = options.profile.WattsAt(t);
        for (const std::string& line : Split(*text, '\n')) {
            const auto f = Split(line, '\t');
            if (f[0] == "conn") {
                EXPECT_EQ(f[2], "connected");
                // Ticks are 0.1 s apart, so the connection can show up as much as one tick after
                // the delay.
                EXPECT_NEAR(t, options.connectDelay, 0.11);
                connected = true;
            }
            if (f[0] != "data") continue;
            ASSERT_EQ(f.size(), 4u);
            const Bytes payload = FromHex(f[3]);
            SCOPED_TRACE(line);
            if (f[2] == "2ad2") {
                const cadro::Bike bike = cadro::SensorMeasurements::IndoorBikeData(payload);
                EXPECT_EQ(bike.Power, watts);
                // The tolerances allow for the packet's rounding to steps of 0.5 rpm and 0.01
                // km/h.
                EXPECT_NEAR(bike.Cadence, SimRider::CadenceFor(watts), 0.5);
                EXPECT_NEAR(bike.Speed, SimRider::SpeedFor(watts), 0.01);
                ++checked;
            } else if (f[2] == "2a63") {
                EXPECT_EQ(f[1], SimulatedBle::TrainerId);
                const cadro::Bike bike = parser.Read(payload);
                EXPECT_EQ(bike.Power, watts);
                // The crank's cadence lags the ramp by up to the packet period.
                if (bike.Cadence >= 0) {
                    EXPECT_NEAR(bike.Cadence, SimRider::CadenceFor(watts), 1.5);
                }
            } else {
                EXPECT_EQ(f[2], "2a37");
                EXPECT_EQ(f[1], SimulatedBle::HeartRateId);
                EXPECT_EQ(cadro::SensorMeasurements::HeartRate(payload), SimRider::HeartRateFor(watts));
            }
        }
    }
    EXPECT_TRUE(connected);
    EXPECT_GE(checked, 28);  // about one a second
    EXPECT_LE(checked, 31);
}

TEST_F(SensorsSimulated, CrankPacketsGiveTheProfileCadence) {
    sim.init();
    sim.connect(SimulatedBle::TrainerId);
    cadro::CyclingPower parser;
    std::vector<float> cadences;
    for (int step = 0; step < 200; ++step) {
        now += 0.1;
        sim.Tick(now);
        for (const auto& event : Events()) {
            if (event[0] == "data" && event[2] == "2a63") cadences.push_back(parser.Read(FromHex(event[3])).Cadence);
        }
    }
    // Without a minimum count the loop below could pass by having nothing to check.
    ASSERT_GE(cadences.size(), 15u);
    // Starts at 1 because the first packet has no earlier crank reading to give a cadence.
    for (std::size_t i = 1; i < cadences.size(); ++i) EXPECT_NEAR(cadences[i], 80.0f, 0.5f) << i;
}

TEST_F(SensorsSimulated, FaultsOnDemand) {
    sim.init();
    sim.connect(SimulatedBle::TrainerId);
    sim.connect(SimulatedBle::HeartRateId);
    ASSERT_EQ(Count(RunUntil(1), {"conn"}), 2u);

    // A silent device keeps its link and only stops sending, unlike the dropped link further down.
    sim.SetSilent(SimulatedBle::TrainerId, true);
    auto events = RunUntil(4);
    EXPECT_EQ(Count(events, {"data", SimulatedBle::TrainerId}), 0u);
    EXPECT_GE(Count(events, {"data", SimulatedBle::HeartRateId}), 2u);
    EXPECT_TRUE(sim.IsConnected(SimulatedBle::TrainerId));
    sim.SetSilent(SimulatedBle::TrainerId, false);
    EXPECT_GE(Count(RunUntil(6), {"data", SimulatedBle::TrainerId}), 2u);

    sim.DropLink(SimulatedBle::TrainerId);
    // The loss is queued by the call itself, so it is read without another tick.
    events = Events();
    EXPECT_EQ(Count(events, {"conn", SimulatedBle::TrainerId, "lost"}), 1u);
    EXPECT_EQ(Count(RunUntil(8), {"data", SimulatedBle::TrainerId}), 0u);
    sim.connect(SimulatedBle::TrainerId);  // in range: it comes back
    EXPECT_EQ(Count(RunUntil(9), {"conn", SimulatedBle::TrainerId, "connected"}), 1u);

    sim.SetInRange(SimulatedBle::TrainerId, false);
    EXPECT_EQ(Count(Events(), {"conn", SimulatedBle::TrainerId, "lost"}), 1u);
    sim.startScan();
    sim.connect(SimulatedBle::TrainerId);
    events = RunUntil(12);
    EXPECT_EQ(Count(events, {"scan", SimulatedBle::TrainerId}), 0u);
    // An attempt on a device out of range still gets an answer, as a "failed" event on a later
    // tick.
    EXPECT_EQ(Count(events, {"conn", SimulatedBle::TrainerId, "failed"}), 1u);

    sim.connect("no-such-device");
    EXPECT_EQ(Count(RunUntil(15), {"conn", "no-such-device", "failed"}), 1u);

    sim.disconnect(SimulatedBle::HeartRateId);
    // A link ended on request reports "disconnected"; one that breaks by itself reports "lost".
    EXPECT_EQ(Count(Events(), {"conn", SimulatedBle::HeartRateId, "disconnected"}), 1u);
    sim.disconnect(SimulatedBle::HeartRateId);  // nothing left to drop
    EXPECT_TRUE(Events().empty());
}

TEST_F(SensorsSimulated, AdapterOffDropsEverything) {
    sim.init();
    sim.startScan();
    sim.connect(SimulatedBle::TrainerId);
    // The result is dropped on purpose: this brings the link up and uses up the earlier events,
    // leaving only those caused by the adapter change.
    RunUntil(2);
    sim.SetAdapterState("off");
    const auto events = Events();
    EXPECT_EQ(Count(events, {"state", "off"}), 1u);
    EXPECT_EQ(Count(events, {"conn", SimulatedBle::TrainerId, "lost"}), 1u);
    EXPECT_EQ(sim.state(), "off");
    EXPECT_FALSE(sim.startScan());
    sim.connect(SimulatedBle::TrainerId);
    EXPECT_EQ(Count(RunUntil(5), {"conn", SimulatedBle::TrainerId, "failed"}), 1u);

    sim.SetAdapterState("on");
    EXPECT_EQ(Count(Events(), {"state", "on"}), 1u);
    EXPECT_TRUE(sim.startScan());
}

TEST_F(SensorsSimulated, DisconnectAllEndsLinksAndAttempts) {
    sim.init();
    sim.connect(SimulatedBle::TrainerId);
    // Long enough for the trainer to connect, so disconnectAll meets one live link and two open
    // attempts.
    RunUntil(1);
    sim.connect(SimulatedBle::HeartRateId);  // still under way
    sim.connect("no-such-device");
    sim.disconnectAll();
    auto events = Events();
    EXPECT_EQ(Count(events, {"conn", SimulatedBle::TrainerId, "disconnected"}), 1u);
    EXPECT_EQ(Count(events, {"conn", SimulatedBle::HeartRateId, "disconnected"}), 1u);
    events = RunUntil(5);
    // The cancelled attempts must not finish later, neither as "connected" nor as "failed" for the
    // unknown device.
    EXPECT_EQ(Count(events, {"conn"}), 0u);
    EXPECT_EQ(Count(events, {"data"}), 0u);
}

}  // namespace
