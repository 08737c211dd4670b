/*
 * Seals strings with a secret key and finds or makes that key. encrypt and decrypt both go through
 * Key(), which on its first call asks the keyring, then the key file, and caches the outcome,
 * failure included, in `source` and `key`. Seal and Unseal then work on that key with libsodium,
 * which must be initialised first. Key text passes between the keepers and SecretKey as base64,
 * and buffers that held it are wiped at several points along the way.
 */
#include "platform/secure/DesktopSecureStore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/secure/Keyring.h"

namespace platform::secure {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SealedPrefix = "s1:";
constexpr int Base64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

void EnsureSodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::string ToBase64(const unsigned char* bytes, std::size_t n) {
    // The encoded length counts the terminating NUL that sodium_bin2base64 writes: 32 bytes need
    // 44, and the resize below leaves 43 characters.
    std::string text(sodium_base64_ENCODED_LEN(n, Base64Variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, n, Base64Variant);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Strict: every character must decode, nothing may be left over.
std::optional<std::vector<unsigned char>> FromBase64(std::string_view text) {
    // Sized a little above need: 43 characters give 43 * 3 / 4 + 3 = 35 bytes of room for 32
    // decoded ones.
    std::vector<unsigned char> bytes(text.size() * 3 / 4 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Because `end` is passed, libsodium reports success even when it stops at a foreign
    // character, so the comparison with the end of the text is what rejects trailing rubbish.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          Base64Variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// Reads errno, so it must run before another call can change it.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The result of the lock is ignored: where the system refuses to lock memory, the key still works.
SecretKey::SecretKey() { sodium_mlock(bytes.data(), bytes.size()); }

SecretKey::~SecretKey() { sodium_munlock(bytes.data(), bytes.size()); }  // also wipes

// Delegates to the default constructor so that the copy's own storage is locked before the key
// bytes land in it.
SecretKey::SecretKey(const SecretKey& other) : SecretKey() { bytes = other.bytes; }

SecretKey& SecretKey::operator=(const SecretKey& other) {
    bytes = other.bytes;
    return *this;
}

SecretKey SecretKey::Random() {
    EnsureSodium();
    SecretKey key;
    crypto_secretbox_keygen(key.bytes.data());
    return key;
}

// Trailing line ends are dropped, so a key file ending in a newline still loads. Any other stray
// character, or a decoded length other than 32, gives nullopt.
std::optional<SecretKey> SecretKey::FromText(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto bytes = FromBase64(text);
    if (!bytes || bytes->size() != Size) {
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        return std::nullopt;
    }
    SecretKey key;
    std::memcpy(key.bytes.data(), bytes->data(), Size);
    // A vector does not clear its memory when freed, so the decoded key is wiped here, as on the
    // failure path above.
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

std::string SecretKey::Text() const { return ToBase64(bytes.data(), bytes.size()); }

static_assert(SecretKey::Size == crypto_secretbox_KEYBYTES);

std::string Seal(const SecretKey& key, std::string_view plain) {
    EnsureSodium();
    // Laid out as a 24-byte nonce, then what crypto_secretbox_easy writes: a 16-byte tag followed
    // by the ciphertext. A 5-byte value fills 45 bytes, which become 60 base64 characters after
    // the prefix.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key.Data());
    return std::string(SealedPrefix) + ToBase64(box.data(), box.size());
}

std::optional<std::string> Unseal(const SecretKey& key, std::string_view sealed) {
    EnsureSodium();
    if (sealed.substr(0, SealedPrefix.size()) != SealedPrefix) return std::nullopt;
    auto box = FromBase64(sealed.substr(SealedPrefix.size()));
    // Fewer than 40 bytes cannot hold nonce and tag, and the unsigned subtraction below would
    // wrap. Exactly 40 is valid and unseals to an empty string.
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   box->data() + crypto_secretbox_NONCEBYTES,
                                   box->size() - crypto_secretbox_NONCEBYTES, box->data(), key.Data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

fs::path KeyFile::DefaultPath() {
    fs::path config;
    // Only an absolute path is accepted; a relative or empty value falls through to HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = fs::path(home) / ".config";
    } else {
        config = fs::temp_directory_path();
    }
    return config / "cadro" / "secure-store.key";
}

KeyKeeper::Found KeyFile::Read(std::string& text, std::string& why) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as No, the answer that lets Key() make a new key. Other open
        // failures, such as ELOOP for a symbolic link, are Unavailable.
        if (errno == ENOENT) return Found::No;
        why = Errno(file.string());
        return Found::Unavailable;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // Tested on the open descriptor rather than the path, so the file that is checked is the one
    // that is read.
    if (ok && (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
        ::close(fd);
        why = file.string() + " is not a regular file of this user";
        return Found::Unavailable;
    }
    // The mask covers the group and other bits: 0640 & 077 is 040, so that file is tightened,
    // while 0600 gives 0.
    if (ok && (info.st_mode & 077) != 0) {
        Services::GetLog().Warning("Secure store: " + file.string() + " was readable by others; now 0600");
        ::fchmod(fd, 0600);
    }
    char buffer[256];
    const ssize_t n = ok ? ::read(fd, buffer, sizeof buffer) : -1;
    ::close(fd);
    if (n < 0) {
        why = Errno(file.string());
        return Found::Unavailable;
    }
    // An empty file still answers Yes, with empty text; FromText then rejects it and Key() leaves
    // the file alone.
    text.assign(buffer, static_cast<std::size_t>(n));
    sodium_memzero(buffer, sizeof buffer);
    return Found::Yes;
}

bool KeyFile::Write(const std::string& text, std::string& why) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        why = file.parent_path().string() + ": " + ec.message();
        return false;
    }
    ::chmod(file.parent_path().c_str(), 0700);
    // Written whole under a private name, then linked into place: link never replaces, so a
    // second process making a key at the same moment keeps the first one (Read follows).
    fs::path hidden = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()));
    ::unlink(hidden.c_str());
    const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = Errno(hidden.string());
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Each call stands before `&& ok` so that it runs even after an earlier failure; otherwise the
    // descriptor would stay open. Syncing before the link puts the contents on disk before the
    // final name exists.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        why = Errno(hidden.string());
        ::unlink(hidden.c_str());
        return false;
    }
    const bool linked = ::link(hidden.c_str(), file.c_str()) == 0;
    // Saved because the unlink that follows may overwrite errno.
    const int linkError = errno;
    ::unlink(hidden.c_str());
    if (!linked) {
        errno = linkError;
        why = Errno(file.string());
        return false;
    }
    return true;
}

DesktopSecureStore::DesktopSecureStore(std::unique_ptr<KeyKeeper> keyring, std::unique_ptr<KeyFile> file)
    : keyring(std::move(keyring)), file(std::move(file)) {
    EnsureSodium();
}

DesktopSecureStore::~DesktopSecureStore() = default;

std::unique_ptr<DesktopSecureStore> DesktopSecureStore::ForDesktop() {
    std::unique_ptr<KeyKeeper> keyring;
    const char* choice = std::getenv("CADRO_KEYRING");
    if (!choice || std::string_view(choice) != "off") keyring = std::make_unique<Keyring>("cadro", "secure-store-key");
    return std::make_unique<DesktopSecureStore>(std::move(keyring), std::make_unique<KeyFile>(KeyFile::DefaultPath()));
}

// Returns the cached key, or null once the search has failed; a failure is not retried for the
// life of this object. The pointer refers to the `key` member, so it must not outlive the store.
const SecretKey* DesktopSecureStore::Key() {
    if (source != KeySource::Unknown) return key ? &*key : nullptr;
    Log& log = Services::GetLog();
    std::string text;
    std::string why;
    // A key the file already holds wins over making a new one in the keyring, so values sealed
    // on a run without a keyring stay readable once one answers.
    if (keyring) {
        switch (keyring->Read(text, why)) {
        case KeyKeeper::Found::Yes:
            key = SecretKey::FromText(text);
            sodium_memzero(text.data(), text.size());
            if (key) {
                source = KeySource::Keyring;
                log.Info("Secure store: the key is in " + keyring->Describe());
                return &*key;
            }
            // The unusable entry is not overwritten; the search moves on to the file.
            why = "the keyring's entry is not a key";
            break;
        case KeyKeeper::Found::No: {
            std::string fileText;
            std::string fileWhy;
            if (file && file->Read(fileText, fileWhy) == KeyKeeper::Found::Yes) {
                // Only the file's presence matters here; the loop below reads its text again.
                sodium_memzero(fileText.data(), fileText.size());
                why = "the keyring holds no key but the file does";
                break;
            }
            SecretKey made = SecretKey::Random();
            // The key is adopted only once the keyring has stored it. If the write fails, `made`
            // is dropped and the file is tried.
            if (keyring->Write(made.Text(), why)) {
                key = made;
                source = KeySource::Keyring;
                log.Info("Secure store: a new key is in " + keyring->Describe());
                return &*key;
            }
            break;
        }
        case KeyKeeper::Found::Unavailable:
            break;
        }
    } else {
        why = "no keyring asked";
    }
    if (file) {
        // The second round serves a lost race: round 0 finds no file, Write fails because another
        // process linked its key first, and round 1 reads that key. Setting `round` to 2 ends the
        // loop at once.
        for (int round = 0; round < 2 && !key; ++round) {
            std::string fileWhy;
            switch (file->Read(text, fileWhy)) {
            case KeyKeeper::Found::Yes:
                key = SecretKey::FromText(text);
                sodium_memzero(text.data(), text.size());
                if (!key) {
                    // Never replaced: that would lose every value sealed under it for good.
                    log.Error("Secure store: " + file->Path().string() + " does not hold a key; nothing can be unsealed");
                    round = 2;
                }
                break;
            case KeyKeeper::Found::No: {
                SecretKey made = SecretKey::Random();
                if (file->Write(made.Text(), fileWhy)) key = made;  // else another process won: read it
                break;
            }
            case KeyKeeper::Found::Unavailable:
                log.Error("Secure store: " + fileWhy);
                round = 2;
                break;
            }
        }
        if (key) {
            source = KeySource::File;
            log.Info("Secure store: " + (why.empty() ? std::string("no keyring key") : why) + "; the key is in " +
                     file->Describe());
            return &*key;
        }
    }
    source = KeySource::None;
    log.Error("Secure store: no key; secrets are kept for this run only");
    return nullptr;
}

std::optional<std::string> DesktopSecureStore::encrypt(const std::string& plain) {
    const SecretKey* current = Key();
    if (!current) return std::nullopt;
    return Seal(*current, plain);
}

// Returns nullopt both when there is no key and when Unseal rejects the text, so callers cannot
// tell the two apart.
std::optional<std::string> DesktopSecureStore::decrypt(const std::string& sealed) {
    const SecretKey* current = Key();
    if (!current) return std::nullopt;
    return Unseal(*current, sealed);
}

}  // namespace platform::secure
