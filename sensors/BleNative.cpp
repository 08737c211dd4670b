/*
 * Forwards each Bluetooth call to the installed plug-in and supplies a fixed answer when there is
 * none. It also picks the permission list for the phone's API level, which both the check and the
 * request go through, so the two cannot disagree about what is needed.
 */
#include "sensors/BleNative.h"

#include "platform/Services.h"
#include "platform/android/CadroBle.h"
#include "platform/android/System.h"

namespace cadro {

namespace {
// The phone's word for "no Bluetooth LE", also used when no plug-in is installed.
constexpr const char* Unsupported = "unsupported";

// Android 12 (API 31) split Bluetooth off from location.
constexpr int FirstBluetoothPermissionLevel = 31;
// These arrays have static storage, so the spans Permissions returns stay valid after the call.
constexpr std::array<std::string_view, 1> LocationList{BleNative::FineLocation};
constexpr std::array<std::string_view, 2> BluetoothList{BleNative::BluetoothScan, BleNative::BluetoothConnect};
}  // namespace

std::string_view KindName(SensorKind kind) { return kind == SensorKind::Trainer ? "Trainer" : "HeartRate"; }

void BleNative::Install(platform::android::CadroBle* installed) { plugin = installed; }

std::string BleNative::Init() { return plugin ? plugin->init() : Unsupported; }

std::optional<std::string> BleNative::State() {
    // Without a plug-in this is a definite word, not an empty optional: the sensor manager keeps
    // its previous word when it gets no value.
    if (!plugin) return std::string(Unsupported);
    return plugin->state();
}

bool BleNative::StartScan() { return plugin && plugin->startScan(); }

void BleNative::StopScan() {
    if (plugin) plugin->stopScan();
}

void BleNative::Connect(const std::string& id) {
    if (plugin) plugin->connect(id);
}

void BleNative::Disconnect(const std::string& id) {
    if (plugin) plugin->disconnect(id);
}

void BleNative::DisconnectAll() {
    if (plugin) plugin->disconnectAll();
}

std::optional<std::string> BleNative::Poll() {
    if (!plugin) return std::nullopt;
    return plugin->poll();
}

std::span<const std::string_view> BleNative::Permissions() {
    // Decided at each call: the level is the system's, not ours to cache.
    if (platform::Services::GetSystem().SdkLevel() < FirstBluetoothPermissionLevel) return LocationList;
    // Example: level 30 asks for fine location, level 31 for the scan and connect pair.
    return BluetoothList;
}

bool BleNative::HasPermission() {
    const platform::android::System& system = platform::Services::GetSystem();
    for (std::string_view permission : Permissions()) {
        // One missing permission is enough to fail: scanning alone does not cover connecting.
        if (!system.HasPermission(permission)) return false;
    }
    return true;
}

void BleNative::RequestPermission() {
    platform::android::System& system = platform::Services::GetSystem();
    for (std::string_view permission : Permissions()) system.RequestPermission(permission);
}

}  // namespace cadro
