// The desktop app: one window (the phone's screen), a 60 Hz frame loop driving the host, and the
// app's root component. `cadro --headless --seconds N` runs the same app without a window;
// `--group GROUP [--mic]` talks in a group without a screen; `--ride TRAIL_ID` rides a trail
// (downloaded first when needed) without a screen; `--login FILE` logs in without a screen;
// `--screenshots DIR` saves every screen of the UI as a picture and quits.
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/CadroAccount.h"
#include "app/AppLog.h"
#include "app/CadroApp.h"
#include "app/LoginFile.h"
#include "app/MainWindow.h"
#include "app/RideAutomation.h"
#include "app/SecureStore.h"
#include "app/VoiceTalk.h"
#include "app/UiScreenshots.h"
#include "trails/TrailCatalog.h"
#include "platform/Host.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/SqliteSettingsStore.h"
#include "platform/android/DesktopSystem.h"
#include "platform/audio/SdlAudioEngine.h"
#include "platform/audio/SdlAudioSystem.h"
#include "platform/audio/SdlMicrophone.h"
#include "platform/desktop/DesktopScreen.h"
#include "platform/desktop/FrameDriver.h"
#include "platform/desktop/DesktopUrlOpener.h"
#include "platform/desktop/QtImageDecoder.h"
#include "platform/secure/DesktopSecureStore.h"
#include "platform/ble/SimulatedBle.h"
#include "platform/video/MpvVideoPlayer.h"
#include "platform/video/VideoLayer.h"
#include "platform/voice/DesktopVoiceIO.h"
#include "platform/ui/Input.h"
#include "platform/web/CurlWebClient.h"
#include "music/MusicPicker.h"
#include "platform/picker/DesktopMusicPicker.h"
#include "sensors/BleNative.h"
#include "voice/CadroVoice.h"
#ifdef CADRO_HAVE_BLUEZ
#include "platform/ble/BlueZBle.h"
#endif

namespace {

struct Options {
    bool headless = false;
    std::optional<double> seconds;  // run this long, then exit
    std::optional<std::string> ride;      // a trail to ride (with --seconds: that long)
    std::optional<std::string> group;     // a group to join and talk in
    bool mic = false;                     // with --group: switch the microphone on
    std::optional<std::string> screenshots;  // a folder for pictures of every screen
    std::optional<std::string> loginFile;    // the login to use (headless or with --screenshots)
};

void PrintUsage() {
    std::fputs(
        "usage: cadro [--headless [--login FILE] [--ride TRAIL_ID]] [--seconds N] [--group GROUP [--mic]]\n"
        "       cadro --screenshots DIR [--login FILE]\n"
        "  --headless   run without a window (Qt's offscreen platform)\n"
        "  --seconds N  quit after N seconds (with --ride: after N seconds of riding)\n"
        "  --ride TRAIL_ID  with --headless: ride that trail in single-rider mode and record the ride;\n"
        "               its video is downloaded first when it is not on the phone (an interrupted\n"
        "               download resumes); the sensors of CADRO_BLE (simulated unless set), the\n"
        "               simulated ones paired when nothing is\n"
        "  --group GROUP  connect and join GROUP (\"qc_NAME\" quick chat, a trail id or a channel's group)\n"
        "  --mic        with --group: switch the microphone on\n"
        "  --login FILE  log in with the \"email:\" and \"password:\" lines of FILE (with --headless:\n"
        "               unless logged in already; with --screenshots: on the start screen)\n"
        "  --screenshots DIR  save every screen, tab and dialog kind as PNG files in DIR, then quit\n"
        "environment: CADRO_DATA_DIR, CADRO_TEMP_DIR override the data and temporary folders;\n"
        "  CADRO_BLE=sim|bluez picks the sensors (simulated or real Bluetooth LE);\n"
        "  CADRO_COMM_PORT overrides the communication server's TCP port (2021)\n",
        stdout);
}

// Returns false (after printing why) when the command line is not understood.
bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            const double value = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(value >= 0)) {
                std::fprintf(stderr, "cadro: --seconds wants a number of seconds, not '%s'\n", argv[i]);
                return false;
            }
            options.seconds = value;
        } else if (arg == "--ride" && i + 1 < argc) {
            options.ride = argv[++i];
        } else if (arg == "--group" && i + 1 < argc) {
            options.group = argv[++i];
        } else if (arg == "--mic") {
            options.mic = true;
        } else if (arg == "--screenshots" && i + 1 < argc) {
            options.screenshots = argv[++i];
        } else if (arg == "--login" && i + 1 < argc) {
            options.loginFile = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            PrintUsage();
            std::exit(0);
        } else {
            std::fprintf(stderr, "cadro: unknown argument '%s'\n", arg.c_str());
            PrintUsage();
            return false;
        }
    }
    if (options.mic && !options.group) {
        std::fputs("cadro: --mic needs --group\n", stderr);
        return false;
    }
    if (options.ride && !options.headless) {
        std::fputs("cadro: --ride needs --headless (with a window, ride from the ride screen)\n", stderr);
        return false;
    }
    if (options.screenshots && options.headless) {
        std::fputs("cadro: --screenshots needs the window (not --headless)\n", stderr);
        return false;
    }
    if (options.loginFile && !options.screenshots && !options.headless) {
        std::fputs("cadro: --login needs --headless or --screenshots (with a window, log in on the start screen)\n",
                   stderr);
        return false;
    }
    return true;
}

