#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/android/CadroBle.h"

class QThread;

namespace platform::ble {

class BlueZWorker;
struct BlueZShared;

// Bluetooth LE on Linux through QtBluetooth over BlueZ. Scans for fitness-machine (0x1826),
// cycling-power (0x1818) and heart-rate (0x180D) devices, connects by device address, subscribes
// to Indoor Bike Data, Cycling Power Measurement and Heart Rate Measurement and forwards each
// notification as a data event.
//
// Threads: QtBluetooth runs on a thread of its own with its own Qt event loop (so the frame loop
// never waits for D-Bus); the calls here post to it and return at once. Until the thread has
// looked at the adapter, init says "starting", state() has no answer, and the adapter's word
// follows as a "state" event. Only the destructor waits, a few seconds at most. The event queue
// and the state word are shared under BlueZShared's lock.
// A Qt application object must exist before init; without one, or without an adapter, the
// plug-in reports "unsupported".
class BlueZBle final : public android::CadroBle {
public:
    BlueZBle();
    ~BlueZBle() override;
    BlueZBle(const BlueZBle&) = delete;
    BlueZBle& operator=(const BlueZBle&) = delete;

    std::string init() override;
    std::optional<std::string> state() override;
    bool startScan() override;
    void stopScan() override;
    void connect(const std::string& id) override;
    void disconnect(const std::string& id) override;
    void disconnectAll() override;
    std::optional<std::string> poll() override;

private:
    // Runs fn(worker) on the Bluetooth thread; false when there is no thread to run it.
    template <typename Fn>
    bool Post(Fn fn);
    // Runs fn(worker) there and waits up to `patience` for it; whether it answered in time.
    template <typename Fn>
    bool Ask(Fn fn, std::chrono::milliseconds patience);

    std::shared_ptr<BlueZShared> shared;
    std::unique_ptr<QThread> thread;  // main thread starts and stops it
    BlueZWorker* worker = nullptr;    // lives on `thread`; deleted after it stopped
};

}  // namespace platform::ble
