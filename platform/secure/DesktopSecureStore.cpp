/*
 * Seals and opens secrets with a symmetric key, and settles whether that key lives in the keyring
 * or in a private file. The first encrypt or decrypt runs Settle: it reads the file, asks the
 * keyring, and makes a key where the answers allow it. Sealing prefers the keyring's key, while
 * opening tries both. A keyring that gave no answer is asked again by later calls that lack a
 * fitting key, and what went wrong is left in `failure`.
 */
#include "platform/secure/DesktopSecureStore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/desktop/SessionBus.h"
#include "platform/secure/Keyring.h"

namespace platform::secure {

namespace fs = std::filesystem;

namespace {

// Marks the format of a sealed value; Unseal turns down text that does not begin with it.
constexpr std::string_view SealedPrefix = "s1:";
constexpr int Base64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// May be called any number of times: sodium_init returns 1 when the library is already running,
// and only a negative result is a failure.
void EnsureSodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::string ToBase64(const unsigned char* bytes, std::size_t n) {
    // The macro counts the closing NUL as well, so the text is cut back afterwards: 32 bytes need
    // 44 places and give 43 characters.
    std::string text(sodium_base64_ENCODED_LEN(n, Base64Variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, n, Base64Variant);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Strict: every character must decode, nothing may be left over.
std::optional<std::vector<unsigned char>> FromBase64(std::string_view text) {
    // Four characters carry three bytes; the 3 spare bytes cover the rounding down. 43 characters
    // give room for 35 bytes, of which 32 are used.
    std::vector<unsigned char> bytes(text.size() * 3 / 4 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, the decoder can stop at a foreign character and still return 0,
    // so the end is compared too.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          Base64Variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Asks the system to keep the key's bytes out of swap. The result is not checked: where locking is
// refused, the key works all the same.
SecretKey::SecretKey() { sodium_mlock(bytes.data(), bytes.size()); }

SecretKey::~SecretKey() { sodium_munlock(bytes.data(), bytes.size()); }  // also wipes

// Delegates first, so the new object's memory is locked before the key is copied into it.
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

// Trailing line ends are dropped, so a key stored with a final newline reads the same. Anything
// that does not decode to exactly Size bytes gives nullopt.
std::optional<SecretKey> SecretKey::FromText(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto bytes = FromBase64(text);
    if (!bytes || bytes->size() != Size) {
        // The decoded bytes are wiped on this path as on the good one, or they would linger in
        // freed memory.
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        return std::nullopt;
    }
    SecretKey key;
    std::memcpy(key.bytes.data(), bytes->data(), Size);
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

// The inverse of FromText: 32 bytes become 43 characters with no line end.
std::string SecretKey::Text() const { return ToBase64(bytes.data(), bytes.size()); }

// libsodium reads this many bytes from Data() without being told the size, so a shorter key would
// be read past its end.
static_assert(SecretKey::Size == crypto_secretbox_KEYBYTES);

// The box is nonce (24 bytes), authentication tag (16), then the encrypted text. Five bytes of
// plain text make 45 bytes, 60 characters of base64, and 63 with the prefix.
std::string Seal(const SecretKey& key, std::string_view plain) {
    EnsureSodium();
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    // A fresh nonce for each value: reusing one under the same key would break the encryption. It
    // is no secret and travels in front of the box.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key.Data());
    return std::string(SealedPrefix) + ToBase64(box.data(), box.size());
}

// An empty secret opens as an empty string, which is not the same as nullopt: that means a wrong
// prefix, bad base64, a short box or a failed authentication.
std::optional<std::string> Unseal(const SecretKey& key, std::string_view sealed) {
    EnsureSodium();
    if (sealed.substr(0, SealedPrefix.size()) != SealedPrefix) return std::nullopt;
    auto box = FromBase64(sealed.substr(SealedPrefix.size()));
    // Also keeps the subtraction below from wrapping round, since the sizes are unsigned.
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
    // A relative path is passed over here, and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = fs::path(home) / ".config";
    } else {
        config = fs::temp_directory_path();
    }
    return config / "cadro" / "secure-store.key";
}

namespace {

// Only the permission bits are shown, in octal with a leading zero, such as 0755.
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

// The key's folder must be this user's alone: in a shared folder (the temporary one, when there
// is no home) another user may have made it first, and could then move the key or slip in one
// of their own. A link to such a folder counts as one, a link of another user's as theirs.
bool PrivateFolder(const fs::path& folder, std::string& why) {
    struct stat info {};
    // lstat describes a link itself, stat its target. Only this user's own link is followed; for
    // another's, `info` keeps the link's owner and the ownership check refuses it.
    if (::lstat(folder.c_str(), &info) != 0) {
        why = Errno(folder.string());
        return false;
    }
    if (S_ISLNK(info.st_mode) && info.st_uid == ::geteuid() && ::stat(folder.c_str(), &info) != 0) {
        why = Errno(folder.string());
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        why = folder.string() + " belongs to another user";
    } else if (!S_ISDIR(info.st_mode)) {
        why = folder.string() + " is not a folder";
    } else if ((info.st_mode & 077) != 0) {
        // Any bit for group or others counts: 0750 is refused, 0700 passes.
        why = folder.string() + " is open to others (mode " + ModeText(info.st_mode) + ")";
    } else {
        return true;
    }
    why += "; the key is not kept there";
    return false;
}

}  // namespace

// No and Unavailable must stay apart: after No a new key may be written, while after Unavailable a
// key may exist that cannot be read, so none is made. `why` is filled for Unavailable.
KeyKeeper::Found KeyFile::Read(std::string& text, std::string& why) {
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one counts as present and is judged by
    // PrivateFolder instead of passing for "no key yet".
    if (!fs::exists(fs::symlink_status(file.parent_path(), ec))) return Found::No;
    if (!PrivateFolder(file.parent_path(), why)) return Found::Unavailable;
    // O_NOFOLLOW makes the open fail when the key file is a link, which ends as Unavailable.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Found::No;
        why = Errno(file.string());
        return Found::Unavailable;
    }
    // Checked through the open descriptor, so the file examined is the one read, even if the name
    // is given to another meanwhile.
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
        ::close(fd);
        why = file.string() + " is not a regular file of this user";
        return Found::Unavailable;
    }
    if (ok && (info.st_mode & 077) != 0) {
        Services::GetLog().Warning("Secure store: " + file.string() + " was readable by others; now 0600");
        ::fchmod(fd, 0600);
    }
    // A key takes 43 characters, so this leaves room for line ends. An empty file still answers
    // Yes, with an empty text that FromText turns down.
    char buffer[256];
    const ssize_t n = ok ? ::read(fd, buffer, sizeof buffer) : -1;
    ::close(fd);
    if (n < 0) {
        why = Errno(file.string());
        return Found::Unavailable;
    }
    text.assign(buffer, static_cast<std::size_t>(n));
    sodium_memzero(buffer, sizeof buffer);
    return Found::Yes;
}

bool KeyFile::Write(const std::string& text, std::string& why) {
    const fs::path folder = file.parent_path();
    std::error_code ec;
    // Makes the parents only; the key's own folder is left to mkdir below, which sets its mode at
    // creation.
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
        why = folder.parent_path().string() + ": " + ec.message();
        return false;
    }
    // Made private from the start; one that was there already must be private by itself.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = Errno(folder.string());
        return false;
    }
    if (!PrivateFolder(folder, why)) return false;
    // Written whole under a private name, then linked into place: link never replaces, so a
    // second process making a key at the same moment keeps the first one (Read follows).
    fs::path hidden = folder / ("." + file.filename().string() + "." + std::to_string(::getpid()));
    ::unlink(hidden.c_str());
    // O_EXCL insists on a new file: a leftover under this name was unlinked just before, and
    // anything that has appeared since makes the open fail.
    const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = Errno(hidden.string());
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Synced before the link, so the final name is not given to contents still unwritten. `ok`
    // stands last so that fsync and close run even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        why = Errno(hidden.string());
        ::unlink(hidden.c_str());
        return false;
    }
    const bool linked = ::link(hidden.c_str(), file.c_str()) == 0;
    // Kept because the unlink may change errno, from which the message is made.
    const int linkError = errno;
    ::unlink(hidden.c_str());
    if (!linked) {
        errno = linkError;
        why = Errno(file.string());
        return false;
    }
    return true;
}

bool KeyFile::SetAside(fs::path& aside, std::string& why) {
    // Linked to a free name, then unlinked: never over an earlier file set aside.
    for (int n = 1; n <= 100; ++n) {
        // The names tried are "secure-store.key.unreadable", then "-2" to "-100" after it for the
        // default file. On success `aside` holds the one used.
        aside = file.string() + ".unreadable" + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (::link(file.c_str(), aside.c_str()) == 0) {
            ::unlink(file.c_str());
            return true;
        }
        // Only a taken name is worth another try; other errors would meet the next name as well.
        if (errno != EEXIST) break;
    }
    why = Errno(file.string());
    return false;
}

// Either keeper may be null, and is then left out. No key is read until the first encrypt or
// decrypt.
DesktopSecureStore::DesktopSecureStore(std::unique_ptr<KeyKeeper> keyring, std::unique_ptr<KeyFile> file)
    : keyring(std::move(keyring)), file(std::move(file)) {
    EnsureSodium();
}

DesktopSecureStore::~DesktopSecureStore() = default;

std::unique_ptr<DesktopSecureStore> DesktopSecureStore::ForDesktop() {
    std::unique_ptr<KeyKeeper> keyring;
    // Only the exact value "off" leaves the keyring out; unset or anything else lets it be asked.
    const char* choice = std::getenv("CADRO_KEYRING");
    // Without a session bus there is no keyring to ask, and asking would start a bus thread.
    if ((!choice || std::string_view(choice) != "off") && desktop::HasSessionBus()) {
        keyring = std::make_unique<Keyring>("cadro", "secure-store-key");
    }
    return std::make_unique<DesktopSecureStore>(std::move(keyring), std::make_unique<KeyFile>(KeyFile::DefaultPath()));
}

DesktopSecureStore::KeySource DesktopSecureStore::Source() const {
    if (!settled) return KeySource::Unknown;
    if (keyringKey) return KeySource::Keyring;
    if (fileKey) return KeySource::File;
    return KeySource::None;
}

// The keyring's key comes first, as in Source(). The pointer leads into a member, so it must not
// be kept across a call that may change the keys.
const SecretKey* DesktopSecureStore::SealingKey() const {
    if (keyringKey) return &*keyringKey;
    if (fileKey) return &*fileKey;
    return nullptr;
}

// Leaves one of three states: fileKey set, fileUnavailable set, or neither, which means the place
// is free for a new key.
void DesktopSecureStore::ReadFile() {
    if (!file) return;
    std::string text;
    std::string why;
    switch (file->Read(text, why)) {
    case KeyKeeper::Found::Yes:
        fileKey = SecretKey::FromText(text);
        sodium_memzero(text.data(), text.size());
        if (!fileKey) {
            // Nothing can be opened with it; kept aside rather than lost, and out of the way
            // of the keyring's key or a new one.
            fs::path aside;
            if (file->SetAside(aside, why)) {
                Services::GetLog().Warning("Secure store: " + file->Path().string() +
                                           " does not hold a key; set aside as " + aside.string());
            } else {
                Services::GetLog().Error("Secure store: " + file->Path().string() +
                                         " does not hold a key and cannot be set aside: " + why);
                // The unusable file still holds the name, so a new key could not be linked there;
                // the flag stops MakeFileKeyIfNone from trying.
                fileUnavailable = true;
            }
        }
        break;
    case KeyKeeper::Found::No:
        break;
    case KeyKeeper::Found::Unavailable:
    case KeyKeeper::Found::Missing:
        Services::GetLog().Error("Secure store: " + why);
        fileUnavailable = true;
        break;
    }
}

// Needs a keyring. keyringAnswered stays false only for Unavailable, which is what lets
// AskKeyringAgain come back here; every other outcome is final for this run.
void DesktopSecureStore::AskKeyring() {
    std::string text;
    std::string why;
    switch (keyring->Read(text, why)) {
    case KeyKeeper::Found::Yes:
        keyringAnswered = true;
        keyringKey = SecretKey::FromText(text);
        sodium_memzero(text.data(), text.size());
        // The entry is left as it is, and a key in the file can serve instead.
        if (!keyringKey) keyringWhy = "the keyring's entry is not a key";
        return;
    case KeyKeeper::Found::No:
        keyringAnswered = true;
        // A key the file already holds wins over making a new one in the keyring, so values
        // sealed on a run without a keyring stay readable once one answers.
        if (fileKey) {
            keyringWhy = "the keyring holds no key but the file does";
            return;
        }
        // The new key is taken up only once the keyring has stored it, so nothing is sealed under
        // a key that would be lost. If storing fails, MakeFileKeyIfNone can still put one in the
        // file.
        if (SecretKey made = SecretKey::Random(); keyring->Write(made.Text(), why)) {
            keyringKey = made;
            keyringMade = true;
        } else {
            keyringWhy = why;
        }
        return;
    case KeyKeeper::Found::Missing:
        keyringAnswered = true;
        keyringMissing = true;
        keyringWhy = why;
        return;
    case KeyKeeper::Found::Unavailable:
        keyringWhy = why;  // it may hold the key: nothing is made in its place
        return;
    }
}

void DesktopSecureStore::MakeFileKeyIfNone() {
    // While the keyring is silent or the file unreadable, the real key may still exist there; a
    // new one could not open what was sealed under it.
    if (!file || keyringKey || fileKey || !keyringAnswered || fileUnavailable) return;
    // Write fails when another process's key is already in place, and Read then picks that key up.
    // The second round is for a file that was not there to read either.
    for (int round = 0; round < 2 && !fileKey; ++round) {
        std::string text;
        std::string why;
        SecretKey made = SecretKey::Random();
        if (file->Write(made.Text(), why)) {
            fileKey = made;
            return;
        }
        // Another process may have linked its key first: read that one.
        switch (file->Read(text, why)) {
        case KeyKeeper::Found::Yes:
            fileKey = SecretKey::FromText(text);
            sodium_memzero(text.data(), text.size());
            // `break` leaves only the switch, so the counter is pushed past its limit to end the
            // loop.
            if (!fileKey) round = 2;
            break;
        case KeyKeeper::Found::No:
            break;
        case KeyKeeper::Found::Unavailable:
        case KeyKeeper::Found::Missing:
            Services::GetLog().Error("Secure store: " + why);
            fileUnavailable = true;
            round = 2;
            break;
        }
    }
}

void DesktopSecureStore::LogSource() {
    Log& log = Services::GetLog();
    if (keyringKey) {
        log.Info(std::string("Secure store: ") + (keyringMade ? "a new key is in " : "the key is in ") +
                 keyring->Describe());
    } else if (fileKey) {
        log.Info("Secure store: " + (keyringWhy.empty() ? std::string("no keyring asked") : keyringWhy) +
                 "; the key is in " + file->Describe());
    } else if (keyring && !keyringAnswered) {
        // A warning and not an error, since a later call may still get an answer.
        log.Warning("Secure store: " + keyringWhy + "; no key until the keyring answers");
    } else {
        log.Error("Secure store: no key; secrets are kept for this run only");
    }
}

// The file is read before the keyring is asked, because AskKeyring makes no new key when fileKey
// is set. MakeFileKeyIfNone comes last, as it depends on both answers.
void DesktopSecureStore::Settle() {
    if (settled) return;
    settled = true;
    ReadFile();
    if (keyring) {
        AskKeyring();
    } else {
        // With no keyring there is nothing to wait for; left false, this would keep
        // MakeFileKeyIfNone from ever making a key.
        keyringAnswered = true;
    }
    MakeFileKeyIfNone();
    LogSource();
}

// Does nothing once the keyring has answered. True means that it answered just now and a key is at
// hand, so trying again is worthwhile.
bool DesktopSecureStore::AskKeyringAgain() {
    if (!keyring || keyringAnswered) return false;
    AskKeyring();
    if (!keyringAnswered) return false;
    MakeFileKeyIfNone();
    LogSource();
    return keyringKey.has_value() || fileKey.has_value();
}

// Both keys can be held at once: values sealed under the file's key still open after the keyring's
// key has taken over the sealing.
std::optional<std::string> DesktopSecureStore::OpenWithKnownKeys(const std::string& sealed) const {
    // Sealing is authenticated: a value opens under its own key only.
    for (const auto* key : {&keyringKey, &fileKey}) {
        if (!*key) continue;
        if (auto plain = Unseal(**key, sealed)) return plain;
    }
    return std::nullopt;
}

DesktopSecureStore::Failure DesktopSecureStore::NoKey(std::string_view what) const {
    const bool keyringSilent = keyring && (!keyringAnswered || keyringMissing);
    // Tells the caller that the key may yet turn up, as opposed to a value that no known key fits
    // with both places read.
    const bool waiting = keyringSilent || fileUnavailable;
    std::string why(what);
    if (keyringSilent) why += "; " + keyringWhy;
    if (fileUnavailable) why += "; " + file->Path().string() + " could not be read";
    return {why, waiting};
}

std::optional<std::string> DesktopSecureStore::encrypt(const std::string& plain) {
    Settle();
    // Asked again only when there is no key at all: with a key from the file, sealing goes on
    // under that one while the keyring is silent.
    if (!SealingKey()) AskKeyringAgain();
    const SecretKey* key = SealingKey();
    if (!key) {
        failure = NoKey("no key to seal with");
        return std::nullopt;
    }
    return Seal(*key, plain);
}

std::optional<std::string> DesktopSecureStore::decrypt(const std::string& sealed) {
    Settle();
    if (auto plain = OpenWithKnownKeys(sealed)) return plain;
    // Here the keyring is asked again even when the file's key is held, since the value may have
    // been sealed under the keyring's.
    if (AskKeyringAgain()) {
        if (auto plain = OpenWithKnownKeys(sealed)) return plain;
    }
    failure = NoKey(SealingKey() ? "sealed under another key or damaged" : "no key to open it with");
    return std::nullopt;
}

}  // namespace platform::secure
