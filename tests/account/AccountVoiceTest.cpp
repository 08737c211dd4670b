// The identity the account hands to the real voice controller, as the root wires them.

#include <gtest/gtest.h>

#include "account/CadroAccount.h"
#include "account/FakeSecureStore.h"
#include "app/CadroPrefs.h"
#include "app/SecureStore.h"
#include "voice/CadroVoice.h"
#include "voice/VoiceFixture.h"

namespace {

using cadro::CadroAccount;
using cadro::CadroPrefs;

TEST(AccountVoice, TheVoiceControllerAlwaysHasTheCurrentIdentity) {
    cadro::testing::VoiceHost host;
    account_test::FakeSecureStore plugin;
    cadro::SecureStore::Install(&plugin);
    auto& root = host.stepped.GetHost().CreateObject("CadroApp");
    auto& voice = root.AddComponent<cadro::CadroVoice>();
    auto& account = root.AddComponent<CadroAccount>();
    // Init() hands the guest identity to the voice controller straight away, so no login or frame
    // is needed before it has a name.
    account.Init(&voice);
    EXPECT_EQ(voice.UserName(), host.stepped.System().deviceName) << "a guest from the start";

    account.SetGuestName("Guest Rider");
    EXPECT_EQ(voice.UserName(), "Guest Rider");

    const std::string login = CadroAccount::ApiUrl(CadroPrefs::ServerHost(), "login.php");
    host.stepped.Web().Respond(login, 200, R"({"token":"t","user":{"id":9,"name":"Ann","email":"a@b.org"}})");
    // Login accepts an empty callback; the controller learns of the new name from the account, not
    // from done.
    account.Login("a@b.org", "pw", {});
    for (int i = 0; i < 4; ++i) host.stepped.Step();
    EXPECT_EQ(voice.UserName(), "Ann");

    account.Logout();
    // Falls back to the guest name set earlier, which the login left untouched, not to the
    // device's name.
    EXPECT_EQ(voice.UserName(), "Guest Rider");
    // The plug-in is a local, so it is uninstalled before it goes out of scope.
    cadro::SecureStore::Install(nullptr);
}

}  // namespace
