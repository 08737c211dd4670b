/*
 * Simulates a bike trainer and a heart-rate monitor behind the plug-in interface, without any
 * radio. Step does all timed work: it moves the simulated clock, turns the crank, settles
 * connection attempts and queues adverts and data, while the public calls change device state
 * under `lock` and poll takes the events. The clock comes from Run on an own thread or from Tick,
 * and it never goes back. PowerProfile gives the watts for a time, SimRider derives cadence, speed
 * and heart rate from them, and SimPackets encodes these as the Bluetooth measurements.
 */
#include "platform/ble/SimulatedBle.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <utility>

#include "platform/Text.h"

namespace platform::ble {

namespace {

// Simulation step on the own thread: 20 ms keeps event times within a frame or two.
constexpr auto StepPeriod = std::chrono::milliseconds(20);

// Power = k * v^3 on the flat without wind; k (W per (m/s)^3) makes 200 W about 33 km/h.
constexpr double DragWattsPerCubicMps = 0.25;
constexpr double MpsToKmh = 3.6;
// A remainder of 0 to 6 less 3 spreads the trainer's -58 over -61 to -55.
constexpr int RssiJitterDbm = 3;

// The whole text as one number.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    // from_chars stops at the first character that doesn't fit, so the end is checked too: "200"
    // passes, while "200W", " 200" and an empty text fail.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Low byte first, as Bluetooth measurements are encoded: 3342 (0x0D0E) becomes 0e 0d.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::uint16_t ClampU16(double value) {
    return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0L, 65535L));
}

}  // namespace

// Profile -------------------------------------------------------------------------------------

PowerProfile PowerProfile::Constant(int watts) {
    PowerProfile profile;
    profile.from = profile.to = watts;
    return profile;
}

PowerProfile PowerProfile::Ramp(int fromWatts, int toWatts, double seconds) {
    PowerProfile profile;
    profile.kind = Kind::Ramp;
    profile.from = fromWatts;
    profile.to = toWatts;
    // A negative length becomes 0; WattsAt then returns `to` at once and never divides by it.
    profile.rampSeconds = std::max(seconds, 0.0);
    return profile;
}

PowerProfile PowerProfile::Series(std::vector<int> wattsPerSecond) {
    // WattsAt takes a remainder by the series' size, so a series must never be empty.
    if (wattsPerSecond.empty()) return Constant(0);
    PowerProfile profile;
    profile.kind = Kind::Series;
    profile.series = std::move(wattsPerSecond);
    return profile;
}

std::optional<PowerProfile> PowerProfile::FromFile(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file.string();
        return std::nullopt;
    }
    std::vector<int> watts;
    std::string line;
    // Blank and comment lines are counted as well, so the number in the error matches the line in
    // the file. Each remaining line holds the watts for one second.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string_view text = Text::TrimAscii(line);
        if (text.empty() || text.front() == '#') continue;
        int value = 0;
        if (!ParseNumber(text, value) || value < 0) {
            error = file.string() + ":" + std::to_string(number) + ": not a number of watts";
            return std::nullopt;
        }
        watts.push_back(value);
    }
    if (watts.empty()) {
        error = file.string() + " holds no watts";
        return std::nullopt;
    }
    return Series(std::move(watts));
}

