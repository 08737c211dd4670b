/*
 * Lets a polling caller use Bluetooth LE sensors without waiting on the radio. Each request is
 * wrapped in a lambda and queued to a worker object on a second thread, where Qt signals drive
 * scanning, connecting, service discovery and notifications. Results travel back as lines of text
 * in a shared, locked buffer that poll empties into the caller's hands, next to one word for the
 * adapter's state. The worker must be started by init before requests have any effect, and on
 * destruction its Qt objects are torn down on their own thread before the event loop is told to
 * quit.
 */
#include "platform/ble/BlueZBle.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QCoreApplication>
#include <QHash>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>
#include <QThread>
#include <QTimer>
#include <array>
#include <chrono>
#include <future>
#include <mutex>

namespace platform::ble {

namespace {

// Only the destructor waits for the Bluetooth thread; the frame never does.
constexpr auto StopAnswer = std::chrono::seconds(3);
// The state word until the Bluetooth thread has looked at the adapter.
constexpr std::string_view Starting = "starting";
// BlueZ may sit on an unreachable address for a long time; the app retries on its own.
constexpr int ConnectTimeoutMs = 15000;

constexpr quint16 FitnessMachine = 0x1826;
constexpr quint16 CyclingPower = 0x1818;
constexpr quint16 HeartRateService = 0x180D;
constexpr std::array<quint16, 3> Services{FitnessMachine, CyclingPower, HeartRateService};
// The order need not match Services: EnableNotifications tries each of these on whichever service
// it is given and skips those the service lacks.
constexpr std::array<quint16, 3> Measurements{0x2AD2, 0x2A63, 0x2A37};

// Names and messages are single fields: a tab or line break would split the event.
QString Field(QString text) {
    // The text was taken by value, so the caller's string keeps its tabs; "A\tB" comes back as "A
    // B".
    for (QChar& c : text) {
        if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
    }
    return text;
}

// For text from a device or from Qt. Ids and hex strings contain no separators and go out through
// plain toStdString.
std::string Utf8(const QString& text) { return Field(text).toStdString(); }

}  // namespace

// Events and the state word, written by the Bluetooth thread and read by the main thread.
struct BlueZShared {
    std::mutex lock;  // guards both fields; held for one append or one read
    std::string pending;  // events, each ending in '\n'
    std::string state = "unsupported";

    void Queue(std::initializer_list<std::string_view> fields) {
        std::lock_guard guard(lock);
        android::AppendEvent(pending, fields);
    }
    // Compares, stores and queues under one lock, so "state" events come out in the order the word
    // changed. Repeating a word is silent: "on" after "starting" queues one event, a second "on"
    // none.
    void SetState(std::string_view word) {
        std::lock_guard guard(lock);
        if (word == state) return;
        state = word;
        android::AppendEvent(pending, {"state", word});
    }
    // Without an event: the word the caller was just given.
    void SetQuietly(std::string_view word) {
        std::lock_guard guard(lock);
        state = word;
    }
    std::string State() {
        std::lock_guard guard(lock);
        return state;
    }
    std::optional<std::string> Take() {
        // The lock covers the whole hand-over, so an event queued by the other thread falls
        // entirely before or after this poll.
        std::lock_guard guard(lock);
        return android::TakeEvents(pending);
    }
};

// Owns every QtBluetooth object; all its members run on the Bluetooth thread only.
class BlueZWorker final : public QObject {
public:
    // Runs on the thread that calls init, before the move to the Bluetooth thread, so it creates
    // no Qt Bluetooth object; Start does that.
    explicit BlueZWorker(std::shared_ptr<BlueZShared> shared) : shared(std::move(shared)) {}

    // Takes the first adapter listed. On an early return `agent` stays null and the state is
    // "unsupported", which makes StartScan do nothing and Connect answer "failed".
    void Start() {
        const QList<QBluetoothHostInfo> hosts = QBluetoothLocalDevice::allDevices();
        if (hosts.isEmpty()) {
            shared->SetState("unsupported");
            return;
        }
        local = new QBluetoothLocalDevice(hosts.first().address(), this);
        if (!local->isValid()) {
            shared->SetState("unsupported");
            return;
        }
        QObject::connect(local, &QBluetoothLocalDevice::hostModeStateChanged, this,
                         [this](QBluetoothLocalDevice::HostMode mode) { OnHostMode(mode); });
        QObject::connect(local, &QBluetoothLocalDevice::errorOccurred, this, [this](QBluetoothLocalDevice::Error error) {
            if (error == QBluetoothLocalDevice::MissingPermissionsError) shared->SetState("unauthorized");
        });
        agent = new QBluetoothDeviceDiscoveryAgent(local->address(), this);
        agent->setLowEnergyDiscoveryTimeout(0);  // until stopped
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                         [this](const QBluetoothDeviceInfo& info) { OnDevice(info); });
        // Updates go the same way as first sightings, so a device already found keeps producing
        // "scan" events with its current signal strength.
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                         [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { OnDevice(info); });
        QObject::connect(agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
                         [this](QBluetoothDeviceDiscoveryAgent::Error error) { OnScanError(error); });
        // The signal reports changes only, so the present mode is fed in by hand; this is what
        // replaces "starting" with a real word.
        OnHostMode(local->hostMode());
    }

