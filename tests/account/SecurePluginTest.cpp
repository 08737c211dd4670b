/*
 * Tests how secrets are sealed and where the sealing key is kept on the desktop. The first tests
 * use Seal, Unseal and SecretKey directly. The fixture then builds a DesktopSecureStore from an
 * optional keyring and a key file in a temporary folder; the store fetches or makes its key at the
 * first call and reports the place through Source(). A second store on the same folder plays the
 * next run of the program. The last tests use the real desktop keyring and run only when an
 * environment variable asks for them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/secure/DesktopSecureStore.h"
#include "platform/secure/Keyring.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using platform::secure::DesktopSecureStore;
using platform::secure::KeyFile;
using platform::secure::KeyKeeper;
using platform::secure::Keyring;
using platform::secure::SecretKey;
using platform::secure::Seal;
using platform::secure::Unseal;
using KeySource = DesktopSecureStore::KeySource;

// Uses lstat, so a symlink is judged by itself and not by its target. The mask leaves only the
// permission bits, to compare with values such as 0600.
unsigned Mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// A keyring that answers as scripted, never touching the desktop's.
class ScriptedKeyring final : public KeyKeeper {
public:
    // The text is filled only for Yes and the reason only for Unavailable. No means a working
    // keyring that holds no key yet, which is different from one that can't be reached.
    Found Read(std::string& text, std::string& why) override {
        ++reads;
        if (answer == Found::Yes) text = stored;
        if (answer == Found::Unavailable) why = "no Secret Service";
        return answer;
    }
    // A successful write turns the answer into Yes, so a later read returns what was stored, as a
    // real keyring would.
    bool Write(const std::string& text, std::string& why) override {
        if (answer == Found::Unavailable) {
            why = "no Secret Service";
            return false;
        }
        stored = text;
        answer = Found::Yes;
        return true;
    }
    std::string Describe() const override { return "the scripted keyring"; }

    Found answer = Found::No;
    std::string stored;
    int reads = 0;
};

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(AccountSecureSeal, SealsEachValueUnderAFreshNonceAndUnsealsIt) {
    const SecretKey key = SecretKey::Random();
    // Covers an empty value, a long one and raw bytes. The last needs its explicit length, because
    // the zero byte would otherwise end the string at once.
    for (std::string plain : {std::string(), std::string("tok-1234"), std::string(5000, 'x'), std::string("\0\xff", 2)}) {
        const std::string a = Seal(key, plain);
        const std::string b = Seal(key, plain);
        EXPECT_NE(a, b) << "a random nonce per value";
        // Very short values are left out: an empty string is found in any text, and a couple of
        // characters could turn up by chance.
        if (plain.size() > 3) {
            EXPECT_EQ(a.find(plain), std::string::npos) << "never in the clear";
        }
        EXPECT_EQ(Unseal(key, a), plain);
        EXPECT_EQ(Unseal(key, b), plain);
    }
}

TEST(AccountSecureSeal, AnythingTamperedTruncatedOrUnderAnotherKeyIsRefused) {
    const SecretKey key = SecretKey::Random();
    const std::string sealed = Seal(key, "the login token");
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string tampered = sealed;
        // Each character is swapped for one that differs from it, A for B and anything else for A,
        // so no position passes unchanged.
        tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
        EXPECT_EQ(Unseal(key, tampered), std::nullopt) << "changed at " << i;
    }
    // Tries every shorter prefix, from the empty string to one character less than the whole.
    for (std::size_t n = 0; n < sealed.size(); ++n) EXPECT_EQ(Unseal(key, sealed.substr(0, n)), std::nullopt) << n;
    EXPECT_EQ(Unseal(key, sealed + "A"), std::nullopt);
    // Sealed text is read strictly, down to a trailing newline. Key text is more lenient, as the
    // next test shows.
    EXPECT_EQ(Unseal(key, sealed + "\n"), std::nullopt);
    EXPECT_EQ(Unseal(SecretKey::Random(), sealed), std::nullopt) << "another key";
    EXPECT_EQ(Unseal(key, "the login token"), std::nullopt) << "a plain value";
}

TEST(AccountSecureSeal, AKeyTextIsExactlyOneKey) {
    const SecretKey key = SecretKey::Random();
    // One newline at the end is accepted, as a text file may well have one.
    const auto back = SecretKey::FromText(key.Text() + "\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(Unseal(*back, Seal(key, "v")), "v");
    EXPECT_FALSE(SecretKey::FromText(""));
    EXPECT_FALSE(SecretKey::FromText(key.Text().substr(1)));
    // Four more base64 characters decode to three more bytes, so the text is valid base64 but too
    // long for a key.
    EXPECT_FALSE(SecretKey::FromText(key.Text() + "AAAA"));
    EXPECT_FALSE(SecretKey::FromText("not base64 at all!"));
}

class AccountSecurePlugin : public ::testing::Test {
protected:
    fs::path KeyPath() const { return config.Path() / "cadro" / "secure-store.key"; }
    // Without a keyring the store has only the key file. Stores made by one test share the same
    // path, which lets a second one stand for a later run.
    std::unique_ptr<DesktopSecureStore> Store(std::unique_ptr<KeyKeeper> keyring = nullptr) {
        return std::make_unique<DesktopSecureStore>(std::move(keyring), std::make_unique<KeyFile>(KeyPath()));
    }
    // Lines are grouped by level, not in the order they were written, so use this for searching
    // and counting only.
    std::vector<std::string> AllLog() {
        auto lines = stepped.Log().Infos();
        for (const auto& l : stepped.Log().Warnings()) lines.push_back(l);
        for (const auto& l : stepped.Log().Errors()) lines.push_back(l);
        return lines;
    }

    platform::testing::SteppedHost stepped;  // the log
    platform::testing::TempFolder config;
};

TEST_F(AccountSecurePlugin, WithoutAKeyringTheKeyLivesInAPrivateFileAcrossRuns) {
    std::string sealed;
    {
        // The block destroys the first store before the second is made, so the key can only come
        // back through the file.
        auto store = Store();
        EXPECT_EQ(store->Source(), KeySource::Unknown) << "no key is made before it is needed";
        EXPECT_FALSE(fs::exists(KeyPath()));
        sealed = store->encrypt("tok-abc").value_or("");
        EXPECT_EQ(store->Source(), KeySource::File);
    }
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("tok-abc"), std::string::npos);
    // Only the owner may read or write the key, and only the owner may enter its folder.
    EXPECT_EQ(Mode(KeyPath()), 0600u);
    EXPECT_EQ(Mode(KeyPath().parent_path()), 0700u);
    const std::string keyText = platform::testing::ReadFile(KeyPath());
    EXPECT_TRUE(SecretKey::FromText(keyText));

    auto again = Store();
    EXPECT_EQ(again->decrypt(sealed), "tok-abc") << "the next run reads the same key";
    EXPECT_EQ(again->decrypt(sealed + "x"), std::nullopt);

    const auto lines = AllLog();
    EXPECT_TRUE(AnyLineHas(lines, "the key is in the file " + KeyPath().string())) << ::testing::PrintToString(lines);
    // Looks for the first 20 characters, so a shortened key in the log would be noticed too.
    EXPECT_FALSE(AnyLineHas(lines, keyText.substr(0, 20))) << "the key is never logged";
    int told = 0;
    for (const auto& line : lines) told += line.find("Secure store:") != std::string::npos;
    // Adds one for each matching line. The two stores served three calls between them, one encrypt
    // and two decrypts, so a line per call would give 3.
    EXPECT_EQ(told, 2) << "once per store, not per call";
}

TEST_F(AccountSecurePlugin, AKeyFileOthersCouldReadIsTightened) {
    auto first = Store();
    const auto sealed = first->encrypt("v");
    ::chmod(KeyPath().c_str(), 0644);
    auto second = Store();
    // A loosely protected key is still used, since refusing it would lose what was sealed with it.
    // Its mode is put back to 0600 and a warning is logged.
    EXPECT_EQ(second->decrypt(*sealed), "v");
    EXPECT_EQ(Mode(KeyPath()), 0600u);
    EXPECT_TRUE(AnyLineHas(stepped.Log().Warnings(), "was readable by others"));
}

TEST_F(AccountSecurePlugin, AKeyFileThatIsNotOneIsNeverReplaced) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; both paths are
        // handed in.
        void (*make)(const fs::path& key, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"garbage", [](const fs::path& key, const fs::path&) { platform::testing::WriteFile(key, "garbage"); }},
        {"a symlink", [](const fs::path& key, const fs::path& elsewhere) {
             // The target holds a valid key, so it is the link that gets refused, not the content.
             platform::testing::WriteFile(elsewhere, SecretKey::Random().Text());
             fs::create_symlink(elsewhere, key);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file or link of the previous case, so each starts with an empty key folder.
        fs::remove_all(config.Path() / "cadro");
        fs::create_directories(KeyPath().parent_path());
        c.make(KeyPath(), config.Path() / "elsewhere.key");
        const auto before = platform::testing::ReadFile(KeyPath());
        auto store = Store();
        EXPECT_EQ(store->encrypt("v"), std::nullopt) << "nothing sealed under a key that could be lost";
        EXPECT_EQ(store->Source(), KeySource::None);
        // Reading follows the symlink, so in that case the comparison covers the file it points
        // to: neither content was overwritten.
        EXPECT_EQ(platform::testing::ReadFile(KeyPath()), before);
    }
}

TEST_F(AccountSecurePlugin, AnUnavailableKeyringFallsBackToTheFile) {
    auto keyring = std::make_unique<ScriptedKeyring>();
    // Unlike No, this answer also makes Write() fail, so the file is the only place left for the
    // key.
    keyring->answer = KeyKeeper::Found::Unavailable;
    auto store = Store(std::move(keyring));
    ASSERT_TRUE(store->encrypt("v"));
    EXPECT_EQ(store->Source(), KeySource::File);
    EXPECT_TRUE(fs::exists(KeyPath()));
    EXPECT_TRUE(AnyLineHas(stepped.Log().Infos(), "no Secret Service; the key is in the file"));
}

TEST_F(AccountSecurePlugin, AnAnsweringKeyringKeepsTheKeyAndNoFileIsMade) {
    auto keyring = std::make_unique<ScriptedKeyring>();
    // Taken before the move. Moving the pointer leaves the object where it is, so the reference
    // holds for as long as the store lives.
    ScriptedKeyring& seen = *keyring;
    auto store = Store(std::move(keyring));
    const auto sealed = store->encrypt("v");
    EXPECT_EQ(store->Source(), KeySource::Keyring);
    EXPECT_FALSE(fs::exists(KeyPath()));
    ASSERT_TRUE(SecretKey::FromText(seen.stored));
    // Opens the value with the key found in the keyring, which proves that the store sealed with
    // that key and not with another.
    EXPECT_EQ(Unseal(*SecretKey::FromText(seen.stored), *sealed), "v");
    store->decrypt(*sealed);
    EXPECT_EQ(seen.reads, 1) << "the key is fetched once";
}

TEST_F(AccountSecurePlugin, AFileKeyFromAnEarlierRunWinsOverAnEmptyKeyring) {
    // This store lives only for the statement, and leaves its key file behind as an earlier run
    // would.
    const auto sealed = Store()->encrypt("v");
    auto store = Store(std::make_unique<ScriptedKeyring>());
    // The keyring answers but holds no key. Making a new one there would leave the value sealed
    // earlier unreadable, so the file is consulted first.
    EXPECT_EQ(store->decrypt(*sealed), "v");
    EXPECT_EQ(store->Source(), KeySource::File);
}

// The desktop keyring for real: run by secret_service_test.sh inside a private session bus with a
// gnome-keyring daemon ("present"), or with no bus at all ("absent"). Skipped otherwise.
class AccountSecureKeyring : public AccountSecurePlugin {
protected:
    static void SetUpTestSuite() {
        // Qt keeps references to argc and argv for the life of the application object, so these
        // are static and not locals of the call.
        static int argc = 1;
        static char name[] = "cadro_account_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) app = new QCoreApplication(argc, argv);
    }
    void SetUp() override {
        const char* mode = std::getenv("CADRO_TEST_SECRET_SERVICE");
        // Skipping in SetUp() keeps the test body from running, so an ordinary test run never
        // touches the user's own keyring.
        if (!mode) GTEST_SKIP() << "run by secret_service_test.sh";
        present = std::string(mode) == "present";
    }
    static inline QCoreApplication* app = nullptr;  // for the test run's life
    bool present = false;
};

TEST_F(AccountSecureKeyring, TheDesktopKeyringKeepsTheKeyOrTheFileTakesOver) {
    std::string why;
    // Uses the same two names as the stores below, so it removes exactly the entry they would
    // read, including one left by an earlier run.
    Keyring cleanup("cadro-test", "secure-store-key");
    if (present) {
        ASSERT_TRUE(cleanup.Remove(why)) << why;
    }

    std::optional<std::string> sealed;
    {
        auto store = Store(std::make_unique<Keyring>("cadro-test", "secure-store-key"));
        sealed = store->encrypt("tok-real");
        ASSERT_TRUE(sealed);
        EXPECT_EQ(store->Source(), present ? KeySource::Keyring : KeySource::File);
    }
    EXPECT_EQ(fs::exists(KeyPath()), !present) << "the key is in one place only";
    auto again = Store(std::make_unique<Keyring>("cadro-test", "secure-store-key"));
    // A separate store and keyring object, so the key has to come from where the first store left
    // it.
    EXPECT_EQ(again->decrypt(*sealed), "tok-real");

    if (present) {
        // The key lost (a new keyring): what was sealed reads as absent.
        ASSERT_TRUE(cleanup.Remove(why)) << why;
        auto fresh = Store(std::make_unique<Keyring>("cadro-test", "secure-store-key"));
        // With its entry gone, the keyring counts as working but empty. The store puts a new key
        // there, which can't open the old value, so the caller sees nothing stored and no error.
        EXPECT_EQ(fresh->decrypt(*sealed), std::nullopt);
        EXPECT_EQ(fresh->Source(), KeySource::Keyring);
    }
}

TEST_F(AccountSecureKeyring, AKeyringThatDoesNotAnswerInTimeIsUnavailableAndLeavesTheNextCallWorking) {
    std::string text;
    std::string why;
    if (present) {
        // A round trip to the daemon on the keyring thread never fits in no time at all.
        Keyring hasty("cadro-test", "secure-store-key", 0.0);
        EXPECT_EQ(hasty.Read(text, why), KeyKeeper::Found::Unavailable);
        EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
    }
    // Same entry with the default waiting time, after the call that gave up: a late answer to that
    // one must not block or spoil this one.
    Keyring patient("cadro-test", "secure-store-key");
    const auto found = patient.Read(text, why);
    // Yes and No both pass when the keyring is present, as it depends on earlier tests whether a
    // key is stored; only Unavailable matters here.
    EXPECT_EQ(found == KeyKeeper::Found::Unavailable, !present) << why;
}

}  // namespace
