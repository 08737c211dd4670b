#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::android {
class CadroBle;
}

namespace cadro {

enum class SensorKind { Trainer = 0, HeartRate = 1 };

// "Trainer" or "HeartRate", as the enumeration is written.
std::string_view KindName(SensorKind kind);

// One Bluetooth LE device as seen through the plug-in. Owned by the sensor manager's table.
// Times are app-clock seconds.
struct BleDevice {
    bool Seen = false;  // seen in a scan with a recognised service since the record was made
    std::string Id;     // the plug-in's id: opaque, the key everywhere
    std::string Name;   // advertised name, may be empty
    bool IsTrainer = false;
    bool IsHeartRate = false;
    float Rssi = 0;  // smoothed, dBm
    double LastSeen = 0;
    bool Connected = false;
    bool Connecting = false;
    double RetryAt = 0;  // no new attempt before this
    double ConnectedAt = 0;
    double LastData = 0;

    std::string DisplayName() const { return Name.empty() ? std::string(UnnamedSensor) : Name; }
    bool Is(SensorKind kind) const { return kind == SensorKind::Trainer ? IsTrainer : IsHeartRate; }

    static constexpr std::string_view UnnamedSensor = "Unnamed sensor";
};

// The static bridge to the Bluetooth plug-in. Main thread only, like the plug-in's calls.
// With no plug-in installed it answers as a phone without Bluetooth LE would ("unsupported",
// no scan, no events), so a missing back-end never crashes the app.
class BleNative {
public:
    BleNative() = delete;

    static constexpr std::string_view FineLocation = "android.permission.ACCESS_FINE_LOCATION";
    static constexpr std::string_view BluetoothScan = "android.permission.BLUETOOTH_SCAN";
    static constexpr std::string_view BluetoothConnect = "android.permission.BLUETOOTH_CONNECT";

    // Sets the plug-in every later call uses (null: none). Not owned; it must outlive its use.
    // Tests install a fake and reset with Install(nullptr).
    static void Install(platform::android::CadroBle* plugin);
    static platform::android::CadroBle* Installed() { return plugin; }

    static std::string Init();
    static std::optional<std::string> State();
    static bool StartScan();
    static void StopScan();
    static void Connect(const std::string& id);
    static void Disconnect(const std::string& id);
    static void DisconnectAll();
    static std::optional<std::string> Poll();

    // The runtime permissions Bluetooth needs at the system's current API level.
    static std::span<const std::string_view> Permissions();
    static bool HasPermission();
    // Asks for the whole list; returns at once, the answer shows in HasPermission later.
    static void RequestPermission();

private:
    static inline platform::android::CadroBle* plugin = nullptr;  // main thread only
};

}  // namespace cadro