    void StartScan() {
        // Checked again although startScan did so already: the adapter may have gone off while
        // this call was waiting in the queue.
        if (!agent || shared->State() != "on") return;
        if (!agent->isActive()) agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    }

    void StopScan() {
        if (agent && agent->isActive()) agent->stop();
    }

    // Answers with a "conn" event at once or when the attempt ends. `id` is the key of both
    // `known` and `links`, so it has to be spelled as in the "scan" events to find a device seen
    // earlier.
    void Connect(const QString& id) {
        if (!local || shared->State() != "on") {
            shared->Queue({"conn", id.toStdString(), "failed"});
            return;
        }
        if (Link* link = links.value(id)) {
            if (link->connected) shared->Queue({"conn", id.toStdString(), "connected"});
            return;  // an attempt is under way
        }
        // An unknown id yields a default-constructed info, which is not valid.
        QBluetoothDeviceInfo info = known.value(id);
        if (!info.isValid()) {
            // Never seen in this run: the stored address is enough for a central connection.
            info = QBluetoothDeviceInfo(QBluetoothAddress(id), QString(), 0);
            info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
        }
        auto* link = new Link;
        link->controller = QLowEnergyController::createCentral(info, local->address(), this);
        links.insert(id, link);
        QLowEnergyController* controller = link->controller;
        // The handlers capture the id and look the link up again, since Finish may have deleted
        // the Link by the time they run.
        QObject::connect(controller, &QLowEnergyController::connected, this, [this, id] {
            Link* up = links.value(id);
            if (!up) return;
            up->connected = true;
            shared->Queue({"conn", id.toStdString(), "connected"});
            // Leads to discoveryFinished and from there to Subscribe; no data flows before that.
            up->controller->discoverServices();
        });
        QObject::connect(controller, &QLowEnergyController::disconnected, this,
                         [this, id] { Finish(id, "disconnected"); });
        QObject::connect(controller, &QLowEnergyController::errorOccurred, this,
                         [this, id](QLowEnergyController::Error) {
                             Link* failed = links.value(id);
                             if (!failed) return;
                             // Both the error text and the `connected` flag are read before
                             // Finish, which deletes the link. The "error" event therefore
                             // precedes the "conn" event.
                             shared->Queue({"error", Utf8(id + ": " + failed->controller->errorString())});
                             Finish(id, failed->connected ? "disconnected" : "failed");
                         });
        QObject::connect(controller, &QLowEnergyController::discoveryFinished, this, [this, id] { Subscribe(id); });
        // The controller is the timer's context, so the timer dies with its attempt. If an attempt
        // fails at 2 s and a new one starts at 5 s, the first timer cannot cut the second short at
        // 15 s; that one has until 20 s.
        QTimer::singleShot(ConnectTimeoutMs, controller, [this, id] {
            Link* slow = links.value(id);
            if (slow && !slow->connected) Finish(id, "timeout");
        });
        // Comes last, so that the handlers are in place before the first signal.
        controller->connectToDevice();
    }

    void Disconnect(const QString& id) {
        if (links.contains(id)) Finish(id, "disconnected");
    }

    void DisconnectAll() {
        // A copy of the keys, because Finish removes entries from `links` during the loop.
        const QStringList ids = links.keys();
        for (const QString& id : ids) Finish(id, "disconnected");
    }

    // Deletes every QtBluetooth object here, on their own thread.
    void Shutdown() {
        DisconnectAll();
        // QtBluetooth counts discovery users per adapter for the whole process: an agent deleted
        // while scanning stays counted, and later scans there never reach the adapter.
        StopScan();
        delete agent;
        agent = nullptr;
        delete local;
        local = nullptr;
    }

private:
    // Owned by `links` and deleted in Finish. `connected` turns true before services are
    // discovered; it stops the timeout and makes a later error count as "disconnected" instead of
    // "failed".
    struct Link {
        QLowEnergyController* controller = nullptr;
        bool connected = false;
    };

