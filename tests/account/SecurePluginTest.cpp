/*
 * Checks that login secrets are sealed under a key that lives either in a desktop keyring or in a
 * private file, and that the key survives from one run of the app to the next. The first tests
 * call Seal, Unseal and SecretKey directly; the rest go through DesktopSecureStore, with a real
 * key file in a temporary folder and a scripted keyring or none. A new run is imitated by building
 * another store over the same file path and the same KeyringScript, which are the only state two
 * stores share. The last tests use the real desktop keyring and are skipped unless an environment
 * variable selects them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include "account/ScriptedKeyring.h"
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
using account_test::KeyringScript;
using account_test::ScriptedKeyring;
using Found = KeyKeeper::Found;

// Uses lstat so that a symlink would be reported as itself and not as its target. If the path is
// missing, the expectation fails without stopping the test and the zeroed struct gives mode 0,
// which matches none of the modes compared here.
unsigned Mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Sets (or, with nullopt, removes) environment variables until the end of the scope.
class ScopedEnvironment {
public:
    // Changes the environment of the whole process. List each name once: values are restored in
    // the order they were saved, so a name given twice would end up with its first override and
    // not with its original value.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // The old value is copied before Set runs, because a later setenv or unsetenv may
            // invalidate the pointer that getenv returned. A null pointer becomes nullopt, which
            // keeps "was not set" apart from "was set to an empty string".
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            Set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved) Set(name, value);
    }

private:
    static void Set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// An empty part matches any line, so a check that something is absent from the log means something
// only when the text searched for is not empty.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(AccountSecureSeal, SealsEachValueUnderAFreshNonceAndUnsealsIt) {
    const SecretKey key = SecretKey::Random();
    // The explicit length in the last value keeps its zero byte; without it the string would end
    // there and be empty. The cases cover empty, ordinary, long and non-text input.
    for (std::string plain : {std::string(), std::string("tok-1234"), std::string(5000, 'x'), std::string("\0\xff", 2)}) {
        const std::string a = Seal(key, plain);
        const std::string b = Seal(key, plain);
        EXPECT_NE(a, b) << "a random nonce per value";
        // Short values are left out because an empty string is found in any text, and one or two
        // bytes could turn up in the sealed text by chance.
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
        // Picks a letter that differs from the one in place, so that each pass really changes the
        // text: 'A' becomes 'B', and anything else becomes 'A'.
        tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
        EXPECT_EQ(Unseal(key, tampered), std::nullopt) << "changed at " << i;
    }
    // Runs through each proper prefix, from the empty text up to the full text less its last
    // character.
    for (std::size_t n = 0; n < sealed.size(); ++n) EXPECT_EQ(Unseal(key, sealed.substr(0, n)), std::nullopt) << n;
    EXPECT_EQ(Unseal(key, sealed + "A"), std::nullopt);
    EXPECT_EQ(Unseal(key, sealed + "\n"), std::nullopt);
    EXPECT_EQ(Unseal(SecretKey::Random(), sealed), std::nullopt) << "another key";
    EXPECT_EQ(Unseal(key, "the login token"), std::nullopt) << "a plain value";
}

TEST(AccountSecureSeal, AKeyTextIsExactlyOneKey) {
    const SecretKey key = SecretKey::Random();
    // One trailing newline is accepted in a key's text, whereas a sealed value with a newline
    // added is refused in the test above.
    const auto back = SecretKey::FromText(key.Text() + "\n");
    ASSERT_TRUE(back);
    // The keys are compared by use: the original seals and the parsed one must open the result.
    EXPECT_EQ(Unseal(*back, Seal(key, "v")), "v");
    EXPECT_FALSE(SecretKey::FromText(""));
    EXPECT_FALSE(SecretKey::FromText(key.Text().substr(1)));
    EXPECT_FALSE(SecretKey::FromText(key.Text() + "AAAA"));
    EXPECT_FALSE(SecretKey::FromText("not base64 at all!"));
}

// Fixture for the store tests. The key path lies inside a temporary folder, so the key of the user
// running the tests is not touched, and the "cadro" folder does not exist until a store or the
// test makes it. The tests read what the stores log through stepped.
class AccountSecurePlugin : public ::testing::Test {
protected:
    fs::path KeyPath() const { return config.Path() / "cadro" / "secure-store.key"; }
    // Each call builds a separate store with no key loaded yet, so a second call acts as the next
    // run of the app. A null keyring leaves the key file as the only keeper.
    std::unique_ptr<DesktopSecureStore> Store(std::unique_ptr<KeyKeeper> keyring = nullptr) {
        return std::make_unique<DesktopSecureStore>(std::move(keyring), std::make_unique<KeyFile>(KeyPath()));
    }
    // The store's keyring holds a reference to the script, so the script must outlive the store. A
    // key written by one store stays in the script for the next one, and the test can change the
    // answer while a store is in use.
    std::unique_ptr<DesktopSecureStore> Store(KeyringScript& keyring) {
        return Store(std::make_unique<ScriptedKeyring>(keyring));
    }
    // Lines are grouped by level, not by time, so use this to look for or count messages and not
    // to check their order.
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
        auto store = Store();
        EXPECT_EQ(store->Source(), KeySource::Unknown) << "no key is made before it is needed";
        EXPECT_FALSE(fs::exists(KeyPath()));
        // A refusal turns into an empty string here and is caught by the assertion after the
        // scope. The scope ends first so that this store is gone, and the next one can get the key
        // only from the file.
        sealed = store->encrypt("tok-abc").value_or("");
        EXPECT_EQ(store->Source(), KeySource::File);
    }
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("tok-abc"), std::string::npos);
    EXPECT_EQ(Mode(KeyPath()), 0600u);
    EXPECT_EQ(Mode(KeyPath().parent_path()), 0700u);
    const std::string keyText = platform::testing::ReadFile(KeyPath());
    EXPECT_TRUE(SecretKey::FromText(keyText));

    auto again = Store();
    EXPECT_EQ(again->decrypt(sealed), "tok-abc") << "the next run reads the same key";
    EXPECT_EQ(again->decrypt(sealed + "x"), std::nullopt);

    const auto lines = AllLog();
    EXPECT_TRUE(AnyLineHas(lines, "the key is in the file " + KeyPath().string())) << ::testing::PrintToString(lines);
    EXPECT_FALSE(AnyLineHas(lines, keyText.substr(0, 20))) << "the key is never logged";
    int told = 0;
    // Each matching line adds 1. Two stores were used, and the second was called twice, so a
    // message per call would give 3 and not 2.
    for (const auto& line : lines) told += line.find("Secure store:") != std::string::npos;
    EXPECT_EQ(told, 2) << "once per store, not per call";
}

TEST_F(AccountSecurePlugin, AKeyFileOthersCouldReadIsTightened) {
    auto first = Store();
    const auto sealed = first->encrypt("v");
    ::chmod(KeyPath().c_str(), 0644);
    // This store is the first to meet the file with mode 0644, which lets the group and others
    // read it. It must still use the key, put the mode back to 0600 and leave a warning.
    auto second = Store();
    EXPECT_EQ(second->decrypt(*sealed), "v");
    EXPECT_EQ(Mode(KeyPath()), 0600u);
    EXPECT_TRUE(AnyLineHas(stepped.Log().Warnings(), "was readable by others"));
}

TEST_F(AccountSecurePlugin, AKeyFileThatIsNotOneIsNeverReplaced) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& key, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"a symlink", [](const fs::path& key, const fs::path& elsewhere) {
             // The link leads to a valid key, so the refusal must come from the file being a link
             // and not from what it holds.
             platform::testing::WriteFile(elsewhere, SecretKey::Random().Text());
             fs::create_symlink(elsewhere, key);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config.Path() / "cadro");
        ASSERT_EQ(::mkdir(KeyPath().parent_path().c_str(), 0700), 0);
        c.make(KeyPath(), config.Path() / "elsewhere.key");
        // Read through the link. The same comparison at the end therefore notices both a new key
        // put in place of the link and one written through it to the target.
        const auto before = platform::testing::ReadFile(KeyPath());
        auto store = Store();
        EXPECT_EQ(store->encrypt("v"), std::nullopt) << "nothing sealed under a key that could be lost";
        EXPECT_EQ(store->Source(), KeySource::None);
        EXPECT_EQ(platform::testing::ReadFile(KeyPath()), before);
    }
}

TEST_F(AccountSecurePlugin, WithNoHomeTheKeyIsKeptInTheTemporaryFolderOnlyInAFolderOfTheUsersOwn) {
    // Must be in place before DefaultPath is called and stay until the last store is done. With
    // both home variables unset, the path is built from TMPDIR, which points into the test's own
    // folder.
    const ScopedEnvironment environment{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
                                        {"TMPDIR", config.Path().string()}};
    const fs::path folder = config.Path() / "cadro";
    // Fatal on purpose: the stores below write to DefaultPath, so the test must stop here if that
    // path lies outside the temporary folder.
    ASSERT_EQ(KeyFile::DefaultPath(), folder / "secure-store.key");
    struct Case {
        const char* what;
        unsigned mode;  // of a folder made before the app; 0 for none
        bool anotherUser;
        // The end of the expected error line, after the folder's path; empty when the folder must
        // be accepted.
        std::string refused;
    };
    const Case cases[] = {
        {"none yet: made private", 0, false, ""},
        {"private already", 0700, false, ""},
        {"open to others", 0777, false, " is open to others (mode 0777); the key is not kept there"},
        {"readable by others", 0755, false, " is open to others (mode 0755); the key is not kept there"},
        {"another user's", 0700, true, " belongs to another user; the key is not kept there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        if (c.mode != 0) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            // mkdir's mode is cut by the umask, while chmod's is not. With a umask of 022, mkdir
            // with 0777 would make a 0755 folder, and the "open to others" case would test the
            // wrong mode.
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        }
        // The user check comes first, so chown is tried only as root. Root could write into the
        // folder whoever owns it, and its mode is 0700, so only a check of the owner can refuse
        // this case.
        if (c.anotherUser && (::geteuid() != 0 || ::chown(folder.c_str(), 65534, 65534) != 0)) {
            std::cout << "[ SKIPPED  ] " << c.what << ": needs root to make another user's folder\n";
            continue;
        }
        DesktopSecureStore store(nullptr, std::make_unique<KeyFile>(KeyFile::DefaultPath()));
        const auto sealed = store.encrypt("v");
        if (c.refused.empty()) {
            EXPECT_TRUE(sealed);
            EXPECT_EQ(Mode(folder), 0700u);
        } else {
            EXPECT_EQ(sealed, std::nullopt);
            EXPECT_FALSE(fs::exists(folder / "secure-store.key"));
            // The log gathers errors over all the cases, so each refusal needs a text of its own;
            // the mode in it tells the 0777 case from the 0755 one.
            EXPECT_TRUE(AnyLineHas(stepped.Log().Errors(), "Secure store: " + folder.string() + c.refused))
                << ::testing::PrintToString(stepped.Log().Errors());
        }
    }
}

TEST_F(AccountSecurePlugin, AKeyFileThatHoldsNoKeyIsSetAsideAndTheKeyringOrANewFileKeyTakesOver) {
    struct Case {
        const char* what;
        bool keyring;
        KeySource source;
    };
    const Case cases[] = {{"an empty keyring", true, KeySource::Keyring}, {"no keyring", false, KeySource::File}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config.Path() / "cadro");
        ASSERT_EQ(::mkdir(KeyPath().parent_path().c_str(), 0700), 0);
        platform::testing::WriteFile(KeyPath(), "garbage");
        // Made anew for each case, so it starts with the answer No and no stored key. Writing a
        // key to it turns the answer to Yes.
        KeyringScript keyring;
        auto store = c.keyring ? Store(keyring) : Store();
        const auto sealed = store->encrypt("v");
        ASSERT_TRUE(sealed) << "a secret is kept after all";
        EXPECT_EQ(store->Source(), c.source);
        EXPECT_EQ(store->decrypt(*sealed), "v");
        const fs::path aside = KeyPath().string() + ".unreadable";
        EXPECT_EQ(platform::testing::ReadFile(aside), "garbage") << "kept, out of the way";
        // With a keyring, the bad file has been moved away and nothing takes its place. Without
        // one, a new key file stands at the same path.
        EXPECT_EQ(fs::exists(KeyPath()), !c.keyring);
        EXPECT_TRUE(AnyLineHas(stepped.Log().Warnings(), KeyPath().string() + " does not hold a key; set aside as " +
                                                             aside.string()));
        // In the first case this store finds the key in the keyring. In the second the script is
        // still empty and answers No, so the key must come from the file.
        EXPECT_EQ(Store(keyring)->decrypt(*sealed), "v") << "the next run";
    }
}

TEST_F(AccountSecurePlugin, AKeyringThatDoesNotAnswerMakesNoSecondKeyAndIsAskedAgain) {
    KeyringScript keyring;
    // The script starts out empty, so this store makes a key and writes it to the keyring. The
    // store is then dropped, leaving a value that only the keyring's key opens.
    const auto before = Store(keyring)->encrypt("old");
    ASSERT_TRUE(before);
    ASSERT_FALSE(keyring.stored.empty());

    keyring.answer = Found::Unavailable;  // locked, its prompt not yet answered
    auto store = Store(keyring);
    EXPECT_EQ(store->decrypt(*before), std::nullopt);
    EXPECT_TRUE(store->lastFailure().keyUnreachable) << store->lastFailure().why;
    EXPECT_EQ(store->encrypt("v"), std::nullopt) << "nothing sealed under a key of its own";
    EXPECT_TRUE(store->lastFailure().keyUnreachable);
    EXPECT_EQ(store->Source(), KeySource::None);
    EXPECT_FALSE(fs::exists(KeyPath())) << "no second key";
    EXPECT_TRUE(AnyLineHas(stepped.Log().Warnings(), "the keyring did not answer; no key until the keyring answers"));

    keyring.answer = Found::Yes;  // the prompt answered
    // Uses the same store that was just refused, which shows that a failed fetch is not
    // remembered. Opening the old value afterwards proves that it got the original key and did not
    // make another.
    const auto sealed = store->encrypt("v");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(store->Source(), KeySource::Keyring);
    EXPECT_EQ(store->decrypt(*before), "old");
    EXPECT_EQ(Store(keyring)->decrypt(*sealed), "v") << "the next run";
    EXPECT_FALSE(fs::exists(KeyPath()));
}

TEST_F(AccountSecurePlugin, AValueOpensWithWhicheverKeySealedIt) {
    // Both keys kept, as a run with no keyring (or an older split) leaves them.
    const auto underFile = Store()->encrypt("file");
    KeyringScript keyring;
    keyring.stored = SecretKey::Random().Text();
    keyring.answer = Found::Yes;
    // Sealed directly with the scripted key, so that no store runs between setting up the two keys
    // and the outage.
    const auto underKeyring = Seal(*SecretKey::FromText(keyring.stored), "keyring");

    keyring.answer = Found::Unavailable;
    auto outage = Store(keyring);
    EXPECT_EQ(outage->decrypt(*underFile), "file");
    // Unlike the test above, a file key exists before the outage, so sealing can go on with it and
    // no second key has to be made.
    const auto duringOutage = outage->encrypt("outage");
    ASSERT_TRUE(duringOutage);
    EXPECT_EQ(outage->Source(), KeySource::File) << "the file's key, which is there already";

    keyring.answer = Found::Yes;
    auto back = Store(keyring);
    EXPECT_EQ(back->decrypt(underKeyring), "keyring");
    EXPECT_EQ(back->decrypt(*underFile), "file");
    EXPECT_EQ(back->decrypt(*duringOutage), "outage");
    EXPECT_EQ(back->Source(), KeySource::Keyring);
    // Neither keeper has this key. Since both could be asked, the failure must count as final and
    // not as one that a later try might mend.
    EXPECT_EQ(back->decrypt(Seal(SecretKey::Random(), "x")), std::nullopt);
    EXPECT_FALSE(back->lastFailure().keyUnreachable) << "every keeper answered: no key will open it";
}

TEST_F(AccountSecurePlugin, WithoutAKeyringServiceTheFileTakesOver) {
    KeyringScript keyring;
    // Missing means there is no keyring service at all, so a new file key may be made. Unavailable
    // means that a key may exist out of reach, and then none is made.
    keyring.answer = Found::Missing;
    auto store = Store(keyring);
    ASSERT_TRUE(store->encrypt("v"));
    EXPECT_EQ(store->Source(), KeySource::File);
    EXPECT_TRUE(fs::exists(KeyPath()));
    EXPECT_TRUE(AnyLineHas(stepped.Log().Infos(), "no Secret Service; the key is in the file"));
}

TEST_F(AccountSecurePlugin, AnAnsweringKeyringKeepsTheKeyAndNoFileIsMade) {
    KeyringScript seen;
    auto store = Store(seen);
    const auto sealed = store->encrypt("v");
    EXPECT_EQ(store->Source(), KeySource::Keyring);
    EXPECT_FALSE(fs::exists(KeyPath()));
    ASSERT_TRUE(SecretKey::FromText(seen.stored));
    // Opens the value with the text taken from the script and without the store, which proves that
    // the key in the keyring is the one that sealed it.
    EXPECT_EQ(Unseal(*SecretKey::FromText(seen.stored), *sealed), "v");
    store->decrypt(*sealed);
    // The single read is the one that found no key. The store then wrote a new key and went on
    // using it, so the later decrypt did not ask again.
    EXPECT_EQ(seen.reads, 1) << "the key is fetched once";
}

TEST_F(AccountSecurePlugin, AFileKeyFromAnEarlierRunWinsOverAnEmptyKeyring) {
    const auto sealed = Store()->encrypt("v");
    // This keyring answers, but holds no key. With no key file that would make it the keeper of a
    // new key; here the file's key is used and the source stays File.
    KeyringScript keyring;
    auto store = Store(keyring);
    EXPECT_EQ(store->decrypt(*sealed), "v");
    EXPECT_EQ(store->Source(), KeySource::File);
}

// The desktop keyring for real: run by secret_service_test.sh inside a private session bus with a
// gnome-keyring daemon ("present"), or with no bus at all ("absent"). Skipped otherwise.
class AccountSecureKeyring : public AccountSecurePlugin {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps referring to argc and argv for as long as it lives, so they are
        // static. Only one instance may exist in a process, hence the check before making it.
        static int argc = 1;
        static char name[] = "cadro_account_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) app = new QCoreApplication(argc, argv);
    }
    // A skip here keeps the test body from running. Any value other than "present" counts as no
    // keyring.
    void SetUp() override {
        const char* mode = std::getenv("CADRO_TEST_SECRET_SERVICE");
        if (!mode) GTEST_SKIP() << "run by secret_service_test.sh";
        present = std::string(mode) == "present";
    }
    static inline QCoreApplication* app = nullptr;  // for the test run's life
    bool present = false;
};

TEST_F(AccountSecureKeyring, TheDesktopKeyringKeepsTheKeyOrTheFileTakesOver) {
    std::string why;
    Keyring cleanup("cadro-test", "secure-store-key");
    // A key left by an earlier run would be reused, so it is removed first and the store has to
    // make one. All the Keyring objects here need the same two names to reach the same entry.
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
    EXPECT_EQ(again->decrypt(*sealed), "tok-real");

    if (present) {
        // The key lost (a new keyring): what was sealed reads as absent.
        ASSERT_TRUE(cleanup.Remove(why)) << why;
        // The keyring answers but no longer has the old key, so the value is refused while the
        // source is still the keyring.
        auto fresh = Store(std::make_unique<Keyring>("cadro-test", "secure-store-key"));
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
    // Asks again with the default time limit, right after the call that was given up, to show that
    // the abandoned request does not block the next one.
    Keyring patient("cadro-test", "secure-store-key");
    const auto found = patient.Read(text, why);
    if (present) {
        // Both answers are fine, since whether a key is stored depends on what ran before; what
        // counts is that the keyring answered.
        EXPECT_TRUE(found == Found::Yes || found == Found::No) << why;
    } else {
        EXPECT_EQ(found, Found::Missing) << "no session bus: no keyring, not a slow one. " << why;
    }
}

}  // namespace
