/*
 * Drives the Bluetooth sensor manager with a fake plug-in and a stepped clock, from raw event
 * lines to power, cadence, speed and heart rate. Events and data packets are queued and take
 * effect in the next frame, except where a test hands text straight to HandleEvents. Owners claim
 * the manager with Want, optionally asking for a scan, and give it up with Release; what they want
 * decides whether it scans and which paired devices it connects. The adapter's state is checked
 * about once a second, so many tests step slightly more than a second before reading the status.
 * Results show in the recorded plug-in calls, the log, the settings and the public getters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SensorsFixture.h"

namespace {

using cadro::BleSensors;
using cadro::SensorKind;
using sensors_test::BikeAll;
using sensors_test::BikePower;
using sensors_test::CyclingCrank;
using sensors_test::CyclingPower;
using sensors_test::Heart;
using Status = BleSensors::Status;
using Link = BleSensors::Link;

// Adds nothing to the fixture; TEST_F takes the suite's name from the class, so this gives the
// tests theirs.
class SensorsManager : public sensors_test::SensorsFixture {};

// Reduces a list to its ids in order, so that one comparison checks both the members and the
// sorting.
std::vector<std::string> Ids(const std::vector<cadro::BleDevice>& list) {
    std::vector<std::string> ids;
    for (const auto& device : list) ids.push_back(device.Id);
    return ids;
}
// Same for the list of pointers; the ids are copied, so the result does not depend on the records
// staying alive.
std::vector<std::string> Ids(const std::vector<const cadro::BleDevice*>& list) {
    std::vector<std::string> ids;
    for (const auto* device : list) ids.push_back(device->Id);
    return ids;
}

// Event lines -----------------------------------------------------------------------------------

TEST(SensorsEvents, LinesAreHandledByNameAndFieldCount) {
    // `makesRecord` is about device X, and `log` is the complete list of lines the text may leave,
    // so an empty list demands silence.
    struct Case {
        std::string name;
        std::string text;
        bool makesRecord;
        std::vector<std::string> log;
    };
    // A record needs the event name, an id, a signal strength, kind letters and a name, five
    // fields in all. With the letters empty the device is merely logged, once per id, and a signal
    // that is not a number reads as 0 there. Lines that are too short or have an unknown name are
    // dropped without a word.
    const std::vector<Case> cases{
        {"advertisement with five fields", "scan\tX\t-50\tF\tName", true, {}},
        {"advertisement with the services text", "scan\tX\t-50\tH\tName\t180d", true, {}},
        {"extra fields are ignored", "scan\tX\t-50\tF\tName\tsvc\tmore\tmore", true, {}},
        {"empty lines and a trailing line feed", "\n\nscan\tX\t-50\tF\tName\n\n", true, {}},
        {"carriage return before the line feed", "scan\tX\t-50\tF\tName\r\n", true, {}},
        {"advertisement with four fields", "scan\tX\t-50\tF", false, {}},
        {"advertisement without an id", "scan\t\t-50\tF\tName", false, {}},
        {"unknown event", "scanned\tX\t-50\tF\tName", false, {}},
        {"no recognised service", "scan\tX\t-50\t\tName\t1234", false,
         {"Bluetooth saw Name (X, -50 dBm), services: 1234"}},
        {"nothing advertised", "scan\tX\t-48\t\tName", false,
         {"Bluetooth saw Name (X, -48 dBm), services: none advertised"}},
        {"signal strength that is not a number", "scan\tX\tloud\t\tName", false,
         {"Bluetooth saw Name (X, 0 dBm), services: none advertised"}},
        {"a device without services is logged once", "scan\tX\t-50\t\tA\nscan\tX\t-40\t\tA", false,
         {"Bluetooth saw A (X, -50 dBm), services: none advertised"}},
        {"plug-in error", "error\tboom", false, {"Bluetooth error: boom"}},
        {"error without a message", "error", false, {}},
        {"state", "state\toff", false, {"Bluetooth: off"}},
        {"state without a word", "state", false, {}},
        {"connection of an unknown device", "conn\tX\tconnected", false, {}},
        {"connection with two fields", "conn\tX", false, {}},
        {"data with three fields", "data\tX\t2a37", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pending log is shared by the whole process, so lines from an earlier case or test
        // would otherwise count here.
        cadro::AppLog::pending().Clear();
        // A fresh host for each case, because a record of X or a remembered log line would change
        // what the next case sees.
        platform::testing::SteppedHost stepped;
        auto& sensors = stepped.GetHost().CreateObject("CadroApp").AddComponent<BleSensors>();
        sensors.HandleEvents(c.text);
        EXPECT_EQ(sensors.Device("X") != nullptr, c.makesRecord);
        if (c.makesRecord) {
            EXPECT_EQ(sensors.Device("X")->Name, "Name");
            EXPECT_FLOAT_EQ(sensors.Device("X")->Rssi, -50.0f);
        }
        std::vector<std::string> lines;
        applog_test::TakePendingMessages(lines);
        EXPECT_EQ(lines, c.log);
    }
    cadro::AppLog::pending().Clear();
}

TEST_F(SensorsManager, AdvertisementsSmoothTheSignalAndOnlyAddKinds) {
    sensors.HandleEvents("scan\tX\t-60\tH\tStrap\n");
    // This pointer is read again after the later events, so the record has to be updated in place,
    // not replaced.
    const cadro::BleDevice* device = sensors.Device("X");
    ASSERT_NE(device, nullptr);
    EXPECT_FLOAT_EQ(device->Rssi, -60.0f);  // the first sample as it is
    EXPECT_TRUE(device->Seen);
    EXPECT_EQ(device->LastSeen, Now());

    // The letter C marks a trainer, as F does. The strap's heart rate flag from the first event
    // stays set beside it.
    sensors.HandleEvents("scan\tX\t-50\tC\t\n");
    EXPECT_FLOAT_EQ(device->Rssi, -57.0f);  // 30 % of the way
    EXPECT_EQ(device->Name, "Strap");       // an empty name replaces nothing
    EXPECT_TRUE(device->IsTrainer);
    EXPECT_TRUE(device->IsHeartRate);

    sensors.HandleEvents("scan\tX\t-50\tF\tRenamed\n");
    // The step starts from the smoothed value, not from the last sample: from -57 toward -50 is 7,
    // and 30 % of that gives -54.9.
    EXPECT_FLOAT_EQ(device->Rssi, -57.0f + 7.0f * 0.3f);
    EXPECT_EQ(device->Name, "Renamed");
    EXPECT_TRUE(device->IsHeartRate);  // flags never turn off
}

// Status ----------------------------------------------------------------------------------------

TEST_F(SensorsManager, StatusFollowsPermissionAdapterAndScanWish) {
    struct Case {
        std::string word;
        bool scan;
        bool permitted;
        Status expected;
    };
    // The last two rows show the order of the checks: without permission the adapter's word does
    // not matter, even when it is "unsupported".
    const std::vector<Case> cases{
        {"on", true, true, Status::Scanning},
        {"on", false, true, Status::Ready},
        {"off", true, true, Status::Off},
        {"unauthorized", true, true, Status::Unauthorized},
        {"unsupported", false, true, Status::Unsupported},
        {"turning_on", true, true, Status::Starting},
        {"on", true, false, Status::NeedsPermission},
        {"unsupported", true, false, Status::NeedsPermission},
    };
    EXPECT_EQ(sensors.State(), Status::Idle);
    // Requests must not grant anything here, or the rows without permission could regain it by
    // themselves.
    stepped.System().grantOnRequest = false;
    // The ride stays an owner throughout; otherwise releasing the tab would leave no owner and the
    // status would be Idle instead of Ready.
    sensors.Want(&ride, false);
    const auto granted = stepped.System().granted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word + (c.scan ? " scanning" : "") + (c.permitted ? "" : " without permission"));
        ble.stateAnswer = c.word;
        stepped.System().granted = c.permitted ? granted : std::set<std::string>{};
        if (c.scan) {
            sensors.Want(&tab, true);
        } else {
            sensors.Release(&tab);
        }
        // Just over a second, so that the next state check falls within this frame.
        Frame(1.01);
        EXPECT_EQ(sensors.State(), c.expected);
    }
}

TEST_F(SensorsManager, NoAnswerKeepsTheLastStateWordAndStateEventsCheckAtOnce) {
    sensors.Want(&ride, false);
    ble.stateAnswer = "off";
    Frame();
    EXPECT_EQ(sensors.State(), Status::Off);
    // From here the plug-in gives no answer to the query. Off must persist, and the later Ready
    // can come only from the word in the event.
    ble.stateAnswer.reset();
    Frame(1.01);
    EXPECT_EQ(sensors.State(), Status::Off);

    Event({"state", "on"});
    Frame(0.01);  // the event asks for a check in the same frame, not a second later
    EXPECT_EQ(sensors.State(), Status::Ready);
    EXPECT_TRUE(Logged("Bluetooth: on"));
}

TEST_F(SensorsManager, ScanStartsOnceAndRestartsEvery30Seconds) {
    sensors.Want(&tab, true);
    std::vector<double> starts;
    // Notes the time of each new start over 65 s. Even with the longest gap allowed below, 31.1 s,
    // the third start comes at about 62 s and still fits.
    for (std::size_t seen = 0; Now() < 65;) {
        Frame();
        if (ble.Count("startScan") > seen) {
            seen = ble.Count("startScan");
            starts.push_back(Now());
        }
        ASSERT_EQ(sensors.State(), Status::Scanning);
    }
    ASSERT_EQ(starts.size(), 3u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GT(starts[i] - starts[i - 1], BleSensors::RescanSeconds);
        // The restart waits for the next check after 30 s, which adds up to a second and a frame.
        EXPECT_LE(starts[i] - starts[i - 1], BleSensors::RescanSeconds + 1.1);
    }
    // Each restart stops the running scan first, so three starts go with two stops.
    EXPECT_EQ(ble.Count("stopScan"), 2u);
    EXPECT_EQ(CountStarting("Bluetooth: scanning"), 1u);  // restarts are not logged
}

TEST_F(SensorsManager, AScanThatFailsToStartIsRetriedAtTheNextCheck) {
    // The plug-in refuses the scan. The status must stay at Starting and no success may be logged,
    // although the adapter is on.
    ble.scanStarts = false;
    sensors.Want(&tab, true);
    Frame();
    EXPECT_EQ(sensors.State(), Status::Starting);
    EXPECT_EQ(CountStarting("Bluetooth: scanning"), 0u);
    ble.scanStarts = true;
    Frame(0.5);
    EXPECT_EQ(ble.Count("startScan"), 1u);  // once a second, not each frame
    // Together with the previous 0.5 s this makes 1.1 s, enough to reach the next check.
    Frame(0.6);
    EXPECT_EQ(ble.Count("startScan"), 2u);
    EXPECT_EQ(sensors.State(), Status::Scanning);
}

TEST_F(SensorsManager, AdapterOffStopsCountingTheScanAndConnectingWaitsForOn) {
    sensors.Pair(SensorKind::Trainer, Device("T1", "Trainer One"));
    sensors.Want(&tab, true);
    Frame();
    EXPECT_EQ(ble.Count("startScan"), 1u);
    Event({"scan", "T1", "-50", "F", "Trainer One"});
    // The answer to the query is changed along with the event; otherwise the check that the event
    // triggers would read "on" again.
    ble.stateAnswer = "off";
    Event({"state", "off"});
    Frame();
    EXPECT_EQ(sensors.State(), Status::Off);
    // The sighting handled in the same frame would normally let the tab connect T1, but the
    // adapter's state comes first.
    EXPECT_EQ(ble.Count("connect T1"), 0u);

    ble.stateAnswer = "on";
    Event({"state", "on"});
    Frame();
    EXPECT_EQ(sensors.State(), Status::Scanning);
    EXPECT_EQ(ble.Count("startScan"), 2u);  // the scan that "off" ended is started again
    // No new advertisement is needed: the sighting from before the adapter went off is still
    // recent enough.
    EXPECT_EQ(ble.Count("connect T1"), 1u);
}

TEST_F(SensorsManager, PermissionIsAskedOncePerRunAndAgainByButton) {
    auto& system = stepped.System();
    system.sdkLevel = 31;
    system.granted.clear();
    system.grantOnRequest = false;
    sensors.Pair(SensorKind::Trainer, Device("T1", "Trainer One"));
    sensors.Want(&ride, false);
    EXPECT_EQ(system.requested.size(), 2u);
    // Emptied so that a second request by the other owner would be noticed.
    system.requested.clear();
    sensors.Want(&tab, true);
    RunFor(5);
    EXPECT_TRUE(system.requested.empty());
    EXPECT_EQ(sensors.State(), Status::NeedsPermission);
    EXPECT_EQ(ble.Count("connect T1"), 0u);

    sensors.AskPermission();
    EXPECT_EQ(system.requested.size(), 2u);
    // Grants exactly what was asked for, which shows that the request covers all the manager needs
    // at this SDK level.
    system.granted = system.requested;
    Event({"scan", "T1", "-50", "F", "Trainer One"});
    RunFor(1.1);
    EXPECT_EQ(sensors.State(), Status::Scanning);
    EXPECT_EQ(ble.Count("connect T1"), 1u);
}

// Pairing ---------------------------------------------------------------------------------------

TEST_F(SensorsManager, PairingStoresIdAndDisplayNameAndFlushes) {
    auto& settings = stepped.Settings();
    sensors.Pair(SensorKind::HeartRate, Device("H1", ""));
    EXPECT_EQ(settings.GetString("ble_heart_id"), "H1");
    EXPECT_EQ(settings.GetString("ble_heart_name"), "Unnamed sensor");
    // Id and name are two writes but one save, so both reach the storage together.
    EXPECT_EQ(settings.Saves(), 1);
    EXPECT_EQ(BleSensors::PairedId(SensorKind::HeartRate), "H1");
    EXPECT_EQ(BleSensors::PairedName(SensorKind::HeartRate), "Unnamed sensor");
    EXPECT_TRUE(BleSensors::IsPaired(Device("H1", ""), SensorKind::HeartRate));
    EXPECT_FALSE(BleSensors::IsPaired(Device("H1", ""), SensorKind::Trainer));
    EXPECT_TRUE(Logged("Paired HeartRate: Unnamed sensor"));

    const int writes = settings.Writes();
    const std::size_t lines = log.size();
    // Pairing is recognised by id alone: the same id with a different name writes and logs
    // nothing, so the stored name stays "Unnamed sensor".
    sensors.Pair(SensorKind::HeartRate, Device("H1", "Strap"));
    EXPECT_EQ(settings.Writes(), writes);
    Drain();
    EXPECT_EQ(log.size(), lines);

    sensors.Forget(SensorKind::HeartRate);
    EXPECT_FALSE(settings.HasKey("ble_heart_id"));
    EXPECT_FALSE(settings.HasKey("ble_heart_name"));
    EXPECT_EQ(settings.Saves(), 2);
    EXPECT_TRUE(Logged("Forgot HeartRate"));
    EXPECT_EQ(sensors.PairedLink(SensorKind::HeartRate), Link::None);
}

TEST_F(SensorsManager, ReplacingOrForgettingDropsTheOldLinkUnlessStillPaired) {
    RideWithConnectedTrainer();
    sensors.Pair(SensorKind::HeartRate, Device("T1", "Trainer One"));  // the trainer also counts heart rate
    // T1 loses its trainer role but is still the heart rate monitor, so its link has to survive
    // the replacement.
    sensors.Pair(SensorKind::Trainer, Device("T2", "Trainer Two"));
    EXPECT_EQ(ble.Count("disconnect T1"), 0u);
    sensors.Forget(SensorKind::HeartRate);
    // With the second role gone nothing refers to T1 any more, and the link is closed.
    EXPECT_EQ(ble.Count("disconnect T1"), 1u);

    Frame();
    EXPECT_EQ(ble.Count("connect T2"), 1u);
    Event({"conn", "T2", "connected"});
    Frame();
    sensors.Forget(SensorKind::Trainer);
    EXPECT_EQ(ble.Count("disconnect T2"), 1u);
    EXPECT_TRUE(Logged("Forgot Trainer"));
}

TEST_F(SensorsManager, ANewTrainerIsTriedAtOnceAndItsReadingsStartAfresh) {
    RideWithConnectedTrainer();
    Data("T1", "2ad2", BikeAll(180, 85, 30));
    Frame();
    EXPECT_FLOAT_EQ(sensors.Speed(), 30.0f);
    RunFor(3.1);  // indoor bike data no longer fresh: the crank packets count
    // Leaves a crank count and time from T1 behind, which must not be used for a cadence once
    // another trainer takes over.
    Data("T1", "2a63", CyclingCrank(180, 100, 1024));
    Frame();
    EXPECT_EQ(sensors.Power(), 180);

    // T2 failed a moment ago, which would hold the next attempt back.
    Event({"scan", "T2", "-50", "F", "Trainer Two"});
    Event({"conn", "T2", "disconnected"});
    Frame();
    sensors.Pair(SensorKind::Trainer, Device("T2", "Trainer Two"));
    // The readings are gone before any frame has run, so the old trainer's 180 W cannot be shown
    // as the new one's.
    EXPECT_EQ(sensors.Power(), -1);
    EXPECT_EQ(sensors.Cadence(), -1);
    EXPECT_EQ(sensors.Speed(), -1);
    EXPECT_EQ(ble.Count("disconnect T1"), 1u);
    Frame();
    EXPECT_EQ(ble.Count("connect T2"), 1u);

    // Its first crank packet has nothing of its own to compare with: no cadence yet.
    Event({"conn", "T2", "connected"});
    Data("T2", "2a63", CyclingCrank(150, 5000, 30000));
    Frame();
    EXPECT_EQ(sensors.Power(), 150);
    EXPECT_EQ(sensors.Cadence(), -1);
    Frame(1);
    // Cadence needs the difference between two packets: one turn in 768 / 1024 s = 0.75 s gives 60
    // / 0.75 = 80 rpm.
    Data("T2", "2a63", CyclingCrank(150, 5001, 30000 + 768));  // one turn in 0.75 s
    Frame();
    EXPECT_FLOAT_EQ(sensors.Cadence(), 80.0f);
}

TEST_F(SensorsManager, ListsSeenDevicesOfAKindPairedFirstThenStrongest) {
    sensors.Want(&tab, true);
    // Paired but not seen: the device is missing from the list below, yet its link reads Waiting,
    // because the tab does not connect without a sighting.
    sensors.Pair(SensorKind::HeartRate, Device("Z", "Never seen"));
    for (const auto& [id, rssi, letters] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"A", "-70", "F"}, {"B", "-50", "F"}, {"C", "-60", "C"}, {"H", "-40", "H"}}) {
        Event({"scan", id, rssi, letters, id + " name"});
    }
    Frame();
    // A has the weakest signal of the trainers, so its first place can come only from the pairing;
    // B at -50 then precedes C at -60.
    sensors.Pair(SensorKind::Trainer, *sensors.Device("A"));
    EXPECT_EQ(Ids(sensors.List(SensorKind::Trainer)), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(Ids(sensors.List(SensorKind::HeartRate)), (std::vector<std::string>{"H"}));
    // The list without copies agrees, and refills what it is given.
    std::vector<const cadro::BleDevice*> pointers{sensors.Device("H")};
    // H is in the vector beforehand, so a call that appended instead of refilling would leave it
    // at the front.
    sensors.List(SensorKind::Trainer, pointers);
    EXPECT_EQ(Ids(pointers), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(sensors.CurrentPairedId(SensorKind::Trainer), "A");
    EXPECT_EQ(sensors.PairedLink(SensorKind::HeartRate), Link::Waiting);
}

TEST_F(SensorsManager, DevicesOutOfSightArePrunedUnlessPaired) {
    sensors.Want(&tab, true);
    sensors.Pair(SensorKind::HeartRate, Device("P1", "Strap"));
    Event({"scan", "U1", "-50", "F", "Near"});
    Event({"scan", "P1", "-60", "H", "Strap"});
    // The paired one is tried and fails every time, so it is neither connected nor connecting.
    auto run = [&](double seconds) {
        // The tolerance absorbs rounding: ten additions of 0.1 give slightly less than 1, which
        // would otherwise cause an extra step.
        for (double passed = 0; passed + 1e-9 < seconds; passed += 0.1) FrameFailingConnects("P1");
    };
    run(9.6);
    EXPECT_EQ(Ids(sensors.List(SensorKind::Trainer)), (std::vector<std::string>{"U1"}));
    // Brings the time since the sighting from about 9.6 s to 11.1 s, across the limit for unpaired
    // devices.
    run(1.5);
    EXPECT_TRUE(sensors.List(SensorKind::Trainer).empty());
    // The record itself goes, not just the list entry, so a lookup by id can return null for a
    // device seen earlier.
    EXPECT_EQ(sensors.Device("U1"), nullptr);
    run(30);
    ASSERT_NE(sensors.Device("P1"), nullptr);
    EXPECT_FALSE(sensors.Device("P1")->Connecting);
    EXPECT_EQ(Ids(sensors.List(SensorKind::HeartRate)), (std::vector<std::string>{"P1"}));
}

// Connecting ------------------------------------------------------------------------------------

TEST_F(SensorsManager, NothingPairedNothingConnects) {
    sensors.Want(&ride, false);
    RunFor(5);
    EXPECT_EQ(CountStarting("Connecting"), 0u);
    for (SensorKind kind : BleSensors::Kinds) EXPECT_EQ(sensors.PairedLink(kind), Link::None);
}

TEST_F(SensorsManager, RideTriesAnUnreachableTrainerEvery3SecondsAndGivesUpAfter120) {
    sensors.Pair(SensorKind::Trainer, Device("T1", "Trainer One"));
    const double start = Now();
    sensors.Want(&ride, false);
    // A ride does not wait for an advertisement: the link counts as Connecting as soon as the
    // claim is made, before any frame.
    EXPECT_EQ(sensors.PairedLink(SensorKind::Trainer), Link::Connecting);
    std::vector<double> attempts;
    double gaveUpAt = -1;
    while (Now() - start < 130) {
        // Steps one frame and answers an attempt made in it with a failure; the result tells
        // whether there was one.
        if (FrameFailingConnects("T1")) attempts.push_back(Now());
        if (gaveUpAt < 0 && Logged("Gave up connecting Trainer One after 120 s")) gaveUpAt = Now();
    }
    // 120 s at 3 to 3.25 s apart allow some 37 to 40 attempts, so 30 is a loose lower bound; the
    // gaps are checked exactly below.
    ASSERT_GE(attempts.size(), 30u);
    EXPECT_LT(attempts.front() - start, 0.2);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], BleSensors::RetrySeconds);
        EXPECT_LE(attempts[i] - attempts[i - 1], BleSensors::RetrySeconds + 0.25);
    }
    EXPECT_LE(attempts.back() - start, BleSensors::GiveUpSeconds);
    EXPECT_GT(gaveUpAt - start, BleSensors::GiveUpSeconds);
    EXPECT_LT(gaveUpAt - start, BleSensors::GiveUpSeconds + 0.2);
    EXPECT_EQ(sensors.PairedLink(SensorKind::Trainer), Link::GaveUp);

    // A retry by hand opens the window again after the give-up, and the next frame already tries
    // to connect.
    sensors.RetryPaired(SensorKind::Trainer);
    EXPECT_EQ(sensors.PairedLink(SensorKind::Trainer), Link::Connecting);
    const std::size_t before = ble.Count("connect T1");
    Frame();
    EXPECT_EQ(ble.Count("connect T1"), before + 1);
}

TEST_F(SensorsManager, AnUnansweredAttemptWaitsForItsEventUntilTheGiveUp) {
    sensors.Pair(SensorKind::Trainer, Device("T1", "Trainer One"));
    sensors.Want(&ride, false);
    RunFor(119.5);
    // The 3 s retry counts from the plug-in's answer, not from the attempt. Without an answer
    // there is no second connect that could collide with the pending one.
    EXPECT_EQ(ble.Count("connect T1"), 1u);
    EXPECT_EQ(ble.Count("disconnect T1"), 0u);
    RunFor(1);
    // Giving up also cancels the pending attempt at the plug-in, which would otherwise stay open.
    EXPECT_EQ(ble.Count("disconnect T1"), 1u);
    EXPECT_FALSE(sensors.Device("T1")->Connecting);
    EXPECT_EQ(sensors.PairedLink(SensorKind::Trainer), Link::GaveUp);
    RunFor(10);
    EXPECT_EQ(ble.Count("connect T1"), 1u);
}

TEST_F(SensorsManager, ADroppedLinkIsRetriedAfter3SecondsWithAFreshGiveUpWindow) {
    RideWithConnectedTrainer();
    // The packets keep the silence rule from dropping the link. After 150 s the 120 s window of
    // the claim is over, so if the drop did not open a new one, the link would be given up at
    // once.
    for (int second = 0; second < 150; ++second) {  // well past the window opened by Want
        Data("T1", "2ad2", BikePower(100));
        RunFor(1, 0.5);
    }
    EXPECT_EQ(ble.Count("connect T1"), 1u);
    Event({"conn", "T1", "lost"});
    Frame();
    EXPECT_TRUE(Logged("Trainer One disconnected"));
    const double dropped = Now();
    while (ble.Count("connect T1") == 1 && Now() - dropped < 10) Frame();
    EXPECT_GE(Now() - dropped, BleSensors::RetrySeconds);
    EXPECT_LT(Now() - dropped, BleSensors::RetrySeconds + 0.2);
    EXPECT_EQ(sensors.PairedLink(SensorKind::Trainer), Link::Connecting);
}

TEST_F(SensorsManager, ASilentLinkIsReconnectedAfter10Seconds) {
    RideWithConnectedTrainer();
    for (int second = 0; second < 5; ++second) {
        Data("T1", "2ad2", BikePower(100));
        RunFor(1);
    }
    // Silence is counted from the last packet and not from the connection, so the reference time
    // is taken from the record.
    const double lastData = sensors.Device("T1")->LastData;
    while (ble.Count("disconnect T1") == 0 && Now() - lastData < 20) Frame();
    EXPECT_GT(Now() - lastData, BleSensors::SilentSeconds);
    EXPECT_LT(Now() - lastData, BleSensors::SilentSeconds + 0.2);
    EXPECT_TRUE(Logged("No data from Trainer One for 10 s: reconnecting"));

    // The plug-in's answer brings the usual retry.
    RunFor(2);
    EXPECT_EQ(ble.Count("disconnect T1"), 1u);  // asked once, not every frame
    // The pause before reconnecting starts with this answer: after 2.8 s nothing has happened, and
    // 0.4 s later the second connect is there.
    Event({"conn", "T1", "disconnected"});
    Frame();
    RunFor(2.8);
    EXPECT_EQ(ble.Count("connect T1"), 1u);
    RunFor(0.4);
    EXPECT_EQ(ble.Count("connect T1"), 2u);
}

TEST_F(SensorsManager, TheTabConnectsAPairedDeviceOnlyWhileItIsFreshlySeen) {
    sensors.Pair(SensorKind::Trainer, Device("T1", "Trainer One"));
    sensors.Want(&tab, true);
    RunFor(2);
    // Waiting means paired but not in sight. Unlike a ride, the tab alone makes no attempt in that
    // state.
    EXPECT_EQ(sensors.PairedLink(SensorKind::Trainer), Link::Waiting);
    EXPECT_EQ(ble.Count("connect T1"), 0u);

    Event({"scan", "T1", "-55", "F", "Trainer One"});
    Frame();
    const double seen = Now();
    EXPECT_EQ(sensors.PairedLink(SensorKind::Trainer), Link::Connecting);
    ASSERT_EQ(ble.Count("connect T1"), 1u);
    Event({"conn", "T1", "failed"});
    // The first attempt was made in the frame above, so it is entered by hand; the loop adds those
    // that follow.
    std::vector<double> attempts{seen};
    while (Now() - seen < 25) {
        if (FrameFailingConnects("T1")) attempts.push_back(Now());
    }
    ASSERT_GE(attempts.size(), 3u);
    // The loop runs for 25 s, but the attempts stop once the sighting is too old.
    EXPECT_LT(attempts.back() - seen, BleSensors::ForgetSeconds);

    Event({"scan", "T1", "-55", "F", "Trainer One"});
    Frame();
    // The list holds every attempt so far, including the first, so one more connect means that the
    // new sighting triggered it in the same frame.
    EXPECT_EQ(ble.Count("connect T1"), attempts.size() + 1);
}

TEST_F(SensorsManager, ReleasingStopsTheScanThenEveryLink) {
    sensors.Pair(SensorKind::Trainer, Device("T1", "Trainer One"));
    sensors.Want(&ride, false);
    sensors.Want(&tab, true);
    Frame();
    Event({"conn", "T1", "connected"});
    Frame();
    EXPECT_EQ(sensors.State(), Status::Scanning);

    // The scan belongs to the tab's claim and stops at once, while the status follows at the next
    // check. The link stays, because the ride still wants it.
    sensors.Release(&tab);
    EXPECT_EQ(ble.Count("stopScan"), 1u);
    Frame(1.01);
    EXPECT_EQ(sensors.State(), Status::Ready);
    EXPECT_TRUE(sensors.Device("T1")->Connected);
    EXPECT_EQ(ble.Count("disconnectAll"), 0u);

    sensors.Release(&ride);
    EXPECT_EQ(ble.Count("disconnectAll"), 1u);
    // The record is cleared as part of the release, without waiting for an event from the plug-in.
    EXPECT_FALSE(sensors.Device("T1")->Connected);
    EXPECT_EQ(sensors.State(), Status::Idle);
    EXPECT_FALSE(sensors.IsActive());
    // Releasing ends links but not pairings, so the next claim finds the same trainer.
    EXPECT_EQ(BleSensors::PairedId(SensorKind::Trainer), "T1");

    // Idle: polled still, but nothing checked or connected.
    ble.ClearCalls();
    // Releasing an owner that holds no claim must not repeat the disconnect.
    sensors.Release(&ride);
    RunFor(5);
    EXPECT_EQ(ble.calls, std::vector<std::string>{});
}

TEST_F(SensorsManager, AnOwnerThatStopsWantingTheScanStopsIt) {
    sensors.Want(&tab, true);
    Frame();
    // A second Want from the same owner replaces its earlier wish. The claim itself remains, so
    // the status is Ready and not Idle.
    sensors.Want(&tab, false);
    Frame(1.01);
    EXPECT_EQ(ble.Count("stopScan"), 1u);
    EXPECT_EQ(sensors.State(), Status::Ready);
}

// Data ------------------------------------------------------------------------------------------

TEST_F(SensorsManager, IndoorBikeDataWinsOverCyclingPowerWhileItKeepsComing) {
    RideWithConnectedTrainer();
    for (int second = 0; second < 5; ++second) {
        // One trainer sends both kinds of packet with different watts, so the value read tells
        // which source was used.
        Data("T1", "2ad2", BikePower(150));
        Data("T1", "2a63", CyclingPower(300));
        RunFor(1);
    }
    EXPECT_EQ(sensors.Power(), 150);
    const double lastBikeData = Now() - 0.9;  // handled in the first frame of the last second

    // Makes the age 1.4 s; the frame in the loop brings it to 1.5 s, and each further pass adds
    // 0.9 s and a frame, one second in all.
    RunFor(0.5);
    struct Expected {
        double after;
        int power;
    };
    // The switch lies at 3 s: at 2.5 s the 300 W packets are still passed over for the older 150
    // W, at 3.5 s they count.
    for (const Expected& e : {Expected{1.5, 150}, Expected{2.5, 150}, Expected{3.5, 300}, Expected{4.5, 300}}) {
        Data("T1", "2a63", CyclingPower(300));
        Frame();
        SCOPED_TRACE(e.after);
        EXPECT_NEAR(Now() - lastBikeData, e.after, 0.01);
        EXPECT_EQ(sensors.Power(), e.power);
        RunFor(0.9);
    }
}

TEST_F(SensorsManager, ReadingsAreFreshFor3Seconds) {
    RideWithConnectedTrainer();
    Data("T1", "2ad2", BikeAll(0, 0, 0));
    Frame();
    EXPECT_EQ(sensors.Power(), 0);
    EXPECT_TRUE(sensors.TrainerLive());  // zero watts is a reading
    EXPECT_FLOAT_EQ(sensors.Cadence(), 0.0f);
    EXPECT_FLOAT_EQ(sensors.Speed(), 0.0f);
    RunFor(2.8);
    EXPECT_TRUE(sensors.TrainerLive());
    RunFor(0.3);
    // An expired reading turns into -1 and not 0, which keeps a silent trainer apart from a rider
    // who is not pedalling.
    EXPECT_EQ(sensors.Power(), -1);
    EXPECT_FALSE(sensors.TrainerLive());
    EXPECT_EQ(sensors.Cadence(), -1);
    EXPECT_EQ(sensors.Speed(), -1);
}

TEST_F(SensorsManager, HeartRateComesOnlyFromThePairedMonitor) {
    RideWithConnectedTrainer();
    sensors.Pair(SensorKind::HeartRate, Device("H1", "Strap"));
    Data("T1", "2a37", Heart(150));  // the trainer is not the monitor
    Data("X9", "2a37", Heart(151));  // nor is an unknown device
    Frame();
    EXPECT_EQ(sensors.HeartRate(), -1);

    Data("H1", "2a37", Heart(72));
    Frame();
    EXPECT_EQ(sensors.HeartRate(), 72);
    Frame(1);
    Data("H1", "2a37", Heart(0));  // a strap without skin contact
    Data("H1", "2a37", "00");      // too short
    Data("H1", "2a37", "00zz");    // not hexadecimal
    Frame();
    // None of the three bad packets replaces or clears the last good value.
    EXPECT_EQ(sensors.HeartRate(), 72);
    Data("H1", "2a37", "0049f");  // the odd digit is dropped
    Frame();
    // The whole bytes are 00 and 49, and hexadecimal 49 is 73.
    EXPECT_EQ(sensors.HeartRate(), 73);
    RunFor(3.1);
    EXPECT_EQ(sensors.HeartRate(), -1);

    // One device may fill both roles, and then the heart rate it sends is accepted.
    sensors.Pair(SensorKind::HeartRate, Device("T1", "Trainer One"));
    Data("T1", "2a37", Heart(140));
    Frame();
    EXPECT_EQ(sensors.HeartRate(), 140);
}

TEST_F(SensorsManager, FirstReadingsAreLoggedOncePerLinkAndTrainerDataEvery30Seconds) {
    RideWithConnectedTrainer();
    const std::string packet = BikePower(150);
    Data("T1", "2ad2", packet);
    // The same packet again must add neither a first-reading line nor a data line.
    Data("T1", "2ad2", packet);
    // A characteristic the manager has no name for is logged by its id, just as X9, which has no
    // record, is logged by the device id.
    Data("T1", "2a5b", "00");
    Data("X9", "2a37", "0050");
    Data("X9", "2a37", "0050");
    Frame();
    EXPECT_TRUE(Logged("First reading from Trainer One: Fitness Machine (indoor bike data), " + packet));
    EXPECT_TRUE(Logged("First reading from Trainer One: 2a5b, 00"));
    EXPECT_TRUE(Logged("First reading from X9: Heart Rate, 0050"));
    EXPECT_EQ(CountStarting("First reading from"), 3u);
    EXPECT_TRUE(Logged("Trainer data 2ad2: " + packet));

    for (int second = 0; second < 45; ++second) {
        Data("T1", "2a63", CyclingPower(120));
        RunFor(1, 0.5);
    }
    // Over 45 s a 30 s spacing allows one more line after the first, whichever kind of packet the
    // trainer sends.
    EXPECT_EQ(CountStarting("Trainer data"), 2u);
    EXPECT_EQ(CountStarting("First reading from Trainer One: Cycling Power"), 1u);

    // Dropping T1 clears its first-reading marks. If they were matched by the start of the id
    // alone, the marks of T12 would go too, and its reading would be logged twice.
    Data("T12", "2a37", "0050");  // an id that starts with the trainer's
    Event({"conn", "T1", "lost"});
    Frame();
    RunFor(3.5);
    Event({"conn", "T1", "connected"});
    Data("T1", "2ad2", packet);
    Data("T12", "2a37", "0050");
    Frame();
    EXPECT_EQ(CountStarting("First reading from Trainer One: Fitness Machine"), 2u);
    EXPECT_EQ(CountStarting("First reading from T12: Heart Rate"), 1u) << "only the reconnected link starts over";
}

}  // namespace
