#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/android/CadroBle.h"

namespace platform::ble {

// Watts over time for the simulated trainer.
class PowerProfile {
public:
    static PowerProfile Constant(int watts);
    // From `fromWatts` to `toWatts` in `seconds`, then holding `toWatts`.
    static PowerProfile Ramp(int fromWatts, int toWatts, double seconds);
    // One value per second, repeated from the start after the last.
    static PowerProfile Series(std::vector<int> wattsPerSecond);
    // A text file of watts per second: one whole number per line; blank lines and lines
    // starting with '#' are skipped.
    static std::optional<PowerProfile> FromFile(const std::filesystem::path& file, std::string& error);
    // "constant:W", "ramp:FROM:TO:SECONDS" or "file:PATH".
    static std::optional<PowerProfile> Parse(std::string_view text, std::string& error);

    int WattsAt(double seconds) const;

private:
    enum class Kind { Constant, Ramp, Series };
    Kind kind = Kind::Constant;
    int from = 0;
    int to = 0;
    double rampSeconds = 0;
    std::vector<int> series;
};

// The simulated rider: what a trainer and a chest strap would report at a given power.
struct SimRider {
    static float CadenceFor(int watts);  // rpm
    static float SpeedFor(int watts);    // km/h on the flat
    static int HeartRateFor(int watts);  // bpm, steady state
};

// Measurement packets exactly as the sensors send them.
struct SimPackets {
    // Indoor Bike Data with instantaneous speed, cadence and power.
    static std::vector<std::uint8_t> IndoorBikeData(int watts, float cadence, float speed);
    // Cycling Power Measurement with crank data: cumulative revolutions, last event time (1/1024 s).
    static std::vector<std::uint8_t> CyclingPower(int watts, std::uint16_t crankRevolutions,
                                                  std::uint16_t lastCrankEvent);
    static std::vector<std::uint8_t> HeartRate(int bpm);
    static std::string Hex(const std::vector<std::uint8_t>& bytes);
};

// A virtual smart trainer (fitness machine and cycling power) and heart-rate monitor behind the
// plug-in contract. They advertise while a scan runs, connect after a short delay and send real
// packets every data period, following a power profile. Faults on demand: silence, a dropped
// link, out of range, the adapter switched off.
//
// Threads: the simulation runs on its own thread (started by init) unless `ownThread` is false,
// in which case the test drives it with Tick. Every field below `lock` is guarded by it; the
// simulation thread and the callers each hold it for one step or one call.
class SimulatedBle final : public android::CadroBle {
public:
    static constexpr const char* TrainerId = "sim:trainer";
    static constexpr const char* HeartRateId = "sim:hr";
    static constexpr const char* TrainerName = "Cadro Sim Trainer";
    static constexpr const char* HeartRateName = "Cadro Sim HR";

    struct Options {
        PowerProfile profile = PowerProfile::Constant(200);
        double connectDelay = 0.8;  // seconds from connect() to the link
        double failDelay = 2.0;     // seconds until an unreachable device's attempt fails
        double dataPeriod = 1.0;    // seconds between a device's packets
        double advertPeriod = 1.0;  // seconds between a device's advertisements
        bool ownThread = true;
    };

    SimulatedBle();
    explicit SimulatedBle(Options options);
    ~SimulatedBle() override;
    SimulatedBle(const SimulatedBle&) = delete;
    SimulatedBle& operator=(const SimulatedBle&) = delete;

    std::string init() override;
    std::optional<std::string> state() override;
    bool startScan() override;
    void stopScan() override;
    void connect(const std::string& id) override;
    void disconnect(const std::string& id) override;
    void disconnectAll() override;
    std::optional<std::string> poll() override;

    // Faults. Any thread.
    void SetSilent(const std::string& id, bool silent);
    void DropLink(const std::string& id);
    void SetInRange(const std::string& id, bool inRange);
    void SetAdapterState(const std::string& word);
    void SetProfile(PowerProfile profile);

    // Advances the simulation to `now` (seconds since init). Only without an own thread.
    void Tick(double now);

    bool IsConnected(const std::string& id) const;

private:
    struct Device {
        std::string id;
        std::string name;
        std::string letters;
        int rssi = 0;
        bool trainer = false;
        bool inRange = true;
        bool silent = false;
        bool connected = false;
        std::optional<double> linkAt;  // an attempt: when it succeeds (or fails, out of range)
        double nextData = 0;
        double nextAdvert = 0;
    };

    void Run();
    void Step(double now);
    void SendData(Device& device, double now);
    void AdvanceCrank(double now);
    void Drop(Device& device, std::string_view status);
    void Queue(std::initializer_list<std::string_view> fields);
    Device* Find(std::string_view id);
    const Device* Find(std::string_view id) const;

    const Options options;
    std::thread worker;  // the simulation thread; made by init, joined by the destructor

    mutable std::mutex lock;
    std::condition_variable wake;  // ends the simulation thread's wait early when stopping
    bool stopping = false;
    bool started = false;
    std::string adapter = "on";
    bool scanning = false;
    double now = 0;  // seconds since init, as of the last step
    PowerProfile profile;
    std::vector<Device> devices;
    std::vector<std::pair<double, std::string>> failures;  // attempts on unknown ids: when, id
    std::string pending;                                   // queued events, each ending in '\n'
    std::minstd_rand noise{20240611};  // signal-strength jitter
    double crankRevolutions = 0;  // cumulative, fractional
    double lastCrankEvent = 0;    // seconds since init of the last whole revolution
    double crankAt = 0;           // the time the crank state is for
};

}  // namespace platform::ble