// The Bluetooth plug-in: CADRO_BLE=sim gives the simulated trainer and heart-rate monitor
// (CADRO_SIM_PROFILE: constant:W, ramp:FROM:TO:S or file:PATH), bluez real Bluetooth; without
// CADRO_BLE, `fallback`.
std::unique_ptr<platform::android::CadroBle> MakeBle(platform::Log& log, const std::string& fallback) {
    const char* choice = std::getenv("CADRO_BLE");
    const std::string name = choice ? choice : fallback;
    if (name == "sim") {
        platform::ble::SimulatedBle::Options options;
        if (const char* text = std::getenv("CADRO_SIM_PROFILE")) {
            std::string why;
            if (auto profile = platform::ble::PowerProfile::Parse(text, why)) {
                options.profile = *profile;
            } else {
                log.Error("cadro: CADRO_SIM_PROFILE: " + why);
            }
        }
        return std::make_unique<platform::ble::SimulatedBle>(options);
    }
#ifdef CADRO_HAVE_BLUEZ
    if (name != "bluez") log.Error("cadro: CADRO_BLE is sim or bluez, not '" + name + "'; using bluez");
    return std::make_unique<platform::ble::BlueZBle>();
#else
    log.Error("cadro: built without BlueZ; using the simulated sensors");
    return std::make_unique<platform::ble::SimulatedBle>(platform::ble::SimulatedBle::Options{});
#endif
}

// `--login FILE` without a screen: the account logs the outcome; a login kept from an earlier run
// stays as it is.
void LogIn(cadro::CadroAccount& account, const std::string& file) {
    const auto login = cadro::LoginFile::Read(file);
    if (!login) {
        cadro::AppLog::Add("Login: no \"email:\" and \"password:\" lines in " + file);
    } else if (account.IsLoggedIn()) {
        cadro::AppLog::Add("Login: logged in already as " + account.UserName() + " on " + account.Server());
    } else {
        account.Login(login->email, login->password, [](const std::optional<std::string>& message) {
            if (message) cadro::AppLog::Add("Login: " + *message);
        });
    }
}

// Qt's own lines (a missing runtime folder, a Bluetooth stack it cannot find) are the library's
// detail, not the rider's: they go to the debug log, and only critical ones reach the terminal.
platform::Log* qtLog = nullptr;

void QtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string line = "Qt: " + message.toStdString();
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
        case QtWarningMsg:
            qtLog->Debug(line);
            break;
        case QtCriticalMsg:
            qtLog->Warning(line);
            break;
        case QtFatalMsg:
            qtLog->Error(line);
            break;
    }
}

