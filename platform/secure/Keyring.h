#pragma once

#include <memory>
#include <string>

#include "platform/secure/DesktopSecureStore.h"

namespace platform::secure {

// The key in the desktop's keyring through QtKeychain (the Secret Service on Linux). Each call
// runs its keychain job on a thread of its own with an event loop and waits at most `timeout`
// for it: a keyring that does not answer in time (a locked keyring asking for a password nobody
// types yet) makes the call Unavailable, never a hung app. A read still running then is left to
// finish on its thread, and the next Read waits for that one instead of asking again. Missing
// when there is no keyring to ask: no session bus, no keychain back end, no Qt application.
class Keyring final : public KeyKeeper {
public:
    Keyring(std::string service, std::string key, double timeoutSeconds = 3.0);
    Found Read(std::string& text, std::string& why) override;
    bool Write(const std::string& text, std::string& why) override;
    // Removes the entry; for tests. False when the keyring did not answer.
    bool Remove(std::string& why);
    std::string Describe() const override { return "the desktop keyring"; }

    // One job's answer, handed from the keyring thread to the caller.
    struct Answer;

private:
    std::string service;
    std::string key;
    double timeoutSeconds;
    std::shared_ptr<Answer> lateRead;  // a read that did not answer in time; main thread
};

}  // namespace platform::secure