    // Any mode other than powered off counts as "on". When the power goes, the links are ended
    // first, so the reader gets their "disconnected" events before the "off" state.
    void OnHostMode(QBluetoothLocalDevice::HostMode mode) {
        if (mode == QBluetoothLocalDevice::HostPoweredOff) {
            StopScan();
            DisconnectAll();
            shared->SetState("off");
        } else {
            shared->SetState("on");
        }
    }

    void OnScanError(QBluetoothDeviceDiscoveryAgent::Error error) {
        switch (error) {
        case QBluetoothDeviceDiscoveryAgent::MissingPermissionsError:
            shared->SetState("unauthorized");
            break;
        case QBluetoothDeviceDiscoveryAgent::PoweredOffError:
            shared->SetState("off");
            break;
        case QBluetoothDeviceDiscoveryAgent::InvalidBluetoothAdapterError:
        case QBluetoothDeviceDiscoveryAgent::UnsupportedPlatformError:
        case QBluetoothDeviceDiscoveryAgent::UnsupportedDiscoveryMethod:
            shared->SetState("unsupported");
            break;
        // Other errors leave the state word alone and are only reported by the event below.
        default:
            break;
        }
        shared->Queue({"error", Utf8("scan: " + agent->errorString())});
    }

    void OnDevice(const QBluetoothDeviceInfo& info) {
        if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
        const QString id = info.address().toString();
        // Overwrites the older entry, so Connect uses the latest advertisement.
        known.insert(id, info);
        std::string letters;
        QStringList advertised;
        for (const QBluetoothUuid& uuid : info.serviceUuids()) {
            bool isShort = false;
            // A UUID that has no 16-bit form clears `isShort` and gets no letter, but is still
            // listed in full. A device advertising 0x1826 and then 0x1818 gets "FC"; one with none
            // of the three is reported with empty letters.
            const quint16 shortUuid = uuid.toUInt16(&isShort);
            if (isShort && shortUuid == FitnessMachine) letters += 'F';
            if (isShort && shortUuid == CyclingPower) letters += 'C';
            if (isShort && shortUuid == HeartRateService) letters += 'H';
            advertised << uuid.toString(QUuid::WithoutBraces);
        }
        shared->Queue({"scan", id.toStdString(), std::to_string(info.rssi()), letters, Utf8(info.name()),
                       Utf8(advertised.join(", "))});
    }

    void Subscribe(const QString& id) {
        Link* link = links.value(id);
        if (!link) return;
        for (quint16 serviceUuid : Services) {
            const QBluetoothUuid uuid(serviceUuid);
            if (!link->controller->services().contains(uuid)) continue;
            // The controller is the parent, so the service object goes when Finish disposes of the
            // controller.
            QLowEnergyService* service = link->controller->createServiceObject(uuid, link->controller);
            if (!service) continue;
            QObject::connect(service, &QLowEnergyService::stateChanged, this,
                             [service](QLowEnergyService::ServiceState state) {
                                 // Characteristics and descriptors can be looked up only once the
                                 // details are discovered, hence the wait for this state.
                                 if (state == QLowEnergyService::RemoteServiceDiscovered) EnableNotifications(*service);
                             });
            QObject::connect(service, &QLowEnergyService::characteristicChanged, this,
                             [this, id](const QLowEnergyCharacteristic& characteristic, const QByteArray& value) {
                                 bool isShort = false;
                                 const quint16 shortUuid = characteristic.uuid().toUInt16(&isShort);
                                 if (!isShort) return;
                                 // Four lower-case hex digits, padded with zeros: 0x2AD2 becomes
                                 // "2ad2". The payload is hex too, so bytes 0x44 0x02 read "4402".
                                 const QString uuidText = QStringLiteral("%1").arg(shortUuid, 4, 16, QLatin1Char('0'));
                                 shared->Queue({"data", id.toStdString(), uuidText.toStdString(),
                                                value.toHex().toStdString()});
                             });
            service->discoverDetails();
        }
    }

    static void EnableNotifications(QLowEnergyService& service) {
        for (quint16 measurement : Measurements) {
            const QLowEnergyCharacteristic characteristic = service.characteristic(QBluetoothUuid(measurement));
            if (!characteristic.isValid()) continue;
            const QLowEnergyDescriptor config =
                characteristic.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
            // A sensor sends no notifications until this descriptor is written.
            if (config.isValid()) service.writeDescriptor(config, QLowEnergyCharacteristic::CCCDEnableNotification);
        }
    }

    // Ends a link or an attempt: one event, and the controller goes (with its services).
    void Finish(const QString& id, std::string_view status) {
        // Taking the link out first makes a second call for the same id return without an event.
        Link* link = links.take(id);
        if (!link) return;
        QLowEnergyController* controller = link->controller;
        // Cut before disconnecting, or the controller's own "disconnected" signal would call back
        // into Finish.
        QObject::disconnect(controller, nullptr, this, nullptr);
        controller->disconnectFromDevice();
        // Not a plain delete: Finish may be running inside one of this controller's signals.
        controller->deleteLater();
        delete link;
        shared->Queue({"conn", id.toStdString(), status});
    }

