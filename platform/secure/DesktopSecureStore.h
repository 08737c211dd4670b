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
    // Yes with the key's text; No when nothing is stored; Missing (with `why`) when there is no
    // such keeper here at all (no keyring service, no session bus); Unavailable (with `why`) when
    // it is there but gave no answer this time (too slow, locked, refused): it may hold a key.
    enum class Found { Yes, No, Unavailable, Missing };
    virtual Found Read(std::string& text, std::string& why) = 0;
    // False (with `why`) when the text could not be kept.
    virtual bool Write(const std::string& text, std::string& why) = 0;
    // For the log: "the desktop keyring", "the file ...".
    virtual std::string Describe() const = 0;
};

// The key in a file only its owner can read (mode 0600, folder 0700). A file that others could
// read is tightened to 0600 with a warning; a file that is not a regular file of ours, or a folder
// that is not this user's alone, is refused (Unavailable). Two processes making the key at once
// agree on one: the file appears whole or not at all.
class KeyFile final : public KeyKeeper {
public:
    explicit KeyFile(std::filesystem::path file) : file(std::move(file)) {}
    Found Read(std::string& text, std::string& why) override;
    bool Write(const std::string& text, std::string& why) override;
    std::string Describe() const override { return "the file " + file.string(); }
    const std::filesystem::path& Path() const { return file; }
    // Moves a file that holds no key out of the way, kept beside it as `aside`.
    bool SetAside(std::filesystem::path& aside, std::string& why);

    // $XDG_CONFIG_HOME/cadro/secure-store.key, else ~/.config/cadro/secure-store.key: the
    // user's config folder, away from the data folder that holds the sealed values. With neither,
    // $TMPDIR/cadro (a shared folder: Read and Write refuse it unless it is this user's alone).
    static std::filesystem::path DefaultPath();

private:
    std::filesystem::path file;
};

// The desktop's secure-store plug-in. On first use it reads the key file and asks the keyring. A
// key is made only where it cannot split one already kept: in the keyring when it answered that it
// holds none (and the file holds none either), in the file when the keyring then refused it, or
// when there is no keyring. A keyring that has not answered (too slow, locked) is asked again when
// a key is missing; meanwhile values are sealed with the file's key if it has one, else not at
// all. A value opens with whichever key sealed it. What seals is logged once, and again when the
// keyring answers late. Main thread only.
class DesktopSecureStore final : public android::CadroSecureStore {
public:
    // `keyring` may be null (no keyring: the file only).
    DesktopSecureStore(std::unique_ptr<KeyKeeper> keyring, std::unique_ptr<KeyFile> file);
    ~DesktopSecureStore() override;

    // The production set-up: the desktop keyring (unless $CADRO_KEYRING is "off" or the desktop
    // has no session bus) and the default key file.
    static std::unique_ptr<DesktopSecureStore> ForDesktop();

    std::optional<std::string> encrypt(const std::string& plain) override;
    std::optional<std::string> decrypt(const std::string& sealed) override;
    Failure lastFailure() const override { return failure; }

    enum class KeySource { Unknown, Keyring, File, None };
    // Where the key that seals comes from; Unknown before the first call that needed it.
    KeySource Source() const;

private:
    void Settle();
    // Asks a keyring that has not answered yet; true when that brought a key.
    bool AskKeyringAgain();
    void ReadFile();
    void AskKeyring();
    void MakeFileKeyIfNone();
    const SecretKey* SealingKey() const;
    std::optional<std::string> OpenWithKnownKeys(const std::string& sealed) const;
    void LogSource();
    // Why no key was at hand, and whether one may still come (a keeper did not answer).
    Failure NoKey(std::string_view what) const;

    std::unique_ptr<KeyKeeper> keyring;
    std::unique_ptr<KeyFile> file;
    std::optional<SecretKey> keyringKey;
    std::optional<SecretKey> fileKey;
    bool settled = false;           // the keepers were asked once
    bool keyringMade = false;       // the keyring's key was made in this run
    bool keyringAnswered = false;   // it gave an answer (always, without a keyring)
    bool keyringMissing = false;    // none answers in this session, but one may in the next
    bool fileUnavailable = false;   // the file could not be read: it may hold a value's key
    std::string keyringWhy;         // why the keyring gave no key
    Failure failure;
};

}  // namespace platform::secure
