#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Component.h"
#include "sensors/BleNative.h"
#include "sensors/SensorMeasurements.h"

namespace cadro {

// Manages the rider's trainer and heart-rate monitor: pairing (in the settings store), keeping the
// paired devices connected while an owner wants them, routing their measurements to the parsers
// and offering the latest readings with a freshness window. Main thread only; the plug-in is
// reached only through the per-frame poll.
class BleSensors final : public platform::Component {
public:
    enum class Status { Idle, Starting, NeedsPermission, Off, Unauthorized, Unsupported, Scanning, Ready };
    enum class Link { None, Waiting, Connecting, Connected, GaveUp };

    static constexpr std::array<SensorKind, 2> Kinds{SensorKind::Trainer, SensorKind::HeartRate};

    // App-clock seconds.
    static constexpr double FreshSeconds = 3;
    static constexpr double ForgetSeconds = 10;
    static constexpr double RetrySeconds = 3;
    static constexpr double GiveUpSeconds = 120;
    static constexpr double SilentSeconds = 10;
    static constexpr float RssiSmoothing = 0.3f;  // weight of a new sample
    static constexpr double RescanSeconds = 30;
    static constexpr double RawLogSeconds = 30;
    static constexpr double CheckPeriodSeconds = 1;

    // Owners, compared by identity. `scan`: the owner wants nearby sensors listed.
    void Want(const void* owner, bool scan);
    void Release(const void* owner);
    bool IsActive() const { return !wanted.empty(); }
    bool WantScan() const;
    Status State() const { return state; }

    // Pairing, in the settings store.
    static std::string PairedId(SensorKind kind);
    static std::string PairedName(SensorKind kind);
    // The paired id as of this frame (read from the store at the frame's start and on each
    // change here), without a copy: for callers that ask every frame.
    const std::string& CurrentPairedId(SensorKind kind) const { return CachedPaired(kind); }
    static bool IsPaired(const BleDevice& device, SensorKind kind);
    void Pair(SensorKind kind, const BleDevice& device);
    void Forget(SensorKind kind);
    void RetryPaired(SensorKind kind);
    Link PairedLink(SensorKind kind) const;
    // The seen devices of the kind: the paired one first, then the strongest signal first.
    std::vector<BleDevice> List(SensorKind kind) const;
    // The same, as pointers into the records, for a caller that lists every frame: `into` is
    // refilled and keeps its capacity, so an unchanged list costs no allocation. The pointers hold
    // until the next frame's events or pruning.
    void List(SensorKind kind, std::vector<const BleDevice*>& into) const;
    void AskPermission();

    // Readings; -1 when absent or older than FreshSeconds.
    int Power() const;
    bool TrainerLive() const;
    int HeartRate() const;
    float Cadence() const;
    float Speed() const;
    static bool Fresh(double at);
    void ForgetReadings(SensorKind kind);

    // The record of an id, or null. For the UI and tests.
    const BleDevice* Device(std::string_view id) const;

    // Handles one poll result as the frame would (without the checks that follow the poll).
    void HandleEvents(std::string_view text);

protected:
    void Update() override;

private:
    // The lines of one poll result, with the paired ids already refreshed.
    void HandleLines(std::string_view text);
    void HandleLine(std::string_view line);
    void OnScan(std::string_view id, std::string_view rssiText, std::string_view services, std::string_view name,
                std::string_view advertised);
    void OnConnection(std::string_view id, bool connected);
    void OnData(std::string_view id, std::string_view characteristic, std::string_view hex);
    void TakeBike(const Bike& bike, double now);
    void CheckStatus();
    void Prune();
    void ConnectPaired();
    void ConnectDevice(BleDevice& device);
    void DisconnectIfUnpaired(const std::string& id);
    void StopScanning();

    BleDevice* Find(std::string_view id);
    const BleDevice* Find(std::string_view id) const;
    // The paired ids as last read from the settings store; refreshed each frame and when the
    // pairing changes here, so the per-event routing does not go to the store.
    const std::string& CachedPaired(SensorKind kind) const { return paired[static_cast<int>(kind)]; }
    void RefreshPaired();
    double Now() const;

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

    std::unordered_map<std::string, BleDevice, StringHash, std::equal_to<>> devices;
    std::unordered_map<const void*, bool> wanted;
    std::array<std::optional<double>, 2> giveUpAt;
    std::array<bool, 2> gaveUp{};
    StringSet otherDevices;
    StringSet firstData;  // device id, a tab, the characteristic
    CyclingPower cyclingPower;

    bool initialized = false;
    bool scanning = false;
    double scanStarted = 0;
    bool askedPermission = false;
    double nextCheck = 0;
    double nextRawLog = 0;
    std::string nativeState;

    int power = -1;
    int heartRate = -1;
    float cadence = -1;
    float speed = -1;
    double powerAt = -100;
    double cadenceAt = -100;
    double speedAt = -100;
    double heartRateAt = -100;
    double ftmsAt = -100;  // the last indoor bike data of the paired trainer

    Status state = Status::Idle;
    std::array<std::string, 2> paired;
    std::vector<std::uint8_t> payload;  // reused for every data event
    std::string scratch;                // reused for the first-data keys
};

}  // namespace cadro