    // Shared ownership keeps the buffer alive for a worker that outlives BlueZBle on a stuck
    // thread.
    std::shared_ptr<BlueZShared> shared;
    QBluetoothLocalDevice* local = nullptr;
    QBluetoothDeviceDiscoveryAgent* agent = nullptr;
    QHash<QString, QBluetoothDeviceInfo> known;  // every device seen in this run, by address
    QHash<QString, Link*> links;                 // attempts and links, by address
};

BlueZBle::BlueZBle() : shared(std::make_shared<BlueZShared>()) {}

// True means queued, not done. Calls run in the order posted, so Start, posted by init, comes
// before later requests.
template <typename Fn>
bool BlueZBle::Post(Fn fn) {
    BlueZWorker* w = worker;
    return w && QMetaObject::invokeMethod(w, [w, fn = std::move(fn)]() mutable { fn(*w); }, Qt::QueuedConnection);
}

template <typename Fn>
bool BlueZBle::Ask(Fn fn, std::chrono::milliseconds patience) {
    // Held by both sides: if the wait runs out and the caller leaves, the late set_value still has
    // a promise to write to.
    auto answer = std::make_shared<std::promise<void>>();
    std::future<void> result = answer->get_future();
    const bool posted = Post([answer, fn = std::move(fn)](BlueZWorker& w) mutable {
        fn(w);
        answer->set_value();
    });
    return posted && result.wait_for(patience) == std::future_status::ready;
}

BlueZBle::~BlueZBle() {
    if (!thread) return;
    // The result is ignored, as quitting comes next either way. With 3 s here and 3 s for the
    // thread to end, destruction takes about 6 s at worst.
    Ask([](BlueZWorker& w) { w.Shutdown(); }, StopAnswer);
    thread->quit();
    if (thread->wait(QDeadlineTimer(std::chrono::duration_cast<std::chrono::milliseconds>(StopAnswer).count()))) {
        // Its thread has ended, so no worker code can be running.
        delete worker;
    } else {
        // A thread stuck in D-Bus: leak its objects rather than delete them under it.
        (void)thread.release();
    }
}

// Calling it again returns the current word. Without a Qt application no thread is made, so a
// later call can still succeed.
std::string BlueZBle::init() {
    if (thread) return shared->State();
    if (!QCoreApplication::instance()) {
        shared->Queue({"error", "no Qt application: Bluetooth is not available"});
        return shared->State();
    }
    thread = std::make_unique<QThread>();
    thread->setObjectName("bluetooth");
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread.
    worker = new BlueZWorker(shared);
    worker->moveToThread(thread.get());
    // The adapter's answer always arrives as a "state" event, even when the thread is quicker
    // than this return.
    shared->SetQuietly(Starting);
    // Started after the quiet "starting"; the other way round, that word could overwrite the
    // adapter's real answer.
    thread->start();
    Post([](BlueZWorker& w) { w.Start(); });
    return std::string(Starting);
}

std::optional<std::string> BlueZBle::state() {
    std::string word = shared->State();
    if (word == Starting) return std::nullopt;
    return word;
}

bool BlueZBle::startScan() {
    // Started on the Bluetooth thread. A start that fails there gives an "error" event when
    // QtBluetooth notices (it takes a refused discovery start as running); either way the app's
    // periodic rescan tries again.
    if (shared->State() != "on") return false;
    // The result says that the request was queued, not that a scan is running.
    return Post([](BlueZWorker& w) { w.StartScan(); });
}

void BlueZBle::stopScan() {
    Post([](BlueZWorker& w) { w.StopScan(); });
}

void BlueZBle::connect(const std::string& id) {
    if (!worker) {
        // The caller gets its answer through poll even when init has not made a worker; disconnect
        // stays silent then, as there is no link to end.
        shared->Queue({"conn", id, "failed"});
        return;
    }
    // Converted here, so the queued call owns its copy and the caller's string may go away.
    Post([address = QString::fromStdString(id)](BlueZWorker& w) { w.Connect(address); });
}

void BlueZBle::disconnect(const std::string& id) {
    Post([address = QString::fromStdString(id)](BlueZWorker& w) { w.Disconnect(address); });
}

void BlueZBle::disconnectAll() {
    Post([](BlueZWorker& w) { w.DisconnectAll(); });
}

std::optional<std::string> BlueZBle::poll() { return shared->Take(); }

}  // namespace platform::ble
