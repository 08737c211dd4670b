// The Bluetooth plug-in's event lines (scan, conn, data, state, error; tab-separated) as the
// sensor manager reads them, with a trainer and a heart-rate monitor paired and connected so the
// data lines reach the measurement decoders; then one frame, which acts on what was read.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/AppLog.h"
#include "platform/Host.h"
#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/SteppedHost.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"

namespace {

cadro::BleDevice Device(std::string id, std::string name) {
  cadro::BleDevice device;
  device.Id = std::move(id);
  device.Name = std::move(name);
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::testing::SteppedHost stepped;
  platform::testing::FakeCadroBle ble;
  cadro::BleNative::Install(&ble);
  stepped.System().granted = {std::string(cadro::BleNative::FineLocation),
                              std::string(cadro::BleNative::BluetoothScan),
                              std::string(cadro::BleNative::BluetoothConnect)};
  auto& sensors = stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::BleSensors>();
  const int ride = 0;
  sensors.Pair(cadro::SensorKind::Trainer, Device("T1", "Trainer"));
  sensors.Pair(cadro::SensorKind::HeartRate, Device("H1", "Heart"));
  sensors.Want(&ride, false);
  stepped.Step(0.1);
  sensors.HandleEvents("conn\tT1\tconnected\nconn\tH1\tconnected\n");
  sensors.HandleEvents(text);
  stepped.Step(0.1);
  cadro::AppLog::pending().Clear();
  cadro::BleNative::Install(nullptr);
  return 0;
}
