/*
 * Keeps the paired trainer and heart rate monitor connected while some owner wants them, and turns
 * the plug-in's text events into the latest power, cadence, speed and heart rate. Want and Release
 * edit the owner table; Update then polls the plug-in, hands the lines to the scan, connection and
 * data handlers, checks the status at intervals and lets ConnectPaired open or retry links.
 * Readings are stored with the time they came, and the getters hide a value once that time is too
 * old. Pairings live in the settings, and the handlers compare ids against a copy that must be
 * refreshed before they run.
 */
#include "sensors/BleSensors.h"

#include <algorithm>
#include <charconv>

#include "app/AppLog.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/SettingsStore.h"

namespace cadro {

namespace {

constexpr std::string_view On = "on";
constexpr std::string_view HeartRateUuid = "2a37";
constexpr std::string_view IndoorBikeUuid = "2ad2";
constexpr std::string_view CyclingPowerUuid = "2a63";

// Whole seconds, as the log lines write the constants.
std::string Whole(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

// A decimal integer, or 0 when the text is not one.
int ParseRssi(std::string_view text) {
    // from_chars accepts a minus sign but not a plus, so "+4" has to lose its sign first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leftover text counts as a failure too: "-60x" gives 0, not -60.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits per byte; an odd last digit is dropped. A pair that is not hexadecimal ends the
// payload there: the parsers then see a short packet, which they handle.
void HexToBytes(std::string_view hex, std::vector<std::uint8_t>& out) {
    out.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return;
        // "5A" gives high 5 and low 10, and 5 << 4 | 10 is 90.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
}

std::string_view Describe(std::string_view characteristic) {
    if (characteristic == IndoorBikeUuid) return "Fitness Machine (indoor bike data)";
    if (characteristic == CyclingPowerUuid) return "Cycling Power";
    if (characteristic == HeartRateUuid) return "Heart Rate";
    // An unknown characteristic is returned as the caller's own view, so the result must not
    // outlive the argument.
    return characteristic;
}

// The result indexes the per-kind arrays, which relies on the enumeration values starting at 0
// without gaps.
int Index(SensorKind kind) { return static_cast<int>(kind); }

// The settings keys of a pairing.
std::string_view IdKey(SensorKind kind) { return kind == SensorKind::Trainer ? "ble_trainer_id" : "ble_heart_id"; }
std::string_view NameKey(SensorKind kind) {
    return kind == SensorKind::Trainer ? "ble_trainer_name" : "ble_heart_name";
}

std::string Join(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    // Adding up the sizes first lets the line be built with a single reservation.
    for (std::string_view part : parts) size += part.size();
    std::string line;
    line.reserve(size);
    for (std::string_view part : parts) line.append(part);
    return line;
}

}  // namespace

// Owners --------------------------------------------------------------------------------------

void BleSensors::Want(const void* owner, bool scan) {
    CADRO_ASSERT_MAIN_THREAD(GetHost());
    // The owner pointer serves as a key and is not dereferenced here; a second call from the same
    // owner replaces its scan flag.
    wanted[owner] = scan;
    if (!scan) {
        // A claim without a scan gives both pairings a new time window, even if an earlier one had
        // run out.
        for (SensorKind kind : Kinds) RetryPaired(kind);
    }
    // The plug-in is started by the first claim, so Bluetooth stays untouched until something
    // needs it.
    if (!initialized) {
        initialized = true;
        nativeState = BleNative::Init();
        AppLog::Add("Bluetooth: " + nativeState);
    }
    // Later claims do not ask again once this has asked; AskPermission is the way to repeat the
    // request.
    if (!askedPermission && !BleNative::HasPermission()) {
        askedPermission = true;
        BleNative::RequestPermission();
    }
    // Makes the next Update check the status at once instead of waiting out the period.
    nextCheck = 0;
}

void BleSensors::Release(const void* owner) {
    CADRO_ASSERT_MAIN_THREAD(GetHost());
    // Releasing an owner that holds no claim does nothing, so callers may release without tracking
    // whether they had claimed.
    if (wanted.erase(owner) == 0) return;
    if (scanning && !WantScan()) StopScanning();
    if (!wanted.empty()) return;
    BleNative::DisconnectAll();
    // With the flags cleared here, a disconnect event that arrives later finds no link to lose and
    // does not reopen the give-up window.
    for (auto& [id, device] : devices) {
        device.Connected = false;
        device.Connecting = false;
    }
    state = Status::Idle;
}

bool BleSensors::WantScan() const {
    // One scanning owner is enough to keep the scan wanted for all.
    return std::any_of(wanted.begin(), wanted.end(), [](const auto& entry) { return entry.second; });
}

void BleSensors::AskPermission() { BleNative::RequestPermission(); }

// Pairing -------------------------------------------------------------------------------------

std::string BleSensors::PairedId(SensorKind kind) { return platform::Services::GetSettings().GetString(IdKey(kind)); }

std::string BleSensors::PairedName(SensorKind kind) {
    return platform::Services::GetSettings().GetString(NameKey(kind));
}

bool BleSensors::IsPaired(const BleDevice& device, SensorKind kind) { return device.Id == PairedId(kind); }

void BleSensors::Pair(SensorKind kind, const BleDevice& device) {
    CADRO_ASSERT_MAIN_THREAD(GetHost());
    // An empty id would read back as "nothing paired" while logging a pairing.
    if (device.Id.empty()) return;
    // Read before the settings are overwritten, since the old device may need disconnecting below.
    const std::string previous = PairedId(kind);
    if (device.Id == previous) return;
    const std::string name = device.DisplayName();
    platform::SettingsStore& settings = platform::Services::GetSettings();
    settings.SetString(IdKey(kind), device.Id);
    settings.SetString(NameKey(kind), name);
    settings.Save();
    // Keeps the copy in step at once, so readings are matched to the new device without waiting
    // for the next refresh.
    paired[Index(kind)] = device.Id;
    AppLog::Add(Join({"Paired ", KindName(kind), ": ", name}));

    ForgetReadings(kind);
    RetryPaired(kind);
    // Must follow the settings change: the check looks at the stored pairings, and would still
    // find the old id there.
    if (!previous.empty()) DisconnectIfUnpaired(previous);
    // The caller may have passed a copy, so the table's own record is looked up; a zero RetryAt
    // lifts any retry delay.
    if (BleDevice* record = Find(device.Id)) record->RetryAt = 0;
}

void BleSensors::Forget(SensorKind kind) {
    CADRO_ASSERT_MAIN_THREAD(GetHost());
    const std::string previous = PairedId(kind);
    platform::SettingsStore& settings = platform::Services::GetSettings();
    settings.DeleteKey(IdKey(kind));
    settings.DeleteKey(NameKey(kind));
    settings.Save();
    paired[Index(kind)].clear();
    AppLog::Add(Join({"Forgot ", KindName(kind)}));
    // Hides the last values immediately; otherwise the forgotten sensor would seem live until they
    // aged out.
    ForgetReadings(kind);
    if (!previous.empty()) DisconnectIfUnpaired(previous);
}

void BleSensors::DisconnectIfUnpaired(const std::string& id) {
    // One device can be paired in both roles, so its link stays while either role still uses it.
    if (id == PairedId(SensorKind::Trainer) || id == PairedId(SensorKind::HeartRate)) return;
    const BleDevice* record = Find(id);
    if (record && (record->Connected || record->Connecting)) BleNative::Disconnect(id);
}

void BleSensors::RetryPaired(SensorKind kind) {
    giveUpAt[Index(kind)] = Now() + GiveUpSeconds;
    gaveUp[Index(kind)] = false;
}

BleSensors::Link BleSensors::PairedLink(SensorKind kind) const {
    const std::string id = PairedId(kind);
    if (id.empty()) return Link::None;
    const BleDevice* record = Find(id);
    if (record && record->Connected) return Link::Connected;
    // During a scan a device must be seen before ConnectPaired tries it, hence Waiting until then;
    // the give-up state plays no part.
    if (WantScan()) return record && record->Seen ? Link::Connecting : Link::Waiting;
    return gaveUp[Index(kind)] ? Link::GaveUp : Link::Connecting;
}

std::vector<BleDevice> BleSensors::List(SensorKind kind) const {
    const std::string pairedId = PairedId(kind);
    std::vector<BleDevice> list;
    for (const auto& [id, device] : devices) {
        if (device.Seen && device.Is(kind)) list.push_back(device);
    }
    // The paired device comes first and the rest follow by signal strength, so -50 dBm is placed
    // before -70 dBm.
    std::sort(list.begin(), list.end(), [&](const BleDevice& a, const BleDevice& b) {
        const bool aPaired = a.Id == pairedId;
        const bool bPaired = b.Id == pairedId;
        if (aPaired != bPaired) return aPaired;
        return a.Rssi > b.Rssi;
    });
    return list;
}

void BleSensors::List(SensorKind kind, std::vector<const BleDevice*>& into) const {
    // Fills the caller's vector with pointers into the device table, without copying records. Use
    // them before the next Update, where Prune may erase entries.
    const std::string& pairedId = CachedPaired(kind);
    into.clear();
    for (const auto& [id, device] : devices) {
        if (device.Seen && device.Is(kind)) into.push_back(&device);
    }
    std::sort(into.begin(), into.end(), [&](const BleDevice* a, const BleDevice* b) {
        const bool aPaired = a->Id == pairedId;
        const bool bPaired = b->Id == pairedId;
        if (aPaired != bPaired) return aPaired;
        return a->Rssi > b->Rssi;
    });
}

const BleDevice* BleSensors::Device(std::string_view id) const { return Find(id); }

// Readings ------------------------------------------------------------------------------------

bool BleSensors::Fresh(double at) { return platform::Services::GetHost().Realtime() - at < FreshSeconds; }

// Zero watts is a real reading, so a stale value is reported as -1 instead.
int BleSensors::Power() const { return Fresh(powerAt) ? power : -1; }
bool BleSensors::TrainerLive() const { return Fresh(powerAt); }
int BleSensors::HeartRate() const { return Fresh(heartRateAt) ? heartRate : -1; }
float BleSensors::Cadence() const { return Fresh(cadenceAt) ? cadence : -1; }
float BleSensors::Speed() const { return Fresh(speedAt) ? speed : -1; }

void BleSensors::ForgetReadings(SensorKind kind) {
    if (kind == SensorKind::HeartRate) {
        // A time far in the past makes the reading stale even right after the app clock starts,
        // when a stamp of 0 could still pass as fresh.
        heartRateAt = -100;
        return;
    }
    // Resetting ftmsAt matters for a change of trainer: while it is fresh, OnData ignores cycling
    // power packets, and the new trainer may send nothing else.
    ftmsAt = speedAt = powerAt = cadenceAt = -100;
    // The crank counts of another trainer (or of an old link) would give a bogus first cadence.
    cyclingPower = CyclingPower{};
}

// The frame -----------------------------------------------------------------------------------

void BleSensors::Update() {
    if (!initialized) return;
    // Comes before the events, because their handlers decide by this copy which device counts as
    // paired.
    RefreshPaired();
    // Polled even with no owner left, so that events still arriving after a release are taken in.
    if (std::optional<std::string> text = BleNative::Poll()) HandleLines(*text);
    if (wanted.empty()) return;
    const double now = Now();
    if (now >= nextCheck) {
        nextCheck = now + CheckPeriodSeconds;
        CheckStatus();
        Prune();
    }
    // Runs each frame after any status check, since it relies on the state and scan results found
    // above.
    ConnectPaired();
}

void BleSensors::HandleEvents(std::string_view text) {
    RefreshPaired();
    HandleLines(text);
}

void BleSensors::HandleLines(std::string_view text) {
    while (!text.empty()) {
        // The last line needs no newline: "a\nb" yields "a" and then "b".
        const std::size_t end = text.find('\n');
        HandleLine(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

void BleSensors::HandleLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    constexpr std::size_t MaxFields = 6;  // the longest event, "scan" with its services text
    std::array<std::string_view, MaxFields> fields;
    std::size_t count = 0;
    for (;;) {
        const std::size_t tab = line.find('\t');
        // Fields past the sixth are counted but not stored, which is why the tests below use >=.
        // Empty fields keep their place: a scan line with id, signal, no services and a name still
        // counts five.
        if (count < MaxFields) fields[count] = line.substr(0, tab);
        ++count;
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }

    const std::string_view event = fields[0];
    if (event == "data" && count >= 4) {
        OnData(fields[1], fields[2], fields[3]);
    } else if (event == "scan" && count >= 5) {
        OnScan(fields[1], fields[2], fields[3], fields[4], count >= 6 ? fields[5] : std::string_view());
    } else if (event == "conn" && count >= 3) {
        // Any word other than "connected" is treated as a lost link.
        OnConnection(fields[1], fields[2] == "connected");
    } else if (event == "state" && count >= 2) {
        nativeState.assign(fields[1]);
        AppLog::Add("Bluetooth: " + nativeState);
        // Dropping the flag here lets CheckStatus start a new scan when the radio comes back on.
        if (nativeState != On) scanning = false;
        nextCheck = 0;
    } else if (event == "error" && count >= 2) {
        AppLog::Add(Join({"Bluetooth error: ", fields[1]}));
    }
}

void BleSensors::OnScan(std::string_view id, std::string_view rssiText, std::string_view services,
                        std::string_view name, std::string_view advertised) {
    if (id.empty()) return;  // nothing could connect to it
    const int rssi = ParseRssi(rssiText);
    if (services.empty()) {
        // A device without a recognised service is logged once per id and gets no record from this
        // scan event.
        if (otherDevices.insert(std::string(id)).second) {
            AppLog::Add(Join({"Bluetooth saw ", name, " (", id, ", ", std::to_string(rssi), " dBm), services: ",
                              advertised.empty() ? std::string_view("none advertised") : advertised}));
        }
        return;
    }
    // ConnectPaired may already have made a record for a paired device, so a found record does not
    // mean it was seen; the Seen flag tells.
    BleDevice* device = Find(id);
    if (!device) {
        device = &devices[std::string(id)];
        device->Id.assign(id);
    }
    const auto sample = static_cast<float>(rssi);
    // The first sample is taken whole. After that the value moves by a fraction: from -60 with a
    // new -70, it goes down by RssiSmoothing times 10.
    device->Rssi = device->Seen ? device->Rssi + (sample - device->Rssi) * RssiSmoothing : sample;
    device->Seen = true;
    device->LastSeen = Now();
    // An advertisement without a name leaves the earlier one in place.
    if (!name.empty()) device->Name.assign(name);
    // The services text holds letters: F or C marks a trainer, H a heart rate monitor. The flags
    // add up over scans, so one device can be both.
    if (services.find_first_of("FC") != std::string_view::npos) device->IsTrainer = true;
    if (services.find('H') != std::string_view::npos) device->IsHeartRate = true;
}

void BleSensors::OnConnection(std::string_view id, bool connected) {
    BleDevice* device = Find(id);
    if (!device) return;
    const bool was = device->Connected;
    device->Connected = connected;
    device->Connecting = false;
    // A link that was up and dropped gets a new give-up window. A failed attempt does not, so
    // repeated failures still reach the deadline.
    if (was && !connected) {
        for (SensorKind kind : Kinds) {
            if (CachedPaired(kind) == id) RetryPaired(kind);
        }
    }
    AppLog::Add(device->DisplayName() + (connected ? " connected" : " disconnected"));
    const double now = Now();
    if (connected) {
        device->ConnectedAt = now;
        // The tab ends the id, so clearing the keys of "A1" leaves those of "A12" alone. Once
        // cleared, the first reading of the new link is logged again.
        scratch.assign(id).push_back('\t');
        std::erase_if(firstData, [&](const std::string& key) { return key.starts_with(scratch); });
        // Crank counts from the old link would spoil the first cadence worked out on this one.
        if (CachedPaired(SensorKind::Trainer) == id) cyclingPower = CyclingPower{};
    } else {
        // Replaces the time set when the attempt began, so the delay counts from the failure or
        // loss.
        device->RetryAt = now + RetrySeconds;
    }
}

void BleSensors::OnData(std::string_view id, std::string_view characteristic, std::string_view hex) {
    HexToBytes(hex, payload);
    const double now = Now();
    BleDevice* device = Find(id);
    if (device) device->LastData = now;

    scratch.assign(id).append(1, '\t').append(characteristic);
    if (!firstData.contains(scratch)) {
        firstData.insert(scratch);
        // The temporary display name lives until the whole statement ends, so the view into it
        // holds while Join copies the text.
        AppLog::Add(Join({"First reading from ", device ? std::string_view(device->DisplayName()) : id, ": ",
                          Describe(characteristic), ", ", hex}));
    }
    // The empty test keeps a missing pairing from matching an event that has an empty id.
    const bool fromTrainer = !CachedPaired(SensorKind::Trainer).empty() && id == CachedPaired(SensorKind::Trainer);
    // Raw packets are logged at most once per RawLogSeconds, as a trainer sends them continually.
    if (fromTrainer && characteristic != HeartRateUuid && now >= nextRawLog) {
        nextRawLog = now + RawLogSeconds;
        AppLog::Add(Join({"Trainer data ", characteristic, ": ", hex}));
    }

    if (characteristic == HeartRateUuid) {
        const std::string& monitor = CachedPaired(SensorKind::HeartRate);
        if (monitor.empty() || id != monitor) return;
        const int bpm = SensorMeasurements::HeartRate(payload);
        // A zero or negative result leaves the time stamp alone, so the last good value ages out
        // if no better one follows.
        if (bpm > 0) {
            heartRate = bpm;
            heartRateAt = now;
        }
    } else if (characteristic == IndoorBikeUuid) {
        if (!fromTrainer) return;
        // Stamped for each bike data packet, whichever fields it turns out to carry.
        ftmsAt = now;
        TakeBike(SensorMeasurements::IndoorBikeData(payload), now);
    } else if (characteristic == CyclingPowerUuid) {
        // For a trainer that sends both formats, bike data wins; cycling power takes over once no
        // bike data has come for FreshSeconds.
        if (!fromTrainer || Fresh(ftmsAt)) return;
        TakeBike(cyclingPower.Read(payload), now);
    }
}

void BleSensors::TakeBike(const Bike& bike, double now) {
    // A negative field means the packet did not carry it. Each value has its own time stamp, so a
    // packet with power alone does not make an old cadence look current.
    if (bike.Power >= 0) {
        power = bike.Power;
        powerAt = now;
    }
    if (bike.Cadence >= 0) {
        cadence = bike.Cadence;
        cadenceAt = now;
    }
    if (bike.Speed >= 0) {
        speed = bike.Speed;
        speedAt = now;
    }
}

void BleSensors::CheckStatus() {
    // When the plug-in gives no answer, the last known word stays in force.
    if (std::optional<std::string> word = BleNative::State()) nativeState = std::move(*word);
    // Tested first, so a missing permission is what gets reported whatever the radio's state.
    if (!BleNative::HasPermission()) {
        state = Status::NeedsPermission;
    } else if (nativeState == "unsupported") {
        state = Status::Unsupported;
    } else if (nativeState == "unauthorized") {
        state = Status::Unauthorized;
    } else if (nativeState == "off") {
        scanning = false;
        state = Status::Off;
    } else if (nativeState == On && !WantScan()) {
        // An owner that switched its own flag off leaves a scan nobody wants.
        if (scanning) StopScanning();
        state = Status::Ready;
    } else if (nativeState != On) {
        state = Status::Starting;
    } else {
        // Reached with the radio on and a scan wanted. A scan older than RescanSeconds is stopped
        // and started again, and the restart flag keeps this routine step out of the log.
        const double now = Now();
        bool restart = false;
        if (scanning && now - scanStarted > RescanSeconds) {
            StopScanning();
            restart = true;
        } else if (scanning) {
            state = Status::Scanning;
            return;
        }
        scanStarted = now;
        // If the start fails, the status is Starting and the next check tries again.
        scanning = BleNative::StartScan();
        if (scanning && !restart) AppLog::Add("Bluetooth: scanning");
        state = scanning ? Status::Scanning : Status::Starting;
    }
}

void BleSensors::Prune() {
    const double now = Now();
    std::erase_if(devices, [&](const auto& entry) {
        const BleDevice& device = entry.second;
        // Paired, connected and connecting devices are kept however long ago they were seen,
        // because ConnectPaired and the connection events still need their records.
        return device.Id != CachedPaired(SensorKind::Trainer) && device.Id != CachedPaired(SensorKind::HeartRate) &&
               !device.Connected && !device.Connecting && now - device.LastSeen > ForgetSeconds;
    });
}

void BleSensors::ConnectPaired() {
    if (state == Status::NeedsPermission || nativeState != On) return;
    const bool scan = WantScan();
    const double now = Now();
    for (SensorKind kind : Kinds) {
        const std::string& id = CachedPaired(kind);
        if (id.empty()) continue;
        BleDevice* device = Find(id);
        if (!device) {
            // A paired device needs no scan: its record is built from the settings. Seen stays
            // false, so List leaves it out until a scan finds it.
            device = &devices[id];
            device->Id = id;
            device->Name = PairedName(kind);
            device->IsTrainer = kind == SensorKind::Trainer;
            device->IsHeartRate = kind == SensorKind::HeartRate;
        }

        if (device->Connected) {
            // Silence counts from the later of the two times. With a link opened at 100 and last
            // data from 40, the silence at 105 is 5 seconds, not 65.
            if (now - std::max(device->ConnectedAt, device->LastData) > SilentSeconds) {
                AppLog::Add(Join({"No data from ", device->DisplayName(), " for ", Whole(SilentSeconds),
                                  " s: reconnecting"}));
                // Restarts the silence count, so the disconnect is not sent again each frame while
                // its event is awaited.
                device->ConnectedAt = now;
                BleNative::Disconnect(id);
            }
            continue;
        }

        if (!scan) {
            const int k = Index(kind);
            if (gaveUp[k]) continue;
            // Without a scan the device is tried blindly, so the attempts need a deadline; if none
            // was set, they go on.
            if (giveUpAt[k] && now > *giveUpAt[k]) {
                gaveUp[k] = true;
                AppLog::Add(Join({"Gave up connecting ", device->DisplayName(), " after ", Whole(GiveUpSeconds), " s"}));
                // An attempt still under way is cancelled, or it could connect after the link was
                // reported as given up.
                if (device->Connecting) {
                    device->Connecting = false;
                    BleNative::Disconnect(id);
                }
                continue;
            }
            if (device->Connecting || now < device->RetryAt) continue;
            ConnectDevice(*device);
        } else if (device->Seen && !device->Connecting && now >= device->RetryAt &&
                   now - device->LastSeen < ForgetSeconds) {
            ConnectDevice(*device);
        }
    }
}

void BleSensors::ConnectDevice(BleDevice& device) {
    device.Connecting = true;
    // Set at the start of the attempt; since Connecting also blocks a retry, a connection event
    // must clear that flag before another attempt.
    device.RetryAt = Now() + RetrySeconds;
    AppLog::Add("Connecting " + device.DisplayName());
    BleNative::Connect(device.Id);
}

void BleSensors::StopScanning() {
    BleNative::StopScan();
    scanning = false;
}

// Helpers -------------------------------------------------------------------------------------

BleDevice* BleSensors::Find(std::string_view id) {
    const auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
}

const BleDevice* BleSensors::Find(std::string_view id) const {
    // The pointer leads into the table and is valid until the record is erased, so do not keep it
    // across frames.
    const auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
}

void BleSensors::RefreshPaired() {
    // Copying once per frame spares the handlers a settings lookup for each packet.
    for (SensorKind kind : Kinds) paired[Index(kind)] = PairedId(kind);
}

double BleSensors::Now() const { return GetHost().Realtime(); }

}  // namespace cadro
