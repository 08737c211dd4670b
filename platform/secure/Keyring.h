#pragma once

#include <string>

#include "platform/secure/DesktopSecureStore.h"

namespace platform::secure {

// The key in the desktop's keyring through QtKeychain (the Secret Service on Linux). Each call
// runs its keychain job on a thread of its own with an event loop and waits at most `timeout`
// for it: a keyring that never answers (no session bus, a locked keyring asking for a password
// nobody types) makes the call Unavailable, never a hung app. A job still running then is left
// to finish on its thread. Needs a Qt application object; without one it is Unavailable.
class Keyring final : public KeyKeeper {
public:
    Keyring(std::string service, std::string key, double timeoutSeconds = 3.0);
    Found Read(std::string& text, std::string& why) override;
    bool Write(const std::string& text, std::string& why) override;
    // Removes the entry; for tests. False when the keyring did not answer.
    bool Remove(std::string& why);
    std::string Describe() const override { return "the desktop keyring"; }

private:
    std::string service;
    std::string key;
    double timeoutSeconds;
};

}  // namespace platform::secure
