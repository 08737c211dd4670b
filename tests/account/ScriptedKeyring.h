#pragma once

#include <string>

#include "platform/secure/DesktopSecureStore.h"

namespace account_test {

// What a scripted keyring holds from one run of the app to the next, and how it answers now.
struct KeyringScript {
    platform::secure::KeyKeeper::Found answer = platform::secure::KeyKeeper::Found::No;
    std::string stored;  // the key's text; kept while the keyring does not answer
    int reads = 0;
};

// A keyring that answers as scripted, never touching the desktop's.
class ScriptedKeyring final : public platform::secure::KeyKeeper {
public:
    explicit ScriptedKeyring(KeyringScript& script) : script(script) {}

    Found Read(std::string& text, std::string& why) override {
        ++script.reads;
        if (script.answer == Found::Yes) text = script.stored;
        if (script.answer == Found::Unavailable) why = "the keyring did not answer";
        if (script.answer == Found::Missing) why = "no Secret Service";
        return script.answer;
    }
    bool Write(const std::string& text, std::string& why) override {
        if (script.answer == Found::Unavailable || script.answer == Found::Missing) {
            why = "no Secret Service";
            return false;
        }
        script.stored = text;
        script.answer = Found::Yes;
        return true;
    }
    std::string Describe() const override { return "the scripted keyring"; }

private:
    KeyringScript& script;
};

}  // namespace account_test
