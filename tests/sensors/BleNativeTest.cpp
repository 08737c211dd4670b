/*
 * Checks the layer between the sensor code and the Bluetooth plug-in: which permissions it lists
 * for a system level, and how its static calls reach the plug-in or are answered without one. The
 * installed plug-in is shared by the whole process, so each fixture removes it at the end. The
 * last test covers the name and kind of a device.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/SteppedHost.h"
#include "sensors/BleNative.h"

namespace {

using cadro::BleDevice;
using cadro::BleNative;
using cadro::SensorKind;

class SensorsBridge : public ::testing::Test {
protected:
    // A plug-in installed by a test is a local of its body and is gone by now, so the pointer must
    // not stay for the next test.
    ~SensorsBridge() override { BleNative::Install(nullptr); }
    platform::testing::SteppedHost stepped;
    platform::testing::FakeSystem& system = stepped.System();
};

std::vector<std::string> PermissionList() {
    std::vector<std::string> list;
    for (std::string_view permission : BleNative::Permissions()) list.emplace_back(permission);
    return list;
}

TEST_F(SensorsBridge, PermissionsFollowTheApiLevelAtEachCall) {
    const std::string location(BleNative::FineLocation);
    const std::string scan(BleNative::BluetoothScan);
    const std::string connect(BleNative::BluetoothConnect);
    struct Case {
        int level;
        std::vector<std::string> list;
    };
    // The list changes between 30 and 31: location below, the two Bluetooth permissions from there
    // on. The level changes on one system object, so a list kept from the first call would fail.
    const std::vector<Case> cases{
        {0, {location}},  // the desktop
        {30, {location}},
        {31, {scan, connect}},
        {34, {scan, connect}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        system.sdkLevel = c.level;
        EXPECT_EQ(PermissionList(), c.list);
    }
}

TEST_F(SensorsBridge, HasPermissionNeedsEveryPermissionOfTheList) {
    system.sdkLevel = 31;
    // One of the two is not enough.
    system.granted = {std::string(BleNative::BluetoothScan)};
    EXPECT_FALSE(BleNative::HasPermission());
    system.granted.insert(std::string(BleNative::BluetoothConnect));
    EXPECT_TRUE(BleNative::HasPermission());

    // Location alone is worth nothing from 31 on, and everything below it.
    system.granted = {std::string(BleNative::FineLocation)};
    EXPECT_FALSE(BleNative::HasPermission());
    system.sdkLevel = 30;
    EXPECT_TRUE(BleNative::HasPermission());
}

TEST_F(SensorsBridge, RequestAsksForTheWholeList) {
    system.sdkLevel = 31;
    // The request is left unanswered, so only what was asked for is checked.
    system.grantOnRequest = false;
    BleNative::RequestPermission();
    // Comparing sets leaves the order open but fails on a missing or extra permission.
    EXPECT_EQ(system.requested,
              (std::set<std::string>{std::string(BleNative::BluetoothScan), std::string(BleNative::BluetoothConnect)}));
}

TEST_F(SensorsBridge, CallsReachTheInstalledPlugin) {
    platform::testing::FakeCadroBle ble;
    // Differs from the "on" of State(), which shows that Init and State each return their own
    // answer.
    ble.initState = "off";
    BleNative::Install(&ble);
    EXPECT_EQ(BleNative::Init(), "off");
    EXPECT_EQ(BleNative::State(), "on");
    // With no answer from the plug-in, the caller gets nullopt and not a made-up state.
    ble.stateAnswer.reset();
    EXPECT_EQ(BleNative::State(), std::nullopt);
    EXPECT_TRUE(BleNative::StartScan());
    BleNative::StopScan();
    BleNative::Connect("A");
    BleNative::Disconnect("A");
    BleNative::DisconnectAll();
    EXPECT_EQ(BleNative::Poll(), std::nullopt);
    ble.Queue({"state", "on"});
    // A queued event arrives as one line, its fields parted by tabs and closed by a newline.
    EXPECT_EQ(BleNative::Poll(), "state\ton\n");
    // Both State() calls are listed, also the one without an answer; polling is not recorded.
    EXPECT_EQ(ble.calls, (std::vector<std::string>{"init", "state", "state", "startScan", "stopScan", "connect A",
                                                   "disconnect A", "disconnectAll"}));
}

TEST_F(SensorsBridge, WithoutAPluginItAnswersAsAPhoneWithoutBluetooth) {
    BleNative::Install(nullptr);
    EXPECT_EQ(BleNative::Init(), "unsupported");
    EXPECT_EQ(BleNative::State(), "unsupported");
    EXPECT_FALSE(BleNative::StartScan());
    // These return nothing, so the test is only that they can be called with no plug-in.
    BleNative::StopScan();
    BleNative::Connect("A");
    BleNative::Disconnect("A");
    BleNative::DisconnectAll();
    EXPECT_EQ(BleNative::Poll(), std::nullopt);
}

TEST(SensorsDevice, DisplayNameAndKind) {
    BleDevice device;
    // An empty name is replaced for display.
    EXPECT_EQ(device.DisplayName(), "Unnamed sensor");
    device.Name = "Strap";
    EXPECT_EQ(device.DisplayName(), "Strap");
    device.IsHeartRate = true;
    EXPECT_TRUE(device.Is(SensorKind::HeartRate));
    // Being one kind does not imply the other.
    EXPECT_FALSE(device.Is(SensorKind::Trainer));
    EXPECT_EQ(cadro::KindName(SensorKind::Trainer), "Trainer");
    EXPECT_EQ(cadro::KindName(SensorKind::HeartRate), "HeartRate");
}

}  // namespace
