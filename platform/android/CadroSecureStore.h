#pragma once

#include <optional>
#include <string>

namespace platform::android {

// The app's secure-storage plug-in: seals small secrets so they can sit in the ordinary settings
// store. Main thread only. Neither call throws: a failure answers nullopt.
class CadroSecureStore {
public:
    virtual ~CadroSecureStore() = default;

    // A text safe to keep in the settings store and to hand back to decrypt; nullopt when
    // sealing is not available.
    virtual std::optional<std::string> encrypt(const std::string& plain) = 0;
    // The text that was sealed; nullopt when `sealed` is not something this plug-in sealed under
    // its current key (tampered, truncated, another key, the key lost).
    virtual std::optional<std::string> decrypt(const std::string& sealed) = 0;

    // Why the last call answered nullopt, for the log (never a secret). `keyUnreachable` when
    // only the key could not be reached this time: a later run may still open the value.
    struct Failure {
        std::string why;
        bool keyUnreachable = false;
    };
    virtual Failure lastFailure() const { return {"the plug-in could not unseal it", false}; }
};

}  // namespace platform::android
