#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/android/CadroSecureStore.h"

namespace platform::secure {

// A 256-bit secretbox key, kept out of swap where the system allows and wiped when dropped.
class SecretKey {
public:
    static constexpr std::size_t Size = 32;

    SecretKey();  // all zero
    ~SecretKey();
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);

    static SecretKey Random();
    // The key's base64 text (the form kept in the keyring and the key file); nullopt when the
    // text is not exactly one key.
    static std::optional<SecretKey> FromText(std::string_view text);
    std::string Text() const;

    const unsigned char* Data() const { return bytes.data(); }

private:
    std::array<unsigned char, Size> bytes{};
};

// Values sealed with libsodium's secretbox (XSalsa20-Poly1305) under a fresh random nonce each:
// "s1:" + base64url(nonce | ciphertext | tag). Unseal answers nullopt for anything tampered,
// truncated, of another form, or sealed under another key.
std::string Seal(const SecretKey& key, std::string_view plain);
std::optional<std::string> Unseal(const SecretKey& key, std::string_view sealed);

// Where a key is kept between runs.
class KeyKeeper {
public:
    virtual ~KeyKeeper() = default;
    enum class Found { Yes, No, Unavailable };
    // Yes with the key's text, No when nothing is stored, Unavailable (with `why`) when the
    // keeper cannot be asked.
    virtual Found Read(std::string& text, std::string& why) = 0;
    // False (with `why`) when the text could not be kept.
    virtual bool Write(const std::string& text, std::string& why) = 0;
    // For the log: "the desktop keyring", "the file ...".
    virtual std::string Describe() const = 0;
};

// The key in a file only its owner can read (mode 0600, folder 0700). A file that others could
// read is tightened to 0600 with a warning; a file that is not a regular file of ours is refused.
// Two processes making the key at once agree on one: the file appears whole or not at all.
class KeyFile final : public KeyKeeper {
public:
    explicit KeyFile(std::filesystem::path file) : file(std::move(file)) {}
    Found Read(std::string& text, std::string& why) override;
    bool Write(const std::string& text, std::string& why) override;
    std::string Describe() const override { return "the file " + file.string(); }
    const std::filesystem::path& Path() const { return file; }

    // $XDG_CONFIG_HOME/cadro/secure-store.key, else ~/.config/cadro/secure-store.key: the
    // user's config folder, away from the data folder that holds the sealed values.
    static std::filesystem::path DefaultPath();

private:
    std::filesystem::path file;
};

// The desktop's secure-store plug-in. The key comes, on first use, from the keyring if one
// answers (a key is made and kept there when it holds none), else from the key file; which one
// is logged once. Main thread only.
class DesktopSecureStore final : public android::CadroSecureStore {
public:
    // `keyring` may be null (no keyring: the file only).
    DesktopSecureStore(std::unique_ptr<KeyKeeper> keyring, std::unique_ptr<KeyFile> file);
    ~DesktopSecureStore() override;

    // The production set-up: the desktop keyring (unless $CADRO_KEYRING is "off") and the
    // default key file.
    static std::unique_ptr<DesktopSecureStore> ForDesktop();

    std::optional<std::string> encrypt(const std::string& plain) override;
    std::optional<std::string> decrypt(const std::string& sealed) override;

    enum class KeySource { Unknown, Keyring, File, None };
    // Where the key came from; Unknown before the first call that needed it.
    KeySource Source() const { return source; }

private:
    const SecretKey* Key();

    std::unique_ptr<KeyKeeper> keyring;
    std::unique_ptr<KeyFile> file;
    std::optional<SecretKey> key;
    KeySource source = KeySource::Unknown;
};

}  // namespace platform::secure