std::optional<PowerProfile> PowerProfile::Parse(std::string_view text, std::string& error) {
    // Handled before the text is split, so a path may contain colons.
    if (text.starts_with("file:")) return FromFile(std::filesystem::path(std::string(text.substr(5))), error);
    std::vector<std::string_view> parts;
    // Splits at every colon and keeps empty parts: "ramp:100:300:60" gives four, and
    // "constant:200:" gives three and is refused below.
    for (std::size_t start = 0;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    int a = 0;
    int b = 0;
    double seconds = 0;
    if (parts.size() == 2 && parts[0] == "constant" && ParseNumber(parts[1], a) && a >= 0) return Constant(a);
    if (parts.size() == 4 && parts[0] == "ramp" && ParseNumber(parts[1], a) && ParseNumber(parts[2], b) &&
        ParseNumber(parts[3], seconds) && a >= 0 && b >= 0 && seconds >= 0) {
        return Ramp(a, b, seconds);
    }
    error = "a power profile is constant:W, ramp:FROM:TO:SECONDS or file:PATH, not '" + std::string(text) + "'";
    return std::nullopt;
}

// A ramp from 100 to 300 W over 60 s gives 100 + 200 * 15 / 60 = 150 W at 15 s and holds 300 W
// from 60 s on. A series starts over at its end: of 100, 200, 300 at 4.7 s, index 4 % 3 = 1 gives
// 200 W.
int PowerProfile::WattsAt(double seconds) const {
    seconds = std::max(seconds, 0.0);
    switch (kind) {
    case Kind::Constant:
        return from;
    case Kind::Ramp:
        if (seconds >= rampSeconds) return to;
        return static_cast<int>(std::lround(from + (to - from) * seconds / rampSeconds));
    case Kind::Series:
        return series[static_cast<std::size_t>(seconds) % series.size()];
    }
    return 0;
}

// Rider and packets ---------------------------------------------------------------------------

float SimRider::CadenceFor(int watts) {
    if (watts <= 0) return 0;
    return std::clamp(70.0f + static_cast<float>(watts) / 20.0f, 50.0f, 110.0f);
}

// Solves the drag formula for v: 200 / 0.25 = 800, whose cube root is 9.28 m/s, or 33.4 km/h.
float SimRider::SpeedFor(int watts) {
    if (watts <= 0) return 0;
    return static_cast<float>(MpsToKmh * std::cbrt(watts / DragWattsPerCubicMps));
}

// 0 W gives 60 bpm and 200 W gives 140; the cap of 200 is reached at 350 W.
int SimRider::HeartRateFor(int watts) {
    return std::clamp(static_cast<int>(std::lround(60 + 0.4 * std::max(watts, 0))), 50, 200);
}

// 200 W at 80 rpm and 33.42 km/h becomes 44 00 0e 0d a0 00 c8 00. The fields must stand in this
// order, since the flags tell only which are present.
std::vector<std::uint8_t> SimPackets::IndoorBikeData(int watts, float cadence, float speed) {
    // Flags: speed present (bit 0 clear), instantaneous cadence (bit 2), instantaneous power (bit 6).
    constexpr std::uint16_t Flags = 1u << 2 | 1u << 6;
    std::vector<std::uint8_t> out;
    out.reserve(8);
    PutU16(out, Flags);
    PutU16(out, ClampU16(speed * 100.0));   // 0.01 km/h
    PutU16(out, ClampU16(cadence * 2.0));   // 0.5 rpm
    PutU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(watts, -32768, 32767))));
    return out;
}

// Both crank values wrap at 16 bits, so a receiver works with the differences between two packets.
std::vector<std::uint8_t> SimPackets::CyclingPower(int watts, std::uint16_t crankRevolutions,
                                                   std::uint16_t lastCrankEvent) {
    constexpr std::uint16_t Flags = 1u << 5;  // crank revolution data present
    std::vector<std::uint8_t> out;
    out.reserve(8);
    PutU16(out, Flags);
    PutU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(watts, -32768, 32767))));
    PutU16(out, crankRevolutions);
    PutU16(out, lastCrankEvent);
    return out;
}

// Up to 255 bpm fit the one-byte form, so 140 becomes 00 8c. Larger values set the flag for two
// bytes: 300 becomes 01 2c 01.
std::vector<std::uint8_t> SimPackets::HeartRate(int bpm) {
    bpm = std::clamp(bpm, 0, 65535);
    if (bpm <= 255) return {0x00, static_cast<std::uint8_t>(bpm)};
    std::vector<std::uint8_t> out{0x01};  // 16-bit value
    PutU16(out, static_cast<std::uint16_t>(bpm));
    return out;
}

std::string SimPackets::Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out += Digits[byte >> 4];
        out += Digits[byte & 0x0F];
    }
    return out;
}

// The plug-in ---------------------------------------------------------------------------------

SimulatedBle::SimulatedBle() : SimulatedBle(Options{}) {}

SimulatedBle::SimulatedBle(Options options) : options(options), profile(options.profile) {
    Device trainer;
    trainer.id = TrainerId;
    trainer.name = TrainerName;
    // The same letters that BlueZBle derives from the advertised services.
    trainer.letters = "FC";
    trainer.rssi = -58;
    trainer.trainer = true;
    Device monitor;
    monitor.id = HeartRateId;
    monitor.name = HeartRateName;
    monitor.letters = "H";
    monitor.rssi = -67;
    devices = {trainer, monitor};
}

