/*
 * Checks how folders are derived from environment variables, how they are created on disk, and how
 * free space is reported. Each path test sets its variables through scope objects before calling
 * FromEnvironment, because the result depends on the values at that moment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/Paths.h"
#include "platform/android/DesktopSystem.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/SteppedHost.h"

namespace {

using platform::testing::EnvScope;

TEST(PlatformPaths, OverridesWinOverXdgFolders) {
    EnvScope data("CADRO_DATA_DIR", "/srv/cadro-data");
    EnvScope temp("CADRO_TEMP_DIR", "/srv/cadro-tmp");
    const auto paths = platform::Paths::FromEnvironment();
    EXPECT_EQ(paths.DataDir(), "/srv/cadro-data");
    // The cache has no override here; it follows the data folder.
    EXPECT_EQ(paths.CacheDir(), "/srv/cadro-data/local_cache");
    EXPECT_EQ(paths.TempDir(), "/srv/cadro-tmp");
}

TEST(PlatformPaths, XdgFoldersByDefault) {
    EnvScope data("CADRO_DATA_DIR", nullptr);
    EnvScope temp("CADRO_TEMP_DIR", nullptr);
    EnvScope xdgData("XDG_DATA_HOME", "/home/r/.data");
    // With no cache variable the temp folder falls back to HOME: /home/r plus .cache/cadro/tmp.
    // Data still uses its own XDG variable.
    EnvScope xdgCache("XDG_CACHE_HOME", nullptr);
    EnvScope home("HOME", "/home/r");
    const auto paths = platform::Paths::FromEnvironment();
    EXPECT_EQ(paths.DataDir(), "/home/r/.data/cadro");
    EXPECT_EQ(paths.TempDir(), "/home/r/.cache/cadro/tmp");
}

TEST(PlatformPaths, EnsureExistMakesAllThreeOrSaysWhy) {
    platform::testing::TempFolder folder;
    platform::Paths paths(folder.Path() / "d", folder.Path() / "t");
    std::string error;
    ASSERT_TRUE(paths.EnsureExist(error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(paths.CacheDir()));
    EXPECT_TRUE(std::filesystem::is_directory(paths.TempDir()));

    // A regular file can't have children, so creating file/d must fail, and the message has to
    // mention the blocking name.
    std::ofstream(folder.Path() / "file") << "x";
    platform::Paths blocked(folder.Path() / "file" / "d", folder.Path() / "t");
    EXPECT_FALSE(blocked.EnsureExist(error));
    EXPECT_NE(error.find("file"), std::string::npos);
}

TEST(PlatformDesktopSystem, FreeSpaceOfExistingAndMissingPaths) {
    platform::android::DesktopSystem system;
    const auto known = system.AvailableBytes("/");
    EXPECT_TRUE(known.Known()) << known.error;
    EXPECT_GE(known.bytes, 0);
    const auto unknown = system.AvailableBytes("/no/such/path/here");
    // Failure is told apart from a full disk: unknown space is -1 with an error text, while 0 is a
    // valid known amount.
    EXPECT_FALSE(unknown.Known());
    EXPECT_EQ(unknown.bytes, -1);
    EXPECT_NE(unknown.error.find("No such file"), std::string::npos);
    EXPECT_FALSE(system.DeviceName().empty());
}

}  // namespace
