/*
 * Keeps sealed strings in the settings store, with the installed plug-in doing the sealing and
 * unsealing. Set writes only what the plug-in has sealed; Open reads it back and tells an
 * unreachable key from an unreadable value, a difference Get drops. Each change is saved at once.
 */
#include "app/SecureStore.h"

#include "platform/Services.h"
#include "platform/SettingsStore.h"
#include "platform/android/CadroSecureStore.h"

namespace cadro {

namespace {
platform::android::CadroSecureStore* plugin = nullptr;  // main thread only
platform::SettingsStore& Store() { return platform::Services::GetSettings(); }
}  // namespace

void SecureStore::Install(platform::android::CadroSecureStore* installed) { plugin = installed; }

platform::android::CadroSecureStore* SecureStore::Installed() { return plugin; }

std::string SecureStore::SettingsKey(std::string_view key) {
    std::string full(KeyPrefix);
    full += key;
    return full;
}

SecureStore::Stored SecureStore::Open(std::string_view key) {
    const std::string sealed = Store().GetString(SettingsKey(key));
    // An empty setting counts as absent. This comes before the plug-in check, so a missing plug-in
    // is reported only when something is stored.
    if (sealed.empty()) return {};
    if (!plugin) return {Stored::State::KeyUnreachable, std::nullopt, "no secure-storage plug-in"};
    if (auto value = plugin->decrypt(sealed)) return {Stored::State::Opened, std::move(value), {}};
    auto failure = plugin->lastFailure();
    return {failure.keyUnreachable ? Stored::State::KeyUnreachable : Stored::State::Unreadable, std::nullopt,
            std::move(failure.why)};
}

std::optional<std::string> SecureStore::Get(std::string_view key) { return Open(key).value; }

bool SecureStore::Set(std::string_view key, std::string_view value) {
    if (!plugin) return false;
    const auto sealed = plugin->encrypt(std::string(value));
    if (!sealed) return false;
    Store().SetString(SettingsKey(key), *sealed);
    Store().Save();
    return true;
}

void SecureStore::Delete(std::string_view key) {
    Store().DeleteKey(SettingsKey(key));
    Store().Save();
}

void SecureStore::ClearIfFreshInstall(std::span<const std::string_view> keys) {
    // The marker has the same name SettingsKey gives for "initialized", so no secret may use that
    // key.
    if (Store().GetInt(InitializedKey) != 0) return;
    for (std::string_view key : keys) Store().DeleteKey(SettingsKey(key));
    Store().SetInt(InitializedKey, 1);
    Store().Save();
}

}  // namespace cadro