SimulatedBle::~SimulatedBle() {
    {
        // Set under the lock, so that Run cannot miss it between testing `stopping` and going to
        // sleep. The lock is given up before join, because Run needs it to wake and leave.
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
}

std::string SimulatedBle::init() {
    std::lock_guard guard(lock);
    // Started at most once. The new thread waits for `lock`, so its first step comes after this
    // call has returned.
    if (!started && options.ownThread) worker = std::thread([this] { Run(); });
    started = true;
    return adapter;
}

std::optional<std::string> SimulatedBle::state() {
    std::lock_guard guard(lock);
    return adapter;
}

bool SimulatedBle::startScan() {
    std::lock_guard guard(lock);
    scanning = adapter == "on";
    // Makes each device in range advertise at the next step instead of after a full period.
    for (Device& device : devices) device.nextAdvert = now;
    return scanning;
}

void SimulatedBle::stopScan() {
    std::lock_guard guard(lock);
    scanning = false;
}

void SimulatedBle::connect(const std::string& id) {
    std::lock_guard guard(lock);
    Device* device = Find(id);
    if (!device || adapter != "on") {
        // An unknown id or an adapter that is off still gets its "failed" event, but later, from
        // Step, as with a real attempt.
        failures.emplace_back(now + options.failDelay, id);
        return;
    }
    if (device->connected) {
        Queue({"conn", id, "connected"});
        return;
    }
    // A repeated connect doesn't move the due time. The delay depends on the range now, but Step
    // checks the range again when the time comes, and that decides the result.
    if (!device->linkAt) device->linkAt = now + (device->inRange ? options.connectDelay : options.failDelay);
}

void SimulatedBle::disconnect(const std::string& id) {
    std::lock_guard guard(lock);
    Device* device = Find(id);
    // An attempt under way is cancelled as well and also reported as "disconnected".
    if (device && (device->connected || device->linkAt)) Drop(*device, "disconnected");
}

void SimulatedBle::disconnectAll() {
    std::lock_guard guard(lock);
    for (Device& device : devices) {
        if (device.connected || device.linkAt) Drop(device, "disconnected");
    }
    // Failures still waiting are dropped without an event.
    failures.clear();
}

std::optional<std::string> SimulatedBle::poll() {
    std::lock_guard guard(lock);
    return android::TakeEvents(pending);
}

void SimulatedBle::SetSilent(const std::string& id, bool silent) {
    std::lock_guard guard(lock);
    if (Device* device = Find(id)) device->silent = silent;
}

void SimulatedBle::DropLink(const std::string& id) {
    std::lock_guard guard(lock);
    Device* device = Find(id);
    // Only for a link that is up; an attempt goes on.
    if (device && device->connected) Drop(*device, "lost");
}

void SimulatedBle::SetInRange(const std::string& id, bool inRange) {
    std::lock_guard guard(lock);
    Device* device = Find(id);
    if (!device) return;
    device->inRange = inRange;
    // An attempt is not ended here: it reports "failed" at its due time if the device is still out
    // of range.
    if (!inRange && device->connected) Drop(*device, "lost");
}

void SimulatedBle::SetAdapterState(const std::string& word) {
    std::lock_guard guard(lock);
    if (word == adapter) return;
    adapter = word;
    // The state event goes ahead of the "lost" events it causes. When the adapter comes back on,
    // neither the scan nor the links are resumed.
    Queue({"state", word});
    if (word == "on") return;
    scanning = false;
    for (Device& device : devices) {
        if (device.connected || device.linkAt) Drop(device, "lost");
    }
}

void SimulatedBle::SetProfile(PowerProfile next) {
    std::lock_guard guard(lock);
    // The next profile is read at the running simulation time and not from its own start: a 60 s
    // ramp set at 100 s is already at its end value.
    profile = std::move(next);
}

bool SimulatedBle::IsConnected(const std::string& id) const {
    std::lock_guard guard(lock);
    const Device* device = Find(id);
    return device && device->connected;
}

void SimulatedBle::Tick(double at) {
    std::lock_guard guard(lock);
    Step(at);
}

void SimulatedBle::Run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock guard(lock);
    while (!stopping) {
        // The time is measured and not counted in steps, so a delayed step doesn't slow the
        // simulation down.
        Step(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Gives up the lock while it waits, which lets the public calls in between steps.
        wake.wait_for(guard, StepPeriod, [this] { return stopping; });
    }
}

// Under `lock`.
void SimulatedBle::Step(double at) {
    // An earlier time is ignored, so the clock never runs backwards; the same time may be given
    // again.
    if (at < now) return;
    now = at;
    // Runs before any packet is built, so the crank data sent in this step reaches up to `now`.
    AdvanceCrank(now);

    std::erase_if(failures, [&](const auto& failure) {
        if (failure.first > now) return false;
        Queue({"conn", failure.second, "failed"});
        return true;
    });

    for (Device& device : devices) {
        if (device.linkAt && now >= *device.linkAt) {
            device.linkAt.reset();
            if (device.inRange && adapter == "on") {
                device.connected = true;
                // The first data is due in this same step and is queued right after "connected".
                device.nextData = now;
                Queue({"conn", device.id, "connected"});
            } else {
                Queue({"conn", device.id, "failed"});
            }
        }
        if (scanning && device.inRange && now >= device.nextAdvert) {
            device.nextAdvert = now + options.advertPeriod;
            const int rssi = device.rssi + static_cast<int>(noise() % (2 * RssiJitterDbm + 1)) - RssiJitterDbm;
            Queue({"scan", device.id, std::to_string(rssi), device.letters, device.name});
        }
        if (device.connected && now >= device.nextData) {
            // A late step sends one packet, not a burst of the ones it missed.
            device.nextData = std::max(device.nextData + options.dataPeriod, now);
            // A silent device stays connected and its schedule moves on; only the packets are left
            // out.
            if (!device.silent) SendData(device, now);
        }
    }
}

// Under `lock`.
void SimulatedBle::SendData(Device& device, double at) {
    // Every packet is derived from the profile at the same simulation time, so trainer and monitor
    // agree with each other.
    const int watts = profile.WattsAt(at);
    if (!device.trainer) {
        Queue({"data", device.id, "2a37", SimPackets::Hex(SimPackets::HeartRate(SimRider::HeartRateFor(watts)))});
        return;
    }
    const float cadence = SimRider::CadenceFor(watts);
    Queue({"data", device.id, "2ad2",
           SimPackets::Hex(SimPackets::IndoorBikeData(watts, cadence, SimRider::SpeedFor(watts)))});
    const auto revolutions = static_cast<std::uint16_t>(static_cast<long long>(crankRevolutions) & 0xFFFF);
    // Counted in 1/1024 s and wrapping every 64 s: an event at 70 s is 71680, sent as 6144.
    const auto event = static_cast<std::uint16_t>(std::llround(lastCrankEvent * 1024.0) & 0xFFFF);
    Queue({"data", device.id, "2a63", SimPackets::Hex(SimPackets::CyclingPower(watts, revolutions, event))});
}

// Under `lock`. The crank turns at the profile's cadence all along; the last whole revolution's
// time is what a real crank sensor stamps.
void SimulatedBle::AdvanceCrank(double at) {
    const double dt = at - crankAt;
    if (dt <= 0) return;
    const double perSecond = SimRider::CadenceFor(profile.WattsAt(crankAt)) / 60.0;
    const double before = crankRevolutions;
    crankRevolutions += perSecond * dt;
    if (perSecond > 0 && std::floor(crankRevolutions) > std::floor(before)) {
        // Places the last whole turn inside the interval. From 10.6 turns at 80 rpm, one second
        // leads to 11.93, and turn 11 was complete (11 - 10.6) / 1.333 = 0.3 s after crankAt.
        // Without a whole turn the old stamp stays.
        lastCrankEvent = crankAt + (std::floor(crankRevolutions) - before) / perSecond;
    }
    crankAt = at;
}

// Under `lock`.
void SimulatedBle::Drop(Device& device, std::string_view status) {
    // Clears the link and any attempt together, so one call gives exactly one "conn" event.
    device.connected = false;
    device.linkAt.reset();
    Queue({"conn", device.id, status});
}

// Under `lock`.
void SimulatedBle::Queue(std::initializer_list<std::string_view> fields) { android::AppendEvent(pending, fields); }

SimulatedBle::Device* SimulatedBle::Find(std::string_view id) {
    // as_const selects the const overload, without which this would call itself. Removing const is
    // allowed because this object is not const here.
    return const_cast<Device*>(std::as_const(*this).Find(id));
}

const SimulatedBle::Device* SimulatedBle::Find(std::string_view id) const {
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
    return it == devices.end() ? nullptr : &*it;
}

}  // namespace platform::ble
