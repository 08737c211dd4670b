/*
 * Exercises the secure store against a scripted plug-in and in-memory host settings. Values pass
 * through the plug-in to be sealed and land in the settings under a "secure_" prefix, and reads
 * take the opposite way. Several cases write the settings directly, which bypasses sealing and
 * lets them plant empty, damaged or leftover values. The plug-in pointer is process-wide state, so
 * the fixture installs it before each test and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "account/FakeSecureStore.h"
#include "app/SecureStore.h"
#include "platform/testing/SteppedHost.h"

namespace {

using account_test::FakeSecureStore;
using cadro::SecureStore;

class AccountSecureStore : public ::testing::Test {
protected:
    // The body runs after both members are built, so the installed pointer refers to a complete
    // plug-in.
    AccountSecureStore() { SecureStore::Install(&plugin); }
    // Uninstalling here happens before the members are destroyed, so the store never keeps a
    // pointer to a dead plug-in.
    ~AccountSecureStore() override { SecureStore::Install(nullptr); }

    platform::testing::SteppedHost stepped;
    FakeSecureStore plugin;
};

TEST_F(AccountSecureStore, AKeyNeverSetReadsAbsentWithoutAskingThePlugIn) {
    EXPECT_EQ(SecureStore::Get("auth_token"), std::nullopt);
    // An empty stored string counts as absent too, and the decrypt count below stays at zero for
    // both reads.
    stepped.Settings().SetString("secure_auth_token", "");
    EXPECT_EQ(SecureStore::Get("auth_token"), std::nullopt);
    EXPECT_EQ(plugin.decrypts, 0);
}

TEST_F(AccountSecureStore, KeepsOnlyTheSealedValueUnderThePrefixedKey) {
    ASSERT_TRUE(SecureStore::Set("auth_token", "tok"));
    EXPECT_EQ(stepped.Settings().GetString("secure_auth_token"), FakeSecureStore::Sealed("tok"));
    EXPECT_EQ(SecureStore::Get("auth_token"), "tok");
    SecureStore::Delete("auth_token");
    EXPECT_FALSE(stepped.Settings().HasKey("secure_auth_token"));
    EXPECT_EQ(SecureStore::Get("auth_token"), std::nullopt);
}

TEST_F(AccountSecureStore, AFailedSealKeepsTheOlderValue) {
    ASSERT_TRUE(SecureStore::Set("auth_token", "old"));
    // From here sealing fails, so Set must return false before touching the stored "old".
    plugin.canEncrypt = false;
    EXPECT_FALSE(SecureStore::Set("auth_token", "new"));
    EXPECT_EQ(SecureStore::Get("auth_token"), "old");
}

TEST_F(AccountSecureStore, AValueThatCannotBeUnsealedReadsAbsent) {
    // Written past Set, so the text has no valid seal.
    stepped.Settings().SetString("secure_auth_token", "garbage");
    EXPECT_EQ(SecureStore::Get("auth_token"), std::nullopt);
    // One decrypt shows that the plug-in was asked and refused, unlike the absent case, which
    // never reaches it.
    EXPECT_EQ(plugin.decrypts, 1);
}

TEST_F(AccountSecureStore, OpenTellsAbsentFromAKeyGoneFromAKeyOutOfReach) {
    using State = SecureStore::Stored::State;
    struct Case {
        const char* what;
        const char* stored;
        bool canDecrypt;
        bool keyUnreachable;
        State state;
        std::string why;
    };
    // The first row makes the key unreachable as well, yet expects Absent: an empty value is
    // decided before the key matters. A damaged value gives the same state and reason as a lost
    // key.
    const Case cases[] = {
        {"nothing stored", "", false, true, State::Absent, ""},
        {"opened", "sealed:tok", true, false, State::Opened, ""},
        {"the key gone", "sealed:tok", false, false, State::Unreadable, "the scripted key is gone"},
        {"damaged", "garbage", true, false, State::Unreadable, "the scripted key is gone"},
        {"the key out of reach", "sealed:tok", false, true, State::KeyUnreachable, "the scripted key is out of reach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stepped.Settings().SetString("secure_auth_token", c.stored);
        plugin.canDecrypt = c.canDecrypt;
        plugin.keyUnreachable = c.keyUnreachable;
        const auto read = SecureStore::Open("auth_token");
        EXPECT_EQ(read.state, c.state);
        EXPECT_EQ(read.value, c.state == State::Opened ? std::optional<std::string>("tok") : std::nullopt);
        EXPECT_EQ(read.why, c.why);
    }
    // The last row left "sealed:tok" in the settings, so the answer here comes from the missing
    // plug-in and not from a missing value.
    SecureStore::Install(nullptr);
    EXPECT_EQ(SecureStore::Open("auth_token").state, State::KeyUnreachable) << "no plug-in to ask";
}

TEST_F(AccountSecureStore, WithoutAPlugInNothingIsSealedOrRead) {
    SecureStore::Install(nullptr);
    EXPECT_FALSE(SecureStore::Set("auth_token", "tok"));
    EXPECT_FALSE(stepped.Settings().HasKey("secure_auth_token"));
    // A properly sealed value is planted so that the absent read can be due only to the missing
    // plug-in.
    stepped.Settings().SetString("secure_auth_token", FakeSecureStore::Sealed("tok"));
    EXPECT_EQ(SecureStore::Get("auth_token"), std::nullopt);
}

TEST_F(AccountSecureStore, ClearsItsKeysOnTheFirstRunOnly) {
    constexpr std::array<std::string_view, 2> Keys = {"auth_token", "other"};
    stepped.Settings().SetString("secure_auth_token", "left from a backup");
    stepped.Settings().SetString("secure_other", "x");
    // Left out of Keys, so it must survive: clearing goes by the given list, not by the prefix.
    stepped.Settings().SetString("secure_unlisted", "y");
    SecureStore::ClearIfFreshInstall(Keys);
    EXPECT_FALSE(stepped.Settings().HasKey("secure_auth_token"));
    EXPECT_FALSE(stepped.Settings().HasKey("secure_other"));
    EXPECT_TRUE(stepped.Settings().HasKey("secure_unlisted"));
    // This marker is what makes the second call below leave the new token alone.
    EXPECT_EQ(stepped.Settings().GetInt("secure_initialized"), 1);

    ASSERT_TRUE(SecureStore::Set("auth_token", "tok"));
    SecureStore::ClearIfFreshInstall(Keys);
    EXPECT_EQ(SecureStore::Get("auth_token"), "tok") << "a later run changes nothing";
}

}  // namespace
