/*
 * Checks the free space query and the size text of DeviceStorage. AvailableBytes is run against a
 * scripted system, the desktop one and none at all: a failure gives -1 and one log line, not an
 * exception. Format is checked from a table in two locales.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "TrailsTestSupport.h"
#include "app/AppLog.h"
#include "platform/android/DesktopSystem.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/LocaleScope.h"
#include "platform/testing/SteppedHost.h"
#include "trails/DeviceStorage.h"

namespace {

using cadro::DeviceStorage;
using platform::testing::LocaleScope;

class TrailsDeviceStorage : public ::testing::Test {
protected:
    void SetUp() override { cadro::AppLog::pending().Clear(); }
    platform::testing::SteppedHost stepped;
};

TEST_F(TrailsDeviceStorage, AvailableBytesAsksTheSystemForThePath) {
    stepped.System().freeBytes["/data/local_cache/stelvio"] = 123456789;
    EXPECT_EQ(DeviceStorage::AvailableBytes("/data/local_cache/stelvio"), 123456789);
    EXPECT_TRUE(trails_test::LoggedMessages(stepped).empty());
}

TEST_F(TrailsDeviceStorage, FailedQueryIsLoggedAndMinusOne) {
    stepped.System().freeSpaceError = "StatFs: no such path";
    EXPECT_EQ(DeviceStorage::AvailableBytes("/nowhere"), -1);
    EXPECT_EQ(trails_test::LoggedMessages(stepped), std::vector<std::string>{"Free space unknown: StatFs: no such path"});
}

TEST_F(TrailsDeviceStorage, DesktopSystemOnAMissingPathIsMinusOne) {
    platform::android::DesktopSystem desktop;
    platform::ServiceSet services = platform::Services::Current();
    // Replaces just the system in a copy of the current services, so the log and the paths stay
    // those of the stepped host. The desktop object is declared before the scope and so outlives
    // it.
    services.system = &desktop;
    platform::ScopedServices scoped(services);
    EXPECT_GT(DeviceStorage::AvailableBytes(stepped.GetPaths().CacheDir().string()), 0);
    const std::string missing = (stepped.GetPaths().CacheDir() / "no" / "such").string();
    EXPECT_EQ(DeviceStorage::AvailableBytes(missing), -1);
    const auto messages = trails_test::LoggedMessages(stepped);
    ASSERT_EQ(messages.size(), 1u);
    // The message must name the path; the system's reason after it is left unchecked.
    EXPECT_EQ(messages[0].rfind("Free space unknown: " + missing, 0), 0u) << messages[0];
}

TEST_F(TrailsDeviceStorage, NoSystemInstalledIsMinusOneNotAThrow) {
    platform::ServiceSet services = platform::Services::Current();
    services.system = nullptr;
    platform::ScopedServices scoped(services);
    // Minus one means unknown, which callers must tell apart from 0 bytes free.
    EXPECT_EQ(DeviceStorage::AvailableBytes("/data"), -1);
    const auto messages = trails_test::LoggedMessages(stepped);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Free space unknown: ", 0), 0u) << messages[0];
}

TEST(TrailsDeviceFormat, MegabytesBelowOneGibibyteElseGigabytesWithTheLocaleSeparator) {
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    struct Case {
        std::int64_t bytes;
        const char* english;
        const char* german;
    };
    // The unit is chosen from the bytes before rounding, so GiB - 1 gives 1024 MB, not 1.0 GB. For
    // gigabytes, 2 GiB + 500 MiB is 2548 / 1024 = 2.488, shown as 2.5, and 1.25 goes up to 1.3.
    const Case cases[] = {
        {0, "0 MB", "0 MB"},
        {1, "0 MB", "0 MB"},
        {MiB / 2, "1 MB", "1 MB"},  // halves round away from zero
        {MiB / 2 - 1, "0 MB", "0 MB"},
        {3 * MiB / 2, "2 MB", "2 MB"},
        {500 * MiB, "500 MB", "500 MB"},
        {GiB - 1, "1024 MB", "1024 MB"},
        {GiB, "1.0 GB", "1,0 GB"},
        {GiB + GiB / 2, "1.5 GB", "1,5 GB"},
        {GiB + GiB / 4, "1.3 GB", "1,3 GB"},
        {2 * GiB + 500 * MiB, "2.5 GB", "2,5 GB"},
        {10240 * GiB, "10240.0 GB", "10240,0 GB"},  // never grouped
    };
    for (const char* locale : {"en_US", "de_DE"}) {
        // The scope sets the locale for one round of the table; only the decimal separator may
        // differ between the rounds.
        LocaleScope scope(locale);
        for (const Case& c : cases) {
            EXPECT_EQ(DeviceStorage::Format(c.bytes), std::string(locale) == "en_US" ? c.english : c.german)
                << locale << " " << c.bytes;
        }
    }
}

}  // namespace
