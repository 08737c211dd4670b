#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::android {
class CadroSecureStore;
}

namespace cadro {

// Small secrets (the login token) sealed by the secure-storage plug-in and kept in the settings
// store under "secure_" + key. With no plug-in installed nothing can be sealed or unsealed:
// Set fails and Get reads absent. Main thread only.
class SecureStore {
public:
    SecureStore() = delete;

    static constexpr std::string_view KeyPrefix = "secure_";
    static constexpr std::string_view InitializedKey = "secure_initialized";

    // Sets the plug-in every later call uses (null: none). Not owned; it must outlive its use.
    static void Install(platform::android::CadroSecureStore* plugin);
    static platform::android::CadroSecureStore* Installed();

    // What is stored under a key: nothing, the unsealed value, a value no key will open again
    // (the key gone, the value damaged), or one whose key could not be reached this time.
    struct Stored {
        enum class State { Absent, Opened, Unreadable, KeyUnreachable };
        State state = State::Absent;
        std::optional<std::string> value;  // when Opened
        std::string why;                   // when Unreadable or KeyUnreachable, for the log
    };
    // Nothing stored means no plug-in call.
    static Stored Open(std::string_view key);
    // Open's value: nullopt when nothing is stored or it cannot be unsealed.
    static std::optional<std::string> Get(std::string_view key);
    // True when the value was sealed and stored (flushed); on false an older value stays.
    [[nodiscard]] static bool Set(std::string_view key, std::string_view value);
    static void Delete(std::string_view key);
    // On the first run after the settings were empty: deletes `keys` and marks the store
    // initialised. Later runs change nothing.
    static void ClearIfFreshInstall(std::span<const std::string_view> keys);

    static std::string SettingsKey(std::string_view key);
};

}  // namespace cadro
