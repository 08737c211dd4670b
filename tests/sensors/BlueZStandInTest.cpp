// The BlueZ plug-in through QtBluetooth's real BlueZ backend, against a stand-in bluetoothd
// (bluez_standin.py on python-dbusmock) on a private bus that this process takes as its system
// bus. One bus and one stand-in per process; each test resets the stand-in's world.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "platform/ble/BlueZBle.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/Wait.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"

namespace {

using platform::ble::BlueZBle;
using namespace std::chrono_literals;

constexpr auto Patience = 20s;  // turns a hang into a failure; a loaded machine may be slow
constexpr auto Pause = 2ms;

const std::string Monitor = "C0:11:22:33:44:01";  // heart rate, -61 dBm
const std::string Meter = "C0:11:22:33:44:02";    // cycling power, -70 dBm
const std::string Trainer = "C0:11:22:33:44:03";  // fitness machine, -55 dBm

// The private bus and the stand-in on it, for the whole process.
class StandIn : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "cadro_sensors_bluez_standin_tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);

        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus.waitForStarted()) << "dbus-daemon: " << bus.errorString().toStdString();
        QByteArray address;
        const auto patience = static_cast<int>(std::chrono::milliseconds(Patience).count());
        while (!address.contains('\n') && bus.waitForReadyRead(patience)) {
            address += bus.readAllStandardOutput();
        }
        ASSERT_TRUE(address.contains('\n')) << "dbus-daemon printed no address";
        // Before anything in this process opens the system bus: Qt keeps the first one.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.trimmed());
        // Qt picks its GATT client by bluetoothd's version, which it reads from the binary: there
        // is none here, so name one with BlueZ's D-Bus GATT interfaces.
        qputenv("BLUETOOTH_FORCE_DBUS_LE_VERSION", "5.66");

        // Debian's interpreter: python-dbusmock is its package. CADRO_STANDIN_LOG, when set,
        // names a file for the stand-in's log of every call it got.
        mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock.setStandardOutputFile(qEnvironmentVariable("CADRO_STANDIN_LOG", QProcess::nullDevice()));
        mock.start("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", CADRO_BLUEZ_STANDIN});
        ASSERT_TRUE(mock.waitForStarted()) << "python3: " << mock.errorString().toStdString();
        const bool up = platform::testing::WaitUntil(
            [&] {
                return mock.state() != QProcess::Running ||
                       QDBusConnection::systemBus().interface()->isServiceRegistered("org.bluez").value();
            },
            Patience, Pause);
        ASSERT_TRUE(up && mock.state() == QProcess::Running) << "the stand-in did not come up";
    }
    void TearDown() override {
        for (QProcess* process : {&mock, &bus}) {
            process->kill();
            process->waitForFinished();
        }
        // Before main returns: Qt's own globals are gone by the time static objects go.
        app.reset();
    }
    static pid_t MockPid() { return static_cast<pid_t>(self->mock.processId()); }

private:
    static inline StandIn* self = nullptr;
    std::unique_ptr<QCoreApplication> app;
    QProcess bus;
    QProcess mock;

public:
    StandIn() { self = this; }
};

[[maybe_unused]] ::testing::Environment* const standIn = ::testing::AddGlobalTestEnvironment(new StandIn);

// A call to the stand-in's control interface; its reply.
QDBusMessage Control(const QString& method, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.bluez", "/", "org.bluez.Mock", method);
    call.setArguments(args);
    return QDBusConnection::systemBus().call(call);
}

void Call(const QString& method, const QVariantList& args) {
    const QDBusMessage reply = Control(method, args);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage)
        << method.toStdString() << ": " << reply.errorMessage().toStdString();
}

// Sends a measurement if the plug-in has subscribed to it; whether it went out.
bool Notify(const std::string& address, const QByteArray& value) {
    const QDBusMessage reply = Control("Notify", {QString::fromStdString(address), value});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().toBool();
}

