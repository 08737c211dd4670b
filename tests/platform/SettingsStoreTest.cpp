/*
 * Checks the settings store contract against an in-memory store and a SQLite one, then the file
 * handling that only SQLite has. The parameterised fixture picks the store by a bool and hands it
 * to the tests through one base pointer, so the same expectations run on both. The separate SQLite
 * tests open a database in a temporary folder themselves, to reopen it or to make opening fail.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/SqliteSettingsStore.h"
#include "platform/testing/MemorySettingsStore.h"
#include "platform/testing/SteppedHost.h"

namespace {

using platform::SettingsStore;

// Both stores behave alike; the SQLite one also keeps its values across a reopen.
class PlatformSettings : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            std::string error;
            sqlite = platform::SqliteSettingsStore::Open(folder.Path() / "settings.db", error);
            // A fatal failure in SetUp skips the test body, so no test runs with a null store.
            ASSERT_TRUE(sqlite) << error;
            store = sqlite.get();
        } else {
            store = &memory;
        }
    }
    // Declared before the SQLite store, so the store is destroyed first and its file is closed
    // before the folder object goes.
    platform::testing::TempFolder folder;
    platform::testing::MemorySettingsStore memory;
    std::unique_ptr<platform::SqliteSettingsStore> sqlite;
    SettingsStore* store = nullptr;
};

TEST_P(PlatformSettings, KeysHoldOneKindOfValue) {
    EXPECT_FALSE(store->HasKey("n"));
    EXPECT_EQ(store->GetInt("n", 7), 7);
    EXPECT_EQ(store->GetString("s", "dflt"), "dflt");

    store->SetInt("n", -42);
    store->SetString("s", "grüße");
    store->SetString("empty", "");
    EXPECT_EQ(store->GetInt("n"), -42);
    EXPECT_EQ(store->GetString("s"), "grüße");
    EXPECT_TRUE(store->HasKey("empty"));
    // An empty string is a stored value, so the default "x" must not replace it.
    EXPECT_EQ(store->GetString("empty", "x"), "");
    // Read as the other kind: the default.
    EXPECT_EQ(store->GetString("n", "d"), "d");
    EXPECT_EQ(store->GetInt("s", 5), 5);

    // Writing the other kind replaces the number under the same key.
    store->SetString("n", "now text");
    EXPECT_EQ(store->GetString("n"), "now text");
    store->DeleteKey("n");
    // Deleting an absent key is accepted and does nothing.
    store->DeleteKey("never there");
    EXPECT_FALSE(store->HasKey("n"));
}

INSTANTIATE_TEST_SUITE_P(Stores, PlatformSettings, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Sqlite" : "Memory"; });

TEST(PlatformSqliteSettings, ValuesSurviveReopenWithoutSave) {
    platform::testing::TempFolder folder;
    const auto file = folder.Path() / "settings.db";
    std::string error;
    {
        // The store goes out of scope with this block, so the later Open reads what reached the
        // file without a save call.
        auto store = platform::SqliteSettingsStore::Open(file, error);
        ASSERT_TRUE(store) << error;
        store->SetInt("ride_mode", 2);
        store->SetString("server_host", "localhost");
        store->SetString("gone", "x");
        store->DeleteKey("gone");
        // Quotes and SQL in a key must be taken as plain text, and the value must come back under
        // the very same key.
        store->SetString("key with 'quotes'; DROP TABLE settings;--", "v");
    }
    auto again = platform::SqliteSettingsStore::Open(file, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->GetInt("ride_mode"), 2);
    EXPECT_EQ(again->GetString("server_host"), "localhost");
    EXPECT_FALSE(again->HasKey("gone"));
    EXPECT_EQ(again->GetString("key with 'quotes'; DROP TABLE settings;--"), "v");
}

TEST(PlatformSqliteSettings, UnusableFileIsReported) {
    platform::testing::TempFolder folder;
    std::string error;
    // The parent folder was never created, so the database cannot be made; the message has to name
    // the file.
    auto store = platform::SqliteSettingsStore::Open(folder.Path() / "missing" / "settings.db", error);
    EXPECT_FALSE(store);
    EXPECT_NE(error.find("settings.db"), std::string::npos);
}

}  // namespace
