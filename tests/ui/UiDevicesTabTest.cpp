/*
 * Checks the devices tab: which sensors it lists, in which order and words, and what a tap on one
 * does. Most tests feed a scripted Bluetooth plug-in by queueing events, step the app so the
 * sensor manager takes them in, and then read the rows back as plain text. The list's order and
 * the forgetting of lost sensors depend on time, so those tests choose the length of their steps
 * with care. One test builds the list views without the tab, and the last swaps the script for a
 * simulated trainer and heart-rate monitor that run on the same clock as the app.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "platform/Host.h"
#include "platform/ble/SimulatedBle.h"
#include "platform/ui/Documents.h"
#include "platform/ui/Foldout.h"
#include "ride/TrainerInput.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"
#include "ui/DevicesTab.h"
#include "ui/MainScreen.h"
#include "ui/SensorListView.h"

namespace {

using namespace platform::ui;
using cadro::BleSensors;
using cadro::DevicesTab;
using cadro::SensorKind;
using cadro::SensorListView;
using cadro::testing::DialogButtons;
using cadro::testing::Shell;
using cadro::testing::Tap;
using cadro::MainScreen;

// Position of the devices tab on the main screen; the unchecked casts to DevicesTab depend on it.
constexpr int DevicesTabIndex = 1;

// A row as the rider reads it.
struct Shown {
    std::string name;
    std::string detail;
    std::string value;
    bool paired = false;
    // Compares all four fields, which lets whole lists be checked for text, pairing and order at
    // once.
    bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by the type's namespace and prints readable rows when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Shown& row) {
    return out << "{" << row.name << " | " << row.detail << " | " << row.value << (row.paired ? " | paired}" : "}");
}

std::string LabelOfClass(const Element& row, const char* className) {
    for (QLabel* label : row.Widget()->findChildren<QLabel*>()) {
        if (Label(label).HasClass(className)) return Label(label).Text();
    }
    return "<none>";
}

// The devices tab of the real app, shown, over the scripted Bluetooth plug-in.
class UiDevices : public ::testing::Test {
protected:
    UiDevices() { Show(); }
    void Show() {
        // Selecting the tab is what starts the search, so both steps come after it.
        shell.ui->ShowMain();
        shell.ui->Main().SelectTab(DevicesTabIndex);
        shell.Step();
        shell.Step();  // the manager's first status check
    }
    DevicesTab& tab() { return static_cast<DevicesTab&>(shell.ui->Main().Tab(DevicesTabIndex)); }
    BleSensors& sensors() { return *shell.App().Sensors(); }
    void Scan(const std::string& id, const std::string& rssi, const char* letters, const std::string& name) {
        // Only queued: the manager sees it in the next step. The tests use the letters F and C for
        // trainers and H for a heart-rate strap.
        shell.ble.Queue({"scan", id, rssi, letters, name});
    }
    // Pairs through the manager, without a tap and without the sensor having been seen, so a
    // paired sensor that is out of range can be set up.
    void Pair(SensorKind kind, const std::string& id, const std::string& name) {
        cadro::BleDevice device;
        device.Id = id;
        device.Name = name;
        sensors().Pair(kind, device);
    }
    // Lets time pass in small frames instead of one long one: 1.5 seconds at the default step are
    // six frames. A time that is no multiple of the step is rounded up.
    void Frames(double seconds, double step = 0.25) {
        for (double passed = 0; passed < seconds; passed += step) shell.Step(step);
    }
    // The rows of a list ("trainers", "hearts") in their order on screen.
    std::vector<Shown> Rows(const char* list) {
        // Children without the row class, such as the empty note, are skipped, so an empty result
        // means that no sensor is listed.
        std::vector<Shown> rows;
        for (const Element& child : tab().Find<Element>(list).Children()) {
            if (!child.HasClass("sensor-row")) continue;
            rows.push_back({LabelOfClass(child, "sensor-name"), LabelOfClass(child, "sensor-detail"),
                            LabelOfClass(child, "sensor-value"), child.HasClass("sensor-row--paired")});
        }
        return rows;
    }
    std::vector<std::string> Names(const char* list) {
        std::vector<std::string> names;
        for (const Shown& row : Rows(list)) names.push_back(row.name);
        return names;
    }
    // The row button showing `name`.
    Element RowNamed(const char* list, const std::string& name) {
        for (const Element& child : tab().Find<Element>(list).Children()) {
            if (child.HasClass("sensor-row") && LabelOfClass(child, "sensor-name") == name) return child;
        }
        // A plain failure, because ASSERT cannot be used in a function that returns a value. The
        // caller goes on with an empty element.
        ADD_FAILURE() << "no row " << name;
        return {};
    }
    // The empty note's text, or "<none>" when the list shows rows.
    std::string Note(const char* list) {
        // A note that is there but blank gives "", which is not the same as no note at all.
        for (const Element& child : tab().Find<Element>(list).Children()) {
            if (child.HasClass("note")) return Label(child.Widget()).Text();
        }
        return "<none>";
    }

    Shell shell{true};
};

TEST_F(UiDevices, ScanningIsWantedWhileTheTabIsShown) {
    EXPECT_TRUE(sensors().WantScan());
    EXPECT_EQ(sensors().State(), BleSensors::Status::Scanning);
    EXPECT_EQ(shell.ble.Count("startScan"), 1u);
    // Leaving the tab stops the scan at once; no step is needed before the check.
    shell.ui->Main().SelectTab(MainScreen::HomeTab);
    EXPECT_FALSE(sensors().IsActive());
    EXPECT_EQ(shell.ble.Count("stopScan"), 1u);
    shell.ui->Main().SelectTab(DevicesTabIndex);
    EXPECT_TRUE(sensors().WantScan());
    shell.ui->ShowStart();  // another screen releases it too
    EXPECT_FALSE(sensors().WantScan());
}

TEST_F(UiDevices, APairedSensorOutOfRangeIsListedFirstWithItsStoredName) {
    // Never announced by a scan, so its name can only come from the pairing.
    Pair(SensorKind::Trainer, "T9", "Old Trainer");
    Scan("T1", "-50", "F", "Trainer One");
    shell.Step();
    EXPECT_EQ(Rows("trainers"), (std::vector<Shown>{{"Old Trainer", "Paired \u00B7 not nearby", "-- W", true},
                                                     {"Trainer One", "strong signal \u00B7 tap to pair", "", false}}));
    EXPECT_EQ(Note("hearts"), "Looking for heart rate monitors...");
    EXPECT_EQ(Note("trainers"), "<none>");

    // Connected without advertising, as many sensors are once linked: not "not nearby".
    shell.ble.Queue({"conn", "T9", "connected"});
    // Bytes 41 00 are the flags and b4 00 is the power, low byte first: 0x00b4 = 180 W. The detail
    // names no signal strength, since none was ever received.
    shell.ble.Queue({"data", "T9", "2ad2", "4100b400"});
    shell.Step();
    EXPECT_EQ(Rows("trainers").front(), (Shown{"Old Trainer", "Paired \u00B7 connected", "180 W", true}));
}

// -80 then a sample of -65 smooth to -75.5.
TEST_F(UiDevices, TheSignalWordsFollowTheStrengthInDbm) {
    // The first two sit exactly on a limit and still get the better word: -60 is strong and -75 is
    // good. Half a dBm lower is already weak.
    Scan("A", "-60", "F", "At 60");
    Scan("B", "-75", "F", "At 75");
    Scan("C", "-80", "C", "At 75.5");
    shell.Step();
    // A new sample moves the value by 0.3 of the difference: -80 + 0.3 * 15 = -75.5. The name
    // tells the smoothed value, which is never sent as such.
    Scan("C", "-65", "C", "At 75.5");
    shell.Step();
    ASSERT_FLOAT_EQ(sensors().Device("C")->Rssi, -75.5f);
    EXPECT_EQ(Rows("trainers"), (std::vector<Shown>{{"At 60", "strong signal \u00B7 tap to pair", "", false},
                                                     {"At 75", "good signal \u00B7 tap to pair", "", false},
                                                     {"At 75.5", "weak signal \u00B7 tap to pair", "", false}}));
    // A sensor without a device entry has no signal words; a paired one that is out of range is
    // such a case.
    EXPECT_EQ(SensorListView::Signal(nullptr), "");
}

// The manager's order flips every frame; the rows swap at most once a second, and a sensor found
// in between still shows in the next frame.
TEST_F(UiDevices, RowsReorderAtMostOnceASecondButAFoundSensorShowsAtOnce) {
    Scan("A", "-50", "F", "A");
    Scan("B", "-60", "F", "B");
    shell.Step();
    ASSERT_EQ(Names("trainers"), (std::vector<std::string>{"A", "B"}));
    // A second is up after the seventh frame, at 1.05. The manager's order flips each frame, so
    // after an odd number of frames it is the opposite of the one shown and a swap is really due.
    const double step = 0.15;  // an odd number of frames a second, so the order due differs
    std::vector<std::string> shown = Names("trainers");
    std::vector<double> changes;
    int flips = 0;
    std::string managerFirst = "A";
    for (int frame = 1; frame <= 40; ++frame) {
        const bool aLow = frame % 2 == 1;
        // The swings are wide enough to survive the smoothing. From -50 and -60, the first frame
        // gives A 0.7 * -50 + 0.3 * -90 = -62 and B -51, so B leads; the second gives about -52.4
        // and -62.7, so A leads again.
        Scan("A", aLow ? "-90" : "-30", "F", "A");
        Scan("B", aLow ? "-30" : "-90", "F", "B");
        shell.Step(step);
        const std::string first = sensors().List(SensorKind::Trainer).front().Id;
        if (first != managerFirst) {
            ++flips;
            managerFirst = first;
        }
        if (Names("trainers") != shown) {
            shown = Names("trainers");
            changes.push_back(frame * step);
        }
    }
    // Proves that the manager's order did keep flipping; without that, calm rows would show
    // nothing.
    EXPECT_GE(flips, 30);
    // Forty frames are six seconds, room for about five swaps. At least three are needed to have
    // two gaps to measure.
    ASSERT_GE(changes.size(), 3u);
    // The small allowance covers rounding in frame * step.
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_GE(changes[i] - changes[i - 1], 1 - 1e-6);

    // The weakest of the three, so it belongs at the end whether or not a new order is due in this
    // frame.
    Scan("N", "-99", "F", "New");
    shell.Step(step);
    EXPECT_EQ(Names("trainers").size(), 3u);
    EXPECT_EQ(Names("trainers").back(), "New");
}

// A sensor that is pruned leaves at once; back again, it gets the row it had.
TEST_F(UiDevices, ALostSensorLeavesAtOnceAndItsRowReturnsWithIt) {
    Scan("A", "-50", "F", "A");
    Scan("B", "-60", "F", "B");
    shell.Step();
    // Kept to tell later whether the same widget comes back, not just a row with the same text.
    const QWidget* rowOfA = RowNamed("trainers", "A").Widget();
    // A sensor found just before A is dropped: the order was just arranged, no second is up.
    bool found = false;
    // B is announced in each round so that only A grows old. The limit of 300 rounds, 15 seconds
    // of app time, ends the loop if A is never dropped.
    for (int i = 0; i < 300 && sensors().Device("A"); ++i) {
        Scan("B", "-60", "F", "B");
        // The host's clock is the one LastSeen is compared with here, so the age is in app time,
        // not in real time.
        const double age = shell.stepped.GetHost().Realtime() - sensors().Device("A")->LastSeen;
        if (!found && age >= BleSensors::ForgetSeconds - 0.1) {
            Scan("C", "-70", "F", "C");
            found = true;
        }
        shell.Step(0.05);
        // Asked again after the step, as A may have been dropped in it. While A is known, it must
        // be shown: two rows, or three once C is found.
        if (sensors().Device("A")) {
            EXPECT_EQ(Names("trainers").size(), found ? 3u : 2u);
        }
    }
    ASSERT_FALSE(sensors().Device("A"));
    EXPECT_EQ(Names("trainers"), (std::vector<std::string>{"B", "C"}));  // in the frame it was dropped
    // Deletes whatever was marked for deletion. Had A's row been thrown away, it would be gone by
    // now and could not be the one that returns.
    cadro::testing::DeleteRemoved();
    // At -40 A is the strongest, so its row has to come back at the top and not where it would
    // land if simply appended.
    Scan("A", "-40", "F", "A");
    shell.Step();
    EXPECT_EQ(Names("trainers"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(RowNamed("trainers", "A").Widget(), rowOfA);
    EXPECT_EQ(LabelOfClass(RowNamed("trainers", "A"), "sensor-detail"), "strong signal \u00B7 tap to pair");
}

TEST_F(UiDevices, TheStatusRowTellsWhatStopsTheSearchAndOffersThePermission) {
    const Element row = tab().Find<Element>("ble-status-row");
    const Label status = tab().Find<Label>("ble-status");
    const Button allow = tab().Find<Button>("ble-allow");
    EXPECT_TRUE(row.IsHidden());
    EXPECT_EQ(status.Text(), "");
    // Each word the plug-in can report here, with the text the rider gets. "on" comes last and
    // clears the row, which leaves Bluetooth working for the permission part below.
    const struct {
        const char* word;
        const char* text;
    } cases[] = {
        {"off", "Bluetooth is off. Turn it on to find sensors."},
        {"unauthorized", "Bluetooth is not allowed for cadro: turn it on in Settings > cadro."},
        {"unsupported", "This phone has no Bluetooth LE."},
        {"turning_on", "Starting Bluetooth..."},
        {"on", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The plug-in's answer when asked and the event it sends must agree, or a later status
        // check could bring the previous word back.
        shell.ble.stateAnswer = c.word;
        shell.ble.Queue({"state", c.word});
        shell.Step();
        shell.Step();
        EXPECT_EQ(status.Text(), c.text);
        // The row shows only when it has something to say. The button stays hidden throughout, as
        // a permission would help in none of these cases.
        EXPECT_EQ(row.IsHidden(), std::string_view(c.text).empty());
        EXPECT_TRUE(allow.IsHidden());
    }

    auto& system = shell.stepped.System();
    // Takes the permission away and lets requests go unanswered, so the button stays up long
    // enough to be checked.
    system.granted.clear();
    system.grantOnRequest = false;
    // No event is queued for a lost permission, so time has to pass for the manager to notice by
    // itself.
    Frames(1.5);
    EXPECT_EQ(status.Text(), "cadro needs the Bluetooth permission to find sensors.");
    EXPECT_FALSE(row.IsHidden());
    ASSERT_FALSE(allow.IsHidden());
    // The status row already gives the reason, so the list's note is there but blank.
    EXPECT_EQ(Note("trainers"), "");
    system.grantOnRequest = true;
    // Earlier requests are cleared so that the check after the tap can see only the one it caused.
    system.requested.clear();
    Tap(allow);
    EXPECT_FALSE(system.requested.empty());
    Frames(1.5);
    EXPECT_TRUE(row.IsHidden());
    EXPECT_TRUE(allow.IsHidden());
    EXPECT_EQ(sensors().State(), BleSensors::Status::Scanning);
}

// Indoor bike data: flags 0x45 (no speed, cadence, power), cadence in half rpm, watts; or flags
// 0x41 with the power alone.
TEST_F(UiDevices, TheReadingShowsThePowerWithTheNearestCadenceHalvesToEven) {
    // Two bytes a field, low byte first. In "4500a900b400" the flags are 0x0045, then 0x00a9 = 169
    // half turns = 84.5 rpm, then 0x00b4 = 180 W. A half goes to the even neighbour: 84.5 becomes
    // 84, while 85.5 from 0x00ab becomes 86.
    const struct {
        const char* packet;
        const char* reading;
    } cases[] = {
        {"4100b400", "180 W"},                           // no cadence: -1
        {"4500a900b400", "180 W \u00B7 84 rpm"},         // 84.5
        {"4500ab00b400", "180 W \u00B7 86 rpm"},         // 85.5
        {"4500aa00b400", "180 W \u00B7 85 rpm"},         // 85
        {"45000000c800", "200 W \u00B7 0 rpm"},          // standing still still reports
    };
    Pair(SensorKind::Trainer, "T1", "Trainer One");
    Scan("T1", "-50", "F", "Trainer One");
    shell.Step();
    EXPECT_EQ(Rows("trainers"), (std::vector<Shown>{{"Trainer One", "Paired \u00B7 connecting...", "-- W", true}}));
    shell.ble.Queue({"conn", "T1", "connected"});
    // All packets arrive over one link, so each reading has to replace the one before. The packet
    // without cadence comes first, when there is no older cadence that could be shown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        shell.ble.Queue({"data", "T1", "2ad2", c.packet});
        shell.Step();
        EXPECT_EQ(Rows("trainers"), (std::vector<Shown>{{"Trainer One", "Paired \u00B7 connected \u00B7 strong signal",
                                                         c.reading, true}}));
    }

    Pair(SensorKind::HeartRate, "H1", "Strap");
    shell.Step();
    EXPECT_EQ(Rows("hearts"), (std::vector<Shown>{{"Strap", "Paired \u00B7 not nearby", "-- bpm", true}}));
    // Three events in one step are taken in order: seen, linked, then the reading. In "0048" the
    // first byte holds the flags and 0x48 is 72.
    Scan("H1", "-70", "H", "Strap");
    shell.ble.Queue({"conn", "H1", "connected"});
    shell.ble.Queue({"data", "H1", "2a37", "0048"});  // 72 bpm
    shell.Step();
    EXPECT_EQ(Rows("hearts"),
              (std::vector<Shown>{{"Strap", "Paired \u00B7 connected \u00B7 good signal", "72 bpm", true}}));
}

TEST_F(UiDevices, AClosedSectionsTitleCarriesThePairedSensorsLinkAndReading) {
    const FoldoutElement trainerFold = tab().Find<FoldoutElement>("trainer-fold");
    const FoldoutElement heartFold = tab().Find<FoldoutElement>("heart-fold");
    EXPECT_TRUE(trainerFold.IsOpen());
    // Closed by a tap on the header, the way a rider does it, and not by a call.
    Tap(Element(trainerFold.Widget()->Header()));
    Tap(Element(heartFold.Widget()->Header()));
    shell.Step();
    ASSERT_FALSE(trainerFold.IsOpen());
    EXPECT_EQ(trainerFold.Title(), "Trainer");  // nothing paired
    EXPECT_EQ(heartFold.Title(), "Heart rate");

    Pair(SensorKind::Trainer, "T1", "Trainer One");
    shell.Step();
    // From here the closed title follows the pairing step by step: not nearby, connecting, then
    // connected with its reading.
    EXPECT_EQ(trainerFold.Title(), "Trainer: Trainer One \u00B7 not nearby");
    Scan("T1", "-50", "F", "Trainer One");
    shell.Step();
    EXPECT_EQ(trainerFold.Title(), "Trainer: Trainer One \u00B7 connecting...");
    shell.ble.Queue({"conn", "T1", "connected"});
    shell.ble.Queue({"data", "T1", "2ad2", "4500aa00b400"});
    shell.Step();
    EXPECT_EQ(trainerFold.Title(), "Trainer: Trainer One \u00B7 connected \u00B7 180 W \u00B7 85 rpm");
    // Opened again, the title drops everything but the section's name, because the row below shows
    // it.
    Tap(Element(trainerFold.Widget()->Header()));
    shell.Step();
    EXPECT_EQ(trainerFold.Title(), "Trainer");
    EXPECT_EQ(heartFold.Title(), "Heart rate");
}

// A tab made while a kind is paired starts with that kind's section closed.
TEST_F(UiDevices, ASectionStartsClosedWhenItsKindIsPaired) {
    Pair(SensorKind::HeartRate, "H1", "Strap");
    // A second page with its own tab object. The fixture's tab was made before the pairing, so its
    // sections cannot show how a new one starts.
    Element page(Documents::Load("UI/DevicesTab"));
    DevicesTab fresh(page, *shell.ui);
    EXPECT_TRUE(fresh.Find<FoldoutElement>("trainer-fold").IsOpen());
    EXPECT_FALSE(fresh.Find<FoldoutElement>("heart-fold").IsOpen());
    delete page.Widget();
}

TEST_F(UiDevices, ATapPairsASensorAndATapOnAnotherReplacesIt) {
    Scan("T1", "-50", "F", "Trainer One");
    Scan("T2", "-70", "C", "Trainer Two");
    shell.Step();
    Tap(RowNamed("trainers", "Trainer One"));
    EXPECT_FALSE(shell.ui->Dialog());
    // Stored by the tap itself, without a question and before any frame has passed.
    EXPECT_EQ(BleSensors::PairedId(SensorKind::Trainer), "T1");
    shell.Step();
    // The connection is asked for in the next step, and just once.
    EXPECT_EQ(shell.ble.Count("connect T1"), 1u);
    EXPECT_EQ(Rows("trainers"), (std::vector<Shown>{{"Trainer One", "Paired \u00B7 connecting...", "-- W", true},
                                                     {"Trainer Two", "good signal \u00B7 tap to pair", "", false}}));

    Tap(RowNamed("trainers", "Trainer Two"));
    EXPECT_FALSE(shell.ui->Dialog());
    EXPECT_EQ(BleSensors::PairedId(SensorKind::Trainer), "T2");
    EXPECT_EQ(BleSensors::PairedName(SensorKind::Trainer), "Trainer Two");
    // No sensor was found or lost, so the new order may wait for up to a second. Trainer Two then
    // leads although its signal is the weaker.
    Frames(1);  // a change of order alone
    EXPECT_EQ(Names("trainers"), (std::vector<std::string>{"Trainer Two", "Trainer One"}));  // paired first
    EXPECT_EQ(BleSensors::PairedId(SensorKind::HeartRate), "");
}

TEST_F(UiDevices, ATapOnThePairedSensorOffersToForgetIt) {
    Pair(SensorKind::HeartRate, "H1", "Strap");
    shell.Step();
    // Keep goes first: it must leave the pairing in place, or the second round would have no
    // paired sensor to forget.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "Forget" : "Keep");
        Tap(RowNamed("hearts", "Strap"));
        ASSERT_TRUE(shell.ui->Dialog());
        std::vector<std::string> texts;
        for (QLabel* label : shell.ui->Dialog().Widget()->findChildren<QLabel*>()) texts.push_back(Label(label).Text());
        EXPECT_EQ(texts, (std::vector<std::string>{
                             "Forget Strap?",
                             "cadro stops connecting to it. Tap another sensor to pair that one instead."}));
        EXPECT_EQ(DialogButtons(*shell.ui),
                  (std::vector<std::pair<std::string, bool>>{{"Keep", false}, {"Forget", true}}));
        // The buttons are in the order checked just above: 0 is Keep and 1 is Forget.
        Tap(Element(shell.ui->Dialog().Widget()->findChildren<QPushButton*>()[confirm ? 1 : 0]));
        EXPECT_FALSE(shell.ui->Dialog());
        // Clears the closed dialog away before the next round opens its own.
        cadro::testing::DeleteRemoved();
        shell.Step();
        EXPECT_EQ(BleSensors::PairedId(SensorKind::HeartRate), confirm ? "" : "H1");
    }
    // The strap was never announced by a scan, so the pairing alone kept its row; without it the
    // list is empty and the note returns.
    EXPECT_EQ(Rows("hearts"), std::vector<Shown>{});
    EXPECT_EQ(Note("hearts"), "Looking for heart rate monitors...");
}

// The empty note by the manager's state, on a list of its own.
TEST(UiDevicesList, TheEmptyNoteSaysWhetherTheManagerSearches) {
    Shell shell(true);
    BleSensors& sensors = *shell.App().Sensors();
    const Element trainerBox(new QWidget);
    const Element heartBox(new QWidget);
    // Built on bare boxes with no devices tab selected, so nothing asks for a scan and the manager
    // can be seen idle, which the tab's own search would prevent.
    SensorListView trainers(trainerBox, SensorKind::Trainer, sensors, *shell.App().Trainer(), *shell.ui);
    SensorListView hearts(heartBox, SensorKind::HeartRate, sensors, *shell.App().Trainer(), *shell.ui);
    // Nobody else ticks these two views, so it is done here. Each box must then hold one child,
    // the note.
    auto notes = [&] {
        trainers.Tick();
        hearts.Tick();
        std::vector<std::string> texts;
        for (const Element& box : {trainerBox, heartBox}) {
            const auto children = box.Children();
            EXPECT_EQ(children.size(), 1u);
            EXPECT_TRUE(children.front().HasClass("note"));
            texts.push_back(Label(children.front().Widget()).Text());
        }
        return texts;
    };
    ASSERT_EQ(sensors.State(), BleSensors::Status::Idle);
    EXPECT_EQ(notes(), (std::vector<std::string>{"Not searching.", "Not searching."}));
    // Only its address counts: it marks who wants the scan, so the same pointer has to be given
    // each time.
    const int owner = 0;
    sensors.Want(&owner, true);
    shell.Step();
    ASSERT_EQ(sensors.State(), BleSensors::Status::Scanning);
    EXPECT_EQ(notes(), (std::vector<std::string>{"Looking for trainers...", "Looking for heart rate monitors..."}));
    sensors.Want(&owner, false);
    // Scanning has ended and nothing is wrong, so the state is Ready and not the Idle of the
    // start; the note goes blank instead of saying "Not searching."
    shell.Step(1.1);
    ASSERT_EQ(sensors.State(), BleSensors::Status::Ready);
    EXPECT_EQ(notes(), (std::vector<std::string>{"", ""}));
    // The address is about to go out of scope, so the manager must not keep it.
    sensors.Release(&owner);
    delete trainerBox.Widget();
    delete heartBox.Widget();
}

// The real parts: the simulated trainer and heart-rate monitor found, paired by tap, read live,
// one forgotten, and the adapter switched off.
TEST(UiDevicesSimulated, FindsPairsReadsAndForgetsTheSimulatedSensors) {
    using platform::ble::SimulatedBle;
    // Constant power makes the reading exact, and without a thread of its own the simulation moves
    // only when ticked. It is declared before the shell, so it outlives it.
    SimulatedBle sim(SimulatedBle::Options{.profile = platform::ble::PowerProfile::Constant(180), .ownThread = false});
    Shell shell(true);
    // Takes the place of the scripted plug-in. This comes before the tab is selected, since
    // selecting it starts the search.
    cadro::BleNative::Install(&sim);
    shell.ui->ShowMain();
    shell.ui->Main().SelectTab(DevicesTabIndex);
    auto& tab = static_cast<DevicesTab&>(shell.ui->Main().Tab(DevicesTabIndex));
    // The app goes first and the simulation follows on the same clock, so what a tick produces is
    // handled no earlier than the next frame.
    auto frames = [&](double seconds) {
        for (double passed = 0; passed < seconds; passed += 0.1) {
            shell.Step(0.1);
            sim.Tick(shell.stepped.GetHost().Realtime());
        }
    };
    // The first row is enough, as one sensor of each kind is expected. It is looked up on each
    // call and is empty when the list has no row.
    auto row = [&](const char* list) -> Element {
        for (const Element& child : tab.Find<Element>(list).Children())
            if (child.HasClass("sensor-row")) return child;
        return {};
    };
    frames(3);
    ASSERT_TRUE(row("trainers"));
    ASSERT_TRUE(row("hearts"));
    EXPECT_EQ(LabelOfClass(row("trainers"), "sensor-name"), SimulatedBle::TrainerName);
    EXPECT_EQ(LabelOfClass(row("hearts"), "sensor-name"), SimulatedBle::HeartRateName);
    for (const char* list : {"trainers", "hearts"}) {
        const std::string detail = LabelOfClass(row(list), "sensor-detail");
        // The strength word is left open; only the wording around it is fixed.
        EXPECT_TRUE(detail.ends_with(" signal \u00B7 tap to pair")) << detail;
    }

    Tap(row("trainers"));
    Tap(row("hearts"));
    frames(4);
    EXPECT_TRUE(sim.IsConnected(SimulatedBle::TrainerId));
    EXPECT_TRUE(LabelOfClass(row("trainers"), "sensor-detail").starts_with("Paired \u00B7 connected \u00B7 "));
    const std::string power = LabelOfClass(row("trainers"), "sensor-value");
    // The power is fixed by the profile, the cadence is up to the simulation.
    EXPECT_TRUE(power.starts_with("180 W \u00B7 ") && power.ends_with(" rpm")) << power;
    EXPECT_TRUE(LabelOfClass(row("hearts"), "sensor-value").ends_with(" bpm"));
    // The placeholder ends in " bpm" as well, so the check before would pass without a reading.
    EXPECT_NE(LabelOfClass(row("hearts"), "sensor-value"), "-- bpm");

    Tap(row("hearts"));
    ASSERT_TRUE(shell.ui->Dialog());
    // The second button is Forget, as in the dialog test above.
    Tap(Element(shell.ui->Dialog().Widget()->findChildren<QPushButton*>()[1]));
    frames(1);
    EXPECT_EQ(BleSensors::PairedId(SensorKind::HeartRate), "");
    // The monitor goes on announcing itself, so its row stays and only the pairing is gone.
    EXPECT_FALSE(row("hearts").HasClass("sensor-row--paired"));
    EXPECT_TRUE(row("trainers").HasClass("sensor-row--paired"));

    // Goes through the simulated adapter, so the whole way from its state to the tab's text is
    // covered.
    sim.SetAdapterState("off");
    frames(2);
    EXPECT_EQ(tab.Find<Label>("ble-status").Text(), "Bluetooth is off. Turn it on to find sensors.");
    EXPECT_TRUE(tab.Find<Button>("ble-allow").IsHidden());
    // Leaving the tab gives up the search while the app and the simulation both still exist.
    shell.ui->Main().SelectTab(MainScreen::HomeTab);
}

}  // namespace
