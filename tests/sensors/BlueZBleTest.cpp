// What can be checked without a Bluetooth adapter: the plug-in comes up, says why it cannot work,
// answers every call without crashing, and goes down cleanly.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "platform/ble/BlueZBle.h"
#include "platform/testing/Wait.h"

namespace {

using platform::ble::BlueZBle;

const std::set<std::string> StateWords{"on", "off", "unauthorized", "unsupported"};

class SensorsBlueZ : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "cadro_sensors_bluez_tests";
            static char* argv[] = {name, nullptr};
            app = new QCoreApplication(argc, argv);
        }
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
    }
    static inline QCoreApplication* app = nullptr;
};

// Starts the plug-in and waits for the adapter's word, which follows init as a "state" event.
std::string StartAndWaitForState(BlueZBle& ble, std::string& events) {
    EXPECT_EQ(ble.init(), "starting");
    std::string word;
    const bool answered = platform::testing::WaitUntil(
        [&] {
            if (const auto text = ble.poll()) events += *text;
            const std::size_t at = events.find("state\t");
            if (at == std::string::npos) return false;
            const std::size_t end = events.find('\n', at);
            word = events.substr(at + 6, end - at - 6);
            return true;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(2));
    EXPECT_TRUE(answered) << events;
    return word;
}

TEST_F(SensorsBlueZ, ReportsAStateWordAndAnswersEveryCall) {
    BlueZBle ble;
    std::string events;
    const std::string word = StartAndWaitForState(ble, events);
    EXPECT_TRUE(StateWords.count(word)) << word;
    ASSERT_TRUE(ble.state());
    EXPECT_EQ(*ble.state(), word);
    EXPECT_EQ(ble.init(), word);  // a second init changes nothing

    const bool scanning = ble.startScan();
    if (word != "on") {
        EXPECT_FALSE(scanning);
    }
    ble.stopScan();
    ble.disconnectAll();  // nothing connected
    ble.disconnect("00:00:00:00:00:00");
    if (word != "on") {
        // Without a working adapter an attempt fails at once instead of hanging.
        ble.connect("00:11:22:33:44:55");
        // The attempt runs on the Bluetooth thread, which a loaded machine may schedule late.
        const bool failed = platform::testing::WaitUntil(
            [&] {
                const auto text = ble.poll();
                return text && text->find("conn\t00:11:22:33:44:55\tfailed\n") != std::string::npos;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5));
        EXPECT_TRUE(failed);
    }
    // Whatever is queued is whole lines.
    if (const auto text = ble.poll(); text && !text->empty()) {
        EXPECT_EQ(text->back(), '\n');
    }
}

TEST_F(SensorsBlueZ, WithoutAnAdapterItIsUnsupported) {
    BlueZBle ble;
    std::string events;
    const std::string word = StartAndWaitForState(ble, events);
    if (word != "unsupported") GTEST_SKIP() << "this machine has a Bluetooth adapter (" << word << ")";
    EXPECT_FALSE(ble.startScan());
    EXPECT_EQ(ble.state(), "unsupported");
}

TEST(SensorsBlueZNoApp, WithoutAQtApplicationItIsUnsupportedAndSaysWhy) {
    if (QCoreApplication::instance()) GTEST_SKIP() << "a Qt application exists";
    BlueZBle ble;
    EXPECT_EQ(ble.init(), "unsupported");
    const auto text = ble.poll();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("error\tno Qt application"), std::string::npos);
    EXPECT_FALSE(ble.startScan());
    ble.connect("00:11:22:33:44:55");
    EXPECT_EQ(ble.poll(), "conn\t00:11:22:33:44:55\tfailed\n");
    ble.stopScan();
    ble.disconnect("00:11:22:33:44:55");
    ble.disconnectAll();
}

TEST_F(SensorsBlueZ, NeverStartedComesDownCleanly) {
    auto ble = std::make_unique<BlueZBle>();
    ble->stopScan();
    ble->disconnectAll();
    ble.reset();
    SUCCEED();
}

}  // namespace
