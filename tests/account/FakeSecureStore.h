#pragma once

#include <optional>
#include <string>

#include "platform/android/CadroSecureStore.h"

namespace account_test {

// A scripted secure-storage plug-in: "sealed:" + plain text, so tests can see that the settings
// never hold the plain value. It counts its calls and can refuse either direction.
class FakeSecureStore final : public platform::android::CadroSecureStore {
public:
    std::optional<std::string> encrypt(const std::string& plain) override {
        ++encrypts;
        if (!canEncrypt) return std::nullopt;
        return Sealed(plain);
    }
    std::optional<std::string> decrypt(const std::string& sealed) override {
        ++decrypts;
        if (!canDecrypt || sealed.rfind(Prefix, 0) != 0) return std::nullopt;
        return sealed.substr(Prefix.size());
    }
    Failure lastFailure() const override {
        return {keyUnreachable ? "the scripted key is out of reach" : "the scripted key is gone", keyUnreachable};
    }
    static std::string Sealed(const std::string& plain) { return std::string(Prefix) + plain; }

    bool canEncrypt = true;
    bool canDecrypt = true;
    bool keyUnreachable = false;  // what lastFailure says of a refusal
    int encrypts = 0;
    int decrypts = 0;

private:
    static constexpr std::string_view Prefix = "sealed:";
};

}  // namespace account_test
