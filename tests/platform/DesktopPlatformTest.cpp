/*
 * Checks what the desktop services do without a session bus, and which addresses and folders they
 * hand on to the desktop. The bus tests set environment variables for one scope, then read the
 * names of the process's own threads to see that no bus thread came up. The address tests register
 * a QObject as Qt's handler for a scheme, so an opened address lands in a vector instead of
 * starting a program. One QGuiApplication, made on first use, serves the whole process, and scheme
 * handlers are process-wide too, so a test that sets them removes them at its end.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QObject>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Services.h"
#include "platform/desktop/DesktopScreen.h"
#include "platform/desktop/DesktopUrlOpener.h"
#include "platform/desktop/SessionBus.h"
#include "platform/secure/DesktopSecureStore.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/SteppedHost.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::EnvScope;

// Repeated calls are harmless: an application that already exists is kept. The platform variable
// has to be set before the constructor, which loads the platform plugin; a value from outside wins
// over "offscreen".
void EnsureApplication() {
    if (QCoreApplication::instance()) return;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so all
    // three are static and not locals of this call.
    static int argc = 1;
    static char name[] = "cadro_platform_desktop_tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);  // lives as long as the process
}

// Qt names the thread it starts for its bus connections; GLib's is "gdbus"; the keyring's own
// thread waits on either.
bool BusThreadRuns() {
    // Linux lists one folder per thread here, and its "comm" file holds the thread's name. The
    // kernel keeps at most 15 characters of a name; "QDBusConnection" is exactly 15, so the
    // comparison with whole names holds.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "QDBusConnection" || name == "gdbus" || name == "cadro-keyring") return true;
    }
    return false;
}

// A listening unix socket at `path`, closed with the object.
class SocketFile {
public:
    // A failed socket or bind leaves `bound` false instead of throwing, so the owner has to check
    // it before relying on the file.
    explicit SocketFile(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed struct supplies the
        // terminator that copy() does not write.
        path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        // bind() is what creates the socket's entry in the file system, so `path` must not exist
        // yet while its folder must.
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~SocketFile() {
        // Closing the descriptor does not remove the socket's entry from its folder.
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;
    bool bound = false;

private:
    int fd;
};

TEST(PlatformDesktopBus, TheSessionBusIsThereOnlyWithAnAddressOrASocket) {
    platform::testing::TempFolder folder;
    const fs::path empty = folder.Path() / "empty";
    const fs::path plain = folder.Path() / "plain";
    const fs::path listening = folder.Path() / "listening";
    fs::create_directories(empty);
    fs::create_directories(plain);
    fs::create_directories(listening);
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(plain / "bus") << "not a socket";
    SocketFile socket(listening / "bus");
    ASSERT_TRUE(socket.bound);

    // A null address is kept apart from an empty one, and both must count as no address. `runtime`
    // cannot make that difference: its empty string is passed on as null below.
    struct Case {
        const char* name;
        const char* address;
        std::string runtime;
        bool bus;
    };
    const Case cases[] = {
        {"nothing", nullptr, "", false},
        {"an empty address", "", "", false},
        {"a runtime folder without a bus", nullptr, empty.string(), false},
        {"a file named bus", nullptr, plain.string(), false},
        {"the bus socket", nullptr, listening.string(), true},
        {"an address", "unix:path=/run/user/1000/bus", "", true},
    };
    // Both scopes end with each round, so no case sees the variables of the one before. The last
    // case has an address but no runtime folder: the address alone must be enough.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvScope address("DBUS_SESSION_BUS_ADDRESS", c.address);
        EnvScope runtime("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
        EXPECT_EQ(platform::desktop::HasSessionBus(), c.bus);
    }
}

// Without a session bus, keeping the screen awake says so and starts no bus thread: that thread
// and the main thread share GLib's wake-up descriptor without the thread sanitizer seeing it.
TEST(PlatformDesktopBus, KeepingTheScreenAwakeWithoutABusStartsNoBusThread) {
    EnsureApplication();
    // A thread left by an earlier test would fail the last check for a reason that is not this
    // test's, so the test is skipped then.
    if (BusThreadRuns()) GTEST_SKIP() << "a bus thread was started before this test";
    platform::testing::TempFolder folder;
    EnvScope address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // The folder exists but holds no "bus", so neither way of finding a session bus is left.
    EnvScope runtime("XDG_RUNTIME_DIR", folder.Path().c_str());
    platform::testing::CapturingLog log;
    // Declared after `log`, so it is destroyed first and the installed pointer never outlives the
    // log.
    platform::ScopedServices services({.log = &log});

    platform::desktop::DesktopScreen screen;
    screen.SetSleepTimeout(platform::Screen::NeverSleep);
    EXPECT_EQ(screen.SleepTimeout(), platform::Screen::NeverSleep);
    EXPECT_TRUE(log.HasInfo("no desktop session bus")) << ::testing::PrintToString(log.Infos());
    // A second, different value goes the same way before the threads are looked at, so the check
    // covers a change as well as the first call.
    screen.SetSleepTimeout(30);
    EXPECT_FALSE(BusThreadRuns());
}

// The secure store of a desktop without a bus keeps its key in the file at once.
TEST(PlatformDesktopBus, TheSecureStoreWithoutABusUsesItsKeyFileAndStartsNoBusThread) {
    EnsureApplication();
    if (BusThreadRuns()) GTEST_SKIP() << "a bus thread was started before this test";
    platform::testing::TempFolder folder;
    EnvScope address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    EnvScope runtime("XDG_RUNTIME_DIR", folder.Path().c_str());
    // Moves the key file into the temporary folder, where it is expected below as
    // cadro/secure-store.key, and away from the user's own configuration.
    EnvScope config("XDG_CONFIG_HOME", folder.Path().c_str());
    EnvScope choice("CADRO_KEYRING", nullptr);
    platform::testing::CapturingLog log;
    platform::ScopedServices services({.log = &log});

    const auto store = platform::secure::DesktopSecureStore::ForDesktop();
    const auto sealed = store->encrypt("token");
    // Has to be an ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(sealed);
    EXPECT_EQ(store->decrypt(*sealed), "token");
    EXPECT_EQ(store->Source(), platform::secure::DesktopSecureStore::KeySource::File);
    EXPECT_TRUE(fs::exists(folder.Path() / "cadro" / "secure-store.key"));
    EXPECT_FALSE(BusThreadRuns());
}

// Stands in for the browser: Qt hands a scheme's addresses to its handler instead.
class Browser final : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> opened;
public slots:
    // Qt calls this by its name, "Show", so it must stay a slot with one QUrl. The fully encoded
    // form keeps escapes such as %E4%BD%A0 as they are, which lets a test compare with the text it
    // passed in.
    void Show(const QUrl& url) { opened.push_back(url.toString(QUrl::FullyEncoded).toStdString()); }
};

TEST(PlatformDesktopUrls, OnlyWebAddressesReachTheBrowser) {
    EnsureApplication();
    Browser browser;
    const QStringList schemes = {"https", "http", "file", "javascript", "mailto", "cadro"};
    // The schemes that must be refused get the handler too: one let through by mistake shows up in
    // `opened` rather than starting a real program.
    for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &browser, "Show");
    platform::desktop::DesktopUrlOpener opener;

    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://signup.example/join?from=app&lang=zh", true},
        {"http://signup.example/", true},
        {"https://signup.example/%E4%BD%A0%E5%A5%BD", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:rider@example.com", false},
        {"cadro://login", false},
        {"https://", false},
        {"signup.example/join", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        browser.opened.clear();
        EXPECT_EQ(opener.Open(c.url), c.opens);
        // Compares the whole list, so an address opened twice or altered on the way fails as well
        // as one that should not have opened.
        EXPECT_EQ(browser.opened, c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    }
    for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
}

// A folder of the app's own goes to the file manager as a file address; anything else is refused.
TEST(PlatformDesktopUrls, OnlyAFolderReachesTheFileManager) {
    EnsureApplication();
    Browser manager;
    QDesktopServices::setUrlHandler("file", &manager, "Show");
    platform::desktop::DesktopUrlOpener opener;
    platform::testing::TempFolder folder;
    // The space and the '#' need escaping: an unescaped '#' would begin a fragment and cut the
    // path to "my rides". Decoding the address below must give the full path back.
    const std::filesystem::path rides = folder.Path() / "my rides#1";
    std::filesystem::create_directories(rides);
    std::ofstream(rides / "ride.fit") << "x";
    EXPECT_TRUE(opener.ShowFolder(rides));
    EXPECT_FALSE(opener.ShowFolder(rides / "ride.fit"));
    EXPECT_FALSE(opener.ShowFolder(folder.Path() / "gone"));
    // One entry for three calls: the file and the missing folder were refused before reaching the
    // handler. The ASSERT also guards the index below.
    ASSERT_EQ(manager.opened.size(), 1u);
    EXPECT_EQ(QUrl(QString::fromStdString(manager.opened[0])).toLocalFile().toStdString(), rides.string());
    QDesktopServices::unsetUrlHandler("file");
}

// The code reaches the browser as it reaches the other services; tests see what it opened.
TEST(PlatformDesktopUrls, TheSteppedHostRecordsOpenedAddresses) {
    platform::testing::SteppedHost stepped;
    EXPECT_TRUE(platform::Services::GetUrls().Open("https://signup.example/"));
    // Makes Open report failure, yet the address is still recorded, as the list of two shows.
    stepped.Urls().opens = false;
    EXPECT_FALSE(platform::Services::GetUrls().Open("https://down.example/"));
    EXPECT_EQ(stepped.Urls().opened, (std::vector<std::string>{"https://signup.example/", "https://down.example/"}));
}

}  // namespace

#include "DesktopPlatformTest.moc"