// Whether bluetoothd holds a link to the sensor.
bool LinkedAtStandIn(const std::string& address) {
    QString path = QString::fromStdString("/org/bluez/hci0/dev_" + address);
    path.replace(':', '_');
    QDBusMessage get = QDBusMessage::createMethodCall("org.bluez", path, "org.freedesktop.DBus.Properties", "Get");
    get.setArguments({"org.bluez.Device1", "Connected"});
    const QDBusMessage reply = QDBusConnection::systemBus().call(get);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// The adapter's property at the stand-in.
bool AdapterFlag(const QString& name) {
    QDBusMessage get =
        QDBusMessage::createMethodCall("org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Get");
    get.setArguments({"org.bluez.Adapter1", name});
    const QDBusMessage reply = QDBusConnection::systemBus().call(get);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// How often the adapter was asked for `method` since the last Reset.
int AdapterCalls(const QString& method) {
    const QDBusMessage reply = QDBusConnection::systemBus().call(
        QDBusMessage::createMethodCall("org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Mock", "GetMethodCalls")
        << method);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
    const QDBusArgument calls = reply.arguments().first().value<QDBusArgument>();
    int count = 0;
    calls.beginArray();
    while (!calls.atEnd()) {
        qulonglong at = 0;
        QVariantList args;
        calls.beginStructure();
        calls >> at >> args;
        calls.endStructure();
        ++count;
    }
    calls.endArray();
    return count;
}

// Freezes the stand-in: it answers nothing until Resume, as a busy bluetoothd would.
void Freeze() { ASSERT_EQ(::kill(StandIn::MockPid(), SIGSTOP), 0); }
void Resume() { ASSERT_EQ(::kill(StandIn::MockPid(), SIGCONT), 0); }

// The plug-in with every event it has given, polled while Qt's events run on this thread.
class SensorsBlueZStandIn : public ::testing::Test {
protected:
    void SetUp() override { Call("Reset", {true}); }

    void Pump() {
        QCoreApplication::processEvents();
        if (const auto text = ble.poll()) events += *text;
    }
    // Waits for events containing `text`; false when they did not come.
    bool WaitForText(const std::string& text) {
        return platform::testing::WaitUntil(
            [&] {
                Pump();
                return events.find(text) != std::string::npos;
            },
            Patience, Pause);
    }
    bool WaitFor(const std::string& line) { return WaitForText(line + "\n"); }
    void StartOn() {
        ASSERT_EQ(ble.init(), "starting");
        ASSERT_TRUE(WaitFor("state\ton")) << events;
    }
    // Connects and waits until the measurement's notifications are on at the stand-in.
    void ConnectAndSubscribe(const std::string& address) {
        ble.connect(address);
        ASSERT_TRUE(WaitFor("conn\t" + address + "\tconnected")) << events;
        const bool subscribed = platform::testing::WaitUntil(
            [&] {
                Pump();
                return Notify(address, QByteArray::fromHex("00"));
            },
            Patience, Pause);
        ASSERT_TRUE(subscribed) << "no notifications enabled for " << address << "\n" << events;
    }

    BlueZBle ble;
    std::string events;
};

TEST_F(SensorsBlueZStandIn, APoweredAdapterScansTheSensorsWithTheirSignalStrengths) {
    StartOn();
    EXPECT_EQ(ble.state(), "on");
    ASSERT_TRUE(ble.startScan());
    for (const auto& [address, rssi, letters, name] :
         std::vector<std::array<std::string, 4>>{{Monitor, "-61", "H", "Pulse Strap"},
                                                 {Meter, "-70", "C", "Crank Meter"},
                                                 {Trainer, "-55", "F", "Smart Trainer"}}) {
        const std::string prefix = "scan\t" + address + "\t" + rssi + "\t" + letters + "\t" + name + "\t";
        EXPECT_TRUE(WaitForText(prefix)) << prefix << "\n" << events;
    }
    // A stronger signal while scanning is reported again.
    Call("SetRssi", {QString::fromStdString(Trainer), QVariant::fromValue<qint16>(-42)});
    EXPECT_TRUE(WaitForText("scan\t" + Trainer + "\t-42\tF\t")) << events;
    ble.stopScan();
}

TEST_F(SensorsBlueZStandIn, AnUnpoweredAdapterIsOffUntilSwitchedOn) {
    Call("Reset", {false});
    ASSERT_EQ(ble.init(), "starting");
    ASSERT_TRUE(WaitFor("state\toff")) << events;
    EXPECT_EQ(ble.state(), "off");
    EXPECT_FALSE(ble.startScan());
    ble.connect(Monitor);
    EXPECT_TRUE(WaitFor("conn\t" + Monitor + "\tfailed")) << events;

    Call("SetPowered", {true});
    ASSERT_TRUE(WaitFor("state\ton")) << events;
    EXPECT_TRUE(ble.startScan());
    EXPECT_TRUE(WaitForText("scan\t" + Monitor + "\t")) << events;
}

TEST_F(SensorsBlueZStandIn, StartAndScanStartReturnBeforeBluetoothAnswers) {
    Freeze();
    const std::string word = ble.init();  // the stand-in cannot have answered: it is stopped
    const auto state = ble.state();
    Pump();
    const std::string before = events;
    Resume();
    EXPECT_EQ(word, "starting");
    EXPECT_FALSE(state);
    EXPECT_EQ(before.find("state\t"), std::string::npos) << before;
    ASSERT_TRUE(WaitFor("state\ton")) << events;

    Freeze();
    const bool scanning = ble.startScan();
    Pump();
    const std::string beforeScan = events;
    Resume();
    EXPECT_TRUE(scanning);
    EXPECT_EQ(beforeScan.find("scan\t"), std::string::npos) << beforeScan;
    EXPECT_TRUE(WaitForText("scan\t" + Trainer + "\t")) << events;
}

TEST_F(SensorsBlueZStandIn, ConnectedSensorsForwardTheirMeasurements) {
    StartOn();
    struct Case {
        std::string address;
        std::string uuid;
        const char* hex;
    };
    for (const Case& c : {Case{Monitor, "2a37", "004b"}, Case{Meter, "2a63", "0000c800"},
                          Case{Trainer, "2ad2", "41002c01"}}) {
        SCOPED_TRACE(c.address);
        ConnectAndSubscribe(c.address);
        ASSERT_TRUE(Notify(c.address, QByteArray::fromHex(c.hex)));
        EXPECT_TRUE(WaitFor("data\t" + c.address + "\t" + c.uuid + "\t" + c.hex)) << events;
    }
    ble.disconnect(Meter);
    EXPECT_TRUE(WaitFor("conn\t" + Meter + "\tdisconnected")) << events;
    // The link ends at bluetoothd too, not only in the plug-in's books.
    EXPECT_TRUE(platform::testing::WaitUntil(
        [&] {
            Pump();
            return !LinkedAtStandIn(Meter);
        },
        Patience, Pause));
    EXPECT_FALSE(Notify(Meter, QByteArray::fromHex("0000c800")));
    EXPECT_TRUE(Notify(Trainer, QByteArray::fromHex("41002c01")));  // the others stay up
}

TEST_F(SensorsBlueZStandIn, APlugInGoneWhileScanningLeavesTheAdapterFreeToScanAgain) {
    {
        BlueZBle first;
        std::string seen;
        ASSERT_EQ(first.init(), "starting");
        ASSERT_TRUE(platform::testing::WaitUntil(
            [&] {
                if (const auto text = first.poll()) seen += *text;
                return seen.find("state\ton\n") != std::string::npos;
            },
            Patience, Pause));
        ASSERT_TRUE(first.startScan());
        ASSERT_TRUE(platform::testing::WaitUntil([] { return AdapterFlag("Discovering"); }, Patience, Pause));
    }
    EXPECT_TRUE(platform::testing::WaitUntil([] { return !AdapterFlag("Discovering"); }, Patience, Pause));

    StartOn();
    ASSERT_TRUE(ble.startScan());
    EXPECT_TRUE(platform::testing::WaitUntil(
        [&] {
            Pump();
            return AdapterFlag("Discovering");
        },
        Patience, Pause));
    EXPECT_EQ(AdapterCalls("StartDiscovery"), 2);
}

// The sensor manager over the real plug-in, on a stepped clock: frames run the manager while the
// plug-in's events come from the stand-in.
class SensorsBlueZRide : public SensorsBlueZStandIn {
protected:
    using Status = cadro::BleSensors::Status;
    using Link = cadro::BleSensors::Link;

    void SetUp() override {
        SensorsBlueZStandIn::SetUp();
        cadro::AppLog::pending().Clear();
        cadro::BleNative::Install(&ble);
        stepped.System().granted = {std::string(cadro::BleNative::FineLocation),
                                    std::string(cadro::BleNative::BluetoothScan),
                                    std::string(cadro::BleNative::BluetoothConnect)};
    }
    void TearDown() override {
        sensors.Release(&ride);
        cadro::BleNative::Install(nullptr);
        cadro::AppLog::pending().Clear();
    }

    void Frame(double seconds) {
        QCoreApplication::processEvents();
        stepped.Step(seconds);
        applog_test::TakePendingMessages(log);
    }
    // Frames a few milliseconds of app time apart until `done`; false when it never held.
    template <typename Done>
    bool FramesUntil(Done&& done) {
        return platform::testing::WaitUntil(
            [&] {
                Frame(0.001);
                return done();
            },
            Patience, Pause);
    }
    std::size_t Count(std::string_view prefix) {
        applog_test::TakePendingMessages(log);
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    std::string Log() {
        std::string all;
        for (const std::string& line : log) all += line + "\n";
        return all;
    }
    static cadro::BleDevice Device(const std::string& id, const std::string& name) {
        cadro::BleDevice device;
        device.Id = id;
        device.Name = name;
        return device;
    }
    // Pairs the sensor, starts a ride and waits for its link and its notifications.
    void RideWith(cadro::SensorKind kind, const std::string& address, const std::string& name) {
        sensors.Pair(kind, Device(address, name));
        sensors.Want(&ride, false);
        ASSERT_TRUE(FramesUntil([&] { return sensors.PairedLink(kind) == Link::Connected; })) << Log();
        ASSERT_TRUE(FramesUntil([&] { return Notify(address, QByteArray::fromHex("00")); })) << Log();
    }

    platform::testing::SteppedHost stepped;
    cadro::BleSensors& sensors = stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::BleSensors>();
    std::vector<std::string> log;
    const int ride = 0;  // owners are compared by address only
    const int tab = 0;
};

TEST_F(SensorsBlueZRide, ADroppedSensorIsRetriedOnScheduleAndComesBack) {
    using cadro::SensorKind;
    RideWith(SensorKind::HeartRate, Monitor, "Pulse Strap");
    ASSERT_TRUE(FramesUntil([&] {
        Notify(Monitor, QByteArray::fromHex("0048"));
        return sensors.HeartRate() == 72;
    })) << Log();
    const std::size_t attempts = Count("Connecting Pulse Strap");

    // Out of range: the link ends and the next attempt finds nobody.
    Call("Drop", {QString::fromStdString(Monitor), false});
    ASSERT_TRUE(FramesUntil([&] { return sensors.PairedLink(SensorKind::HeartRate) != Link::Connected; })) << Log();
    const cadro::BleDevice* record = sensors.Device(Monitor);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->Connected);
    // No new attempt before the retry pause has passed.
    for (int i = 0; i < 20; ++i) Frame(cadro::BleSensors::RetrySeconds / 40);
    EXPECT_EQ(Count("Connecting Pulse Strap"), attempts) << Log();
    Frame(cadro::BleSensors::RetrySeconds);
    EXPECT_EQ(Count("Connecting Pulse Strap"), attempts + 1) << Log();
    ASSERT_TRUE(FramesUntil([&] { return !sensors.Device(Monitor)->Connecting; })) << Log();
    EXPECT_FALSE(sensors.Device(Monitor)->Connected);

    // Back in range: the attempt after the next pause connects and the readings resume.
    Call("Drop", {QString::fromStdString(Monitor), true});
    Frame(cadro::BleSensors::RetrySeconds);
    ASSERT_TRUE(FramesUntil([&] { return sensors.PairedLink(SensorKind::HeartRate) == Link::Connected; })) << Log();
    EXPECT_EQ(Count("Connecting Pulse Strap"), attempts + 2) << Log();
    EXPECT_TRUE(FramesUntil([&] {
        Notify(Monitor, QByteArray::fromHex("0050"));
        return sensors.HeartRate() == 80;
    })) << Log();
}

TEST_F(SensorsBlueZRide, TheScanRunsOnAcrossEachRescan) {
    using cadro::SensorKind;
    sensors.Want(&tab, true);
    ASSERT_TRUE(FramesUntil([&] { return sensors.State() == Status::Scanning; })) << Log();
    ASSERT_TRUE(FramesUntil([&] { return sensors.List(SensorKind::Trainer).size() == 2; })) << Log();
    ASSERT_TRUE(FramesUntil([&] { return AdapterFlag("Discovering"); }));
    ASSERT_EQ(AdapterCalls("StartDiscovery"), 1) << Log();

    for (int rescan = 1; rescan <= 2; ++rescan) {
        SCOPED_TRACE(rescan);
        Frame(cadro::BleSensors::RescanSeconds);  // the manager stops the scan and starts it again
        EXPECT_TRUE(FramesUntil([&] { return AdapterCalls("StartDiscovery") == rescan + 1; }));
        EXPECT_EQ(AdapterCalls("StopDiscovery"), rescan);
        Frame(cadro::BleSensors::CheckPeriodSeconds);
        EXPECT_EQ(sensors.State(), Status::Scanning);
        // Still discovering: a stop that lands after the new start would end the scan here.
        EXPECT_TRUE(AdapterFlag("Discovering"));
    }
    sensors.Release(&tab);
}

// QtBluetooth takes a refused discovery start as a running scan and says nothing: the manager's
// periodic rescan is what recovers.
TEST_F(SensorsBlueZRide, AScanThatFailsToStartIsRetriedAtTheNextRescan) {
    Call("RefuseDiscovery", {true});
    sensors.Want(&tab, true);
    ASSERT_TRUE(FramesUntil([&] { return AdapterCalls("StartDiscovery") == 1; })) << Log();
    EXPECT_FALSE(AdapterFlag("Discovering"));

    Call("RefuseDiscovery", {false});
    Frame(cadro::BleSensors::RescanSeconds);
    EXPECT_TRUE(FramesUntil([&] { return AdapterFlag("Discovering"); })) << Log();
    EXPECT_EQ(AdapterCalls("StartDiscovery"), 2);
    EXPECT_EQ(sensors.State(), Status::Scanning);
    sensors.Release(&tab);
}

TEST_F(SensorsBlueZRide, BluetoothSwitchedOffMidRideStopsTheReadingsUntilItIsBack) {
    using cadro::SensorKind;
    RideWith(SensorKind::Trainer, Trainer, "Smart Trainer");
    ASSERT_TRUE(FramesUntil([&] {
        Notify(Trainer, QByteArray::fromHex("4100fa00"));
        return sensors.Power() == 250;
    })) << Log();

    Call("SetPowered", {false});
    ASSERT_TRUE(FramesUntil([&] { return sensors.State() == Status::Off; })) << Log();
    ASSERT_TRUE(FramesUntil([&] { return sensors.PairedLink(SensorKind::Trainer) != Link::Connected; })) << Log();
    EXPECT_FALSE(Notify(Trainer, QByteArray::fromHex("4100fa00")));
    Frame(cadro::BleSensors::FreshSeconds);
    EXPECT_EQ(sensors.Power(), -1);  // no stale figure while the radio is off
    const std::size_t attempts = Count("Connecting Smart Trainer");
    Frame(cadro::BleSensors::RetrySeconds);
    Frame(cadro::BleSensors::RetrySeconds);
    EXPECT_EQ(Count("Connecting Smart Trainer"), attempts) << "no attempts while off\n" << Log();

    Call("SetPowered", {true});
    ASSERT_TRUE(FramesUntil([&] { return sensors.State() == Status::Ready; })) << Log();
    ASSERT_TRUE(FramesUntil([&] { return sensors.PairedLink(SensorKind::Trainer) == Link::Connected; })) << Log();
    EXPECT_TRUE(FramesUntil([&] {
        Notify(Trainer, QByteArray::fromHex("41002c01"));
        return sensors.Power() == 300;
    })) << Log();
}

}  // namespace
