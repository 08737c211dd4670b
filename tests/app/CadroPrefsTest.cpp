/*
 * Pins down how CadroPrefs works on the host's settings store: getters give the stored value or a
 * default, and setters write their key and save at once. The server host is stricter, since a
 * stored value counts only if it is in the list fixed at build time, and a change of it raises
 * ServerHostChanged. That event is static, so the fixture drops its subscribers on both sides of
 * each test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/CadroPrefs.h"
#include "platform/testing/SteppedHost.h"

namespace {

using cadro::CadroPrefs;

class AppPrefs : public ::testing::Test {
protected:
    void SetUp() override { CadroPrefs::ServerHostChanged.UnsubscribeAll(); }
    // The handler subscribed in a test captures that test's locals by reference, so it must not
    // outlive the test.
    void TearDown() override { CadroPrefs::ServerHostChanged.UnsubscribeAll(); }
    platform::testing::SteppedHost stepped;
    platform::testing::MemorySettingsStore& store = stepped.Settings();
    const std::array<std::string, 4>& hosts = CadroPrefs::ServerHosts();
};

TEST_F(AppPrefs, DefaultsWithNothingStored) {
    stepped.System().deviceName = "Rider's Phone";
    EXPECT_EQ(CadroPrefs::ServerHost(), hosts[0]);
    EXPECT_EQ(CadroPrefs::RideMode(), 0);
    EXPECT_EQ(CadroPrefs::RideAudio(), "off");
    EXPECT_EQ(CadroPrefs::CustomGroup(), "test");
    EXPECT_EQ(CadroPrefs::UserName(), "Rider's Phone");
    stepped.System().deviceName = "Renamed";
    EXPECT_EQ(CadroPrefs::UserName(), "Renamed") << "read again while the key is absent";
    EXPECT_EQ(store.Writes(), 0) << "reading defaults stores nothing";
}

TEST_F(AppPrefs, ServerHostListComesFromTheBuild) {
    EXPECT_EQ(CadroPrefs::ParseHosts(CADRO_SERVER_HOSTS_LIST), hosts);
    EXPECT_EQ(hosts[0], CadroPrefs::ParseHosts(CADRO_SERVER_HOSTS_LIST)[0]);
    // Entries are split at semicolons and trimmed of blanks, and the fifth is dropped because the
    // array holds four.
    EXPECT_EQ(CadroPrefs::ParseHosts("a; b ;c;d;e"), (std::array<std::string, 4>{"a", "b", "c", "d"}));
    // A single entry fills all four slots, so none is left empty.
    EXPECT_EQ(CadroPrefs::ParseHosts("solo"), (std::array<std::string, 4>{"solo", "solo", "solo", "solo"}));
}

TEST_F(AppPrefs, ServerHostSetterStoresFlushesAndRaisesOnlyOnChange) {
    int raised = 0;
    int savesAtRaise = -1;
    CadroPrefs::ServerHostChanged.Subscribe([&] {
        ++raised;
        savesAtRaise = store.Saves();
        EXPECT_EQ(CadroPrefs::ServerHost(), hosts[1]) << "raised after the value is stored";
    });
    // With nothing stored, hosts[0] is already the host in effect, so setting it counts as no
    // change: no write and no event.
    CadroPrefs::SetServerHost(hosts[0]);
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(store.Writes(), 0);

    // The checks from here on need a build list whose first two hosts differ; otherwise this call
    // would be no change either.
    CadroPrefs::SetServerHost(hosts[1]);
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(savesAtRaise, 1) << "flushed before the event";
    CadroPrefs::SetServerHost(hosts[1]);
    EXPECT_EQ(raised, 1);
}

TEST_F(AppPrefs, StoredHostOutsideTheListIsIgnoredButKept) {
    // The empty string stands for a key that exists but holds nothing, which is another case than
    // the absent key tested above.
    for (const std::string& stored : {std::string("evil.example"), std::string()}) {
        store.SetString("server_host", stored);
        EXPECT_EQ(CadroPrefs::ServerHost(), hosts[0]) << stored;
        EXPECT_EQ(store.GetString("server_host"), stored);
    }
    // Relies on hosts[1] having at least one lower-case letter; without one, the upper-case copy
    // would be a valid host and the check below would fail.
    std::string upper = hosts[1];
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    store.SetString("server_host", upper);
    EXPECT_EQ(CadroPrefs::ServerHost(), hosts[0]) << "case must match exactly";
    store.SetString("server_host", hosts[2]);
    EXPECT_EQ(CadroPrefs::ServerHost(), hosts[2]);
}

TEST_F(AppPrefs, InstallIdIsTwelveHexDigitsKeptUntilDeleted) {
    const std::string first = CadroPrefs::InstallId();
    // regex_match has to cover the whole string, so a longer id or one with capitals fails as
    // well.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}"))) << first;
    EXPECT_EQ(CadroPrefs::InstallId(), first);
    EXPECT_EQ(store.GetString("install_id"), first);
    EXPECT_GE(store.Saves(), 1);

    // Deleting the key must be enough to get a new id, which rules out a copy remembered elsewhere
    // in the process.
    store.DeleteKey("install_id");
    const std::string second = CadroPrefs::InstallId();
    EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{12}")));
    EXPECT_NE(second, first);
    store.SetString("install_id", "");
    EXPECT_NE(CadroPrefs::InstallId(), "") << "an empty id is replaced";
}

TEST_F(AppPrefs, SettersStoreUnderTheirKeysAndFlush) {
    CadroPrefs::SetUserName("Ana");
    CadroPrefs::SetCustomGroup("climbers");
    CadroPrefs::SetRideMode(2);
    CadroPrefs::SetRideAudio("track:song.mp3");
    EXPECT_EQ(store.GetString("user_name"), "Ana");
    EXPECT_EQ(store.GetString("custom_group"), "climbers");
    EXPECT_EQ(store.GetInt("ride_mode"), 2);
    // The ride audio choice is kept under "ride_music", so this key cannot be guessed from the
    // setter's name.
    EXPECT_EQ(store.GetString("ride_music"), "track:song.mp3");
    // One save for each of the four setters; the value checks alone would not notice a setter that
    // wrote without flushing.
    EXPECT_EQ(store.Saves(), 4);
    EXPECT_EQ(CadroPrefs::UserName(), "Ana");
    EXPECT_EQ(CadroPrefs::RideMode(), 2);
}

}  // namespace