// For the life of main: Qt's handler is a plain function, so the log it writes to is kept here.
class QtMessageRoute {
public:
    explicit QtMessageRoute(platform::Log& log) {
        qtLog = &log;
        qInstallMessageHandler(QtMessage);
    }
    ~QtMessageRoute() {
        qInstallMessageHandler(nullptr);
        qtLog = nullptr;
    }
    QtMessageRoute(const QtMessageRoute&) = delete;
    QtMessageRoute& operator=(const QtMessageRoute&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) return 2;
    if (options.headless && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    platform::StderrLog log;
    const QtMessageRoute qtMessages(log);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Cadro");
    QApplication::setApplicationVersion(CADRO_VERSION);
    // Qt sets the locale from the environment; number parsing in C libraries must stay "C".
    std::setlocale(LC_NUMERIC, "C");

    const platform::Paths paths = platform::Paths::FromEnvironment();
    std::string error;
    if (!paths.EnsureExist(error)) {
        log.Error("cadro: cannot create the app's folders: " + error);
        return 1;
    }
    auto settings = platform::SqliteSettingsStore::Open(paths.DataDir() / "settings.db", error);
    if (!settings) {
        log.Error("cadro: cannot open the settings: " + error);
        return 1;
    }
    platform::android::DesktopSystem system;
    platform::desktop::DesktopScreen screen;
    platform::desktop::QtImageDecoder images;
    platform::desktop::DesktopUrlOpener urls;
    platform::SteadyClock clock;
    // Engine audio and capture; without a sound device they run on SDL's dummy driver (logged).
    platform::SdlAudioEngine audio;
    platform::SdlMicrophone microphone;
    // The voice plug-in: capture with echo cancellation, playback through the engine's output.
    platform::voice::DesktopVoiceIO voiceIO(audio);
    platform::android::FSVoiceIO::Install(&voiceIO);
    // Web requests on one network thread; honours CADRO_CA_FILE and CADRO_CONNECT_TO.
    platform::CurlWebClient web;
    // The trail video: drawn into the window's bottom layer, decoded without drawing when headless;
    // its sound goes to the device directly. libmpv is loaded when the first video opens.
    const bool drawVideo = !options.headless;
    platform::MpvVideoPlayer::Options videoOptions;
    videoOptions.draw = drawVideo;
    // Where the engine found no sound output, the trail's sound has nowhere to go either: mpv's
    // own search would only fill the terminal with the sound libraries' errors.
    const char* soundDriver = std::getenv("SDL_AUDIODRIVER");
    const std::string_view chosen = soundDriver ? soundDriver : "";
    const auto env = [](const char* name) { return std::getenv(name); };
    if (chosen == "dummy" || chosen == "disk" ||
        (chosen.empty() && !platform::SdlAudioSystem::OutputMayExist("/", env))) {
        videoOptions.audioOutput = "null";
    }
    platform::MpvVideoPlayer video(videoOptions);
    auto host = std::make_unique<platform::Host>(clock);
    platform::ScopedServices services({.log = &log,
                                       .settings = settings.get(),
                                       .paths = &paths,
                                       .system = &system,
                                       .screen = &screen,
                                       .host = host.get(),
                                       .web = &web,
                                       .video = &video,
                                       .audio = &audio,
                                       .microphone = &microphone,
                                       .images = &images,
                                       .urls = &urls});
    host->Polling.Subscribe([&web] { web.Poll(); });
    host->Polling.Subscribe([&audio] { audio.Poll(); });
    host->Polling.Subscribe([&video] { video.Poll(); });

    std::unique_ptr<cadro::MainWindow> window;
    if (!options.headless) {
        window = std::make_unique<cadro::MainWindow>();
        if (drawVideo) window->SetVideoLayer(new platform::VideoLayer(video));
        QObject::connect(window.get(), &cadro::MainWindow::BackgroundChanged,
                         [&](bool background) { host->SetPaused(background); });
        screen.SetWindow(window.get());
    }
    // The UI goes into the window and reads the mouse over it and the back key (Escape).
    platform::ui::QtInput input;
    input.SetWindow(window.get());
    platform::ui::ScopedToolkit toolkit({.window = window.get(), .input = &input});
    cadro::CadroApp::SetHeadless(options.headless);

    // A scripted ride makes rides for tests and scripts: simulated sensors unless asked otherwise.
    const auto ble = MakeBle(log, options.ride ? "sim" : "bluez");
    cadro::BleNative::Install(ble.get());
    // The login token's sealing: its key in the desktop keyring, else in the config folder.
    const auto secureStore = platform::secure::DesktopSecureStore::ForDesktop();
    cadro::SecureStore::Install(secureStore.get());
    // The music picker: a file dialog over the window; the chosen MP3s are copied on its thread.
    platform::picker::DesktopMusicPicker musicPicker(window.get());
    cadro::MusicPicker::Install(&musicPicker);

    platform::desktop::FrameDriver driver(*host, screen);
    QTimer::singleShot(0, [&] {
        cadro::AppLog::Add(std::string("Cadro ") + CADRO_VERSION + " starting" +
                           (options.headless ? " headless" : "") + ", data folder " + paths.DataDir().string());
        cadro::CadroApp::EnsureInstance();
        auto* root = host->FindComponent<cadro::CadroApp>();
        if (window) {
            // Shown once the UI is in it: never mapped empty.
            if (root->Ui()) {
                screen.OnFirstDrawn([] {
                    const auto shown =
                        platform::desktop::FrameDriver::SinceProcessStart().value_or(std::chrono::milliseconds(-1));
                    cadro::AppLog::Add("Window drawn with the UI " + std::to_string(shown.count()) + " ms after launch");
                });
            }
            window->show();
        }
        if (options.loginFile && !options.screenshots) LogIn(*root->Account(), *options.loginFile);
        if (options.ride) {
            const bool simulated = dynamic_cast<platform::ble::SimulatedBle*>(ble.get()) != nullptr;
            host->CreateObject("RideAutomation")
                .AddComponent<cadro::RideAutomation>(*root->Trails(), *root->Player(), *root->Session(),
                                                     *root->Sensors(), simulated, *options.ride, options.seconds,
                                                     [](int status) { QApplication::exit(status); });
        }
        if (options.group) {
            host->CreateObject("VoiceTalk").AddComponent<cadro::VoiceTalk>(*root->Voice(), *options.group, options.mic);
        }
        if (options.screenshots) {
            if (!root->Ui()) {
                cadro::AppLog::Add("Screenshots: there is no UI to take");
                QApplication::exit(1);
            } else {
                std::optional<cadro::LoginFile> login;
                if (options.loginFile) {
                    login = cadro::LoginFile::Read(*options.loginFile);
                    if (!login) cadro::AppLog::Add("Screenshots: no login in " + *options.loginFile + "; a guest then");
                }
                host->CreateObject("UiScreenshots")
                    .AddComponent<cadro::UiScreenshots>(*root->Ui(), *window, *options.screenshots, login,
                                                         root->Trails(), root->Player());
            }
        }
        if (options.headless) {
            driver.OnFirstFrame([] {
                const auto ran =
                    platform::desktop::FrameDriver::SinceProcessStart().value_or(std::chrono::milliseconds(-1));
                cadro::AppLog::Add("First frame " + std::to_string(ran.count()) + " ms after launch");
            });
        }
        driver.Start();
    });
    if (options.seconds && !options.ride) {
        QTimer::singleShot(static_cast<int>(*options.seconds * 1000), &app, [&] {
            cadro::AppLog::Add("Stopping after " + std::to_string(host->FrameCount()) + " frames");
            QApplication::quit();
        });
    }

    const int status = QApplication::exec();
    driver.Stop();
    // The host first: its components (the UI's pages among them) let go of their widgets and
    // events while the window and every widget still exist.
    host.reset();
    window.reset();
    cadro::BleNative::Install(nullptr);
    cadro::SecureStore::Install(nullptr);
    cadro::MusicPicker::Install(nullptr);
    platform::android::FSVoiceIO::Install(nullptr);
    cadro::AppLog::Pump();
    return status;
}
