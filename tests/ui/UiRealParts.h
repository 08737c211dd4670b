#pragma once

// The real parts the UI's integration tests run the app on: the reference server as its own
// process with the demo data, and the real app with its UI on a stepped host over the real web
// client, picture decoder, video player and the simulated sensors.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "app/SecureStore.h"
#include "platform/Host.h"
#include "platform/ble/SimulatedBle.h"
#include "platform/desktop/QtImageDecoder.h"
#include "platform/video/MpvVideoPlayer.h"
#include "platform/web/CurlWebClient.h"
#include "ride/RideMode.h"
#include "sensors/BleNative.h"
#include "server/ServerSpawn.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace cadro::testing {

// The main screen's tabs in their order: home, devices, plus, audio, me.
constexpr int AudioTabIndex = 3;

// The reference server with both its halves (HTTPS and the comm server) on free loopback ports,
// serving small demo trails and the demo account made for it.
class DemoServer {
public:
    DemoServer() {
        namespace spawn = cadro::server::testing;
        using namespace std::chrono_literals;
        const std::string data = folder.Path().string();
        auto maker = spawn::Spawn({"demo-data", data, "--short-seconds", "1", "--long-seconds", "2", "--small"});
        if (!maker) throw std::runtime_error("cadro-server did not start");
        spawn::ReadLogUntil(*maker, "demo: done", log, 60s);
        if (spawn::Wait(*maker) != 0) throw std::runtime_error("demo-data failed:\n" + log);
        auto started = spawn::Spawn({"--data", data, "--https-port", "0", "--comm-port", "0", "--udp-port", "0",
                                     "--bind", "127.0.0.1"});
        if (!started) throw std::runtime_error("cadro-server did not start");
        child = *started;
        // The line after the HTTPS port's, once the certificate is written; the comm server opened first.
        if (spawn::ReadLogUntil(child, "as CADRO_CA_FILE", log)) {
            port = spawn::PortAfter(log, "listening on https://localhost", '/');
            commPort = spawn::PortAfter(log, "listening on TCP 127.0.0.1", ',');
        }
        if (port <= 0 || commPort <= 0) {
            Stop();
            throw std::runtime_error("the server did not listen:\n" + log);
        }
    }
    ~DemoServer() { Stop(); }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    std::uint16_t Port() const { return static_cast<std::uint16_t>(port); }
    std::uint16_t CommPort() const { return static_cast<std::uint16_t>(commPort); }
    std::filesystem::path Certificate() const { return folder.Path() / "tls" / "cert.pem"; }
    // The demo account's login as the server wrote it: email, then password.
    std::pair<std::string, std::string> DemoLogin() const {
        std::ifstream in(folder.Path() / "demo-login.txt");
        std::pair<std::string, std::string> login;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("email: ")) login.first = line.substr(7);
            if (line.starts_with("password: ")) login.second = line.substr(10);
        }
        return login;
    }
    // Everything it logged so far (read without waiting).
    const std::string& Log() {
        char buffer[4096];
        for (pollfd p{child.err, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
            const ssize_t n = ::read(child.err, buffer, sizeof buffer);
            if (n <= 0) break;
            log.append(buffer, static_cast<std::size_t>(n));
        }
        return log;
    }

private:
    void Stop() {
        ::kill(child.pid, SIGTERM);
        cadro::server::testing::Wait(child);
    }

    platform::testing::TempFolder folder;
    cadro::server::testing::Child child;
    std::string log;
    int port = -1;
    int commPort = -1;
};

// The real app with its UI on a stepped host, as the UI tests build it, but with the real web
// client (to `webPort` on loopback, trusting the server's certificate), picture decoder and video
// player (decoding without drawing) and the simulated sensors. Fakes stay for the sound, the
// microphone, the voice plug-in and the secure store; talk goes to `commPort`, or to a refusing
// port.
class RealApp {
public:
    static constexpr double FrameSeconds = 0.01;
    static constexpr auto FramePause = std::chrono::milliseconds(10);

    struct Options {
        platform::ble::SimulatedBle::Options sensors;
        std::function<void()> pump;  // called first thing in every frame
        std::uint16_t commPort = 0;  // 0: a refusing port
        std::function<void()> prepare;  // called before the app starts, on the host's folders
    };

    RealApp(const std::filesystem::path& certificate, std::uint16_t webPort, Options options)
        : ble(options.sensors),
          web({.extraCaFile = certificate, .connectTo = "localhost:443:127.0.0.1:" + std::to_string(webPort)}),
          pumpToken(options.pump ? stepped.GetHost().Polling.Subscribe(std::move(options.pump)) : 0) {
        cadro::AppLog::pending().Clear();
        cadro::AudioChannels::Reset();
        platform::android::FSVoiceIO::Install(&plugin);
        cadro::SecureStore::Install(&secureStore);
        cadro::BleNative::Install(&ble);
        stepped.System().granted = {std::string(cadro::BleNative::FineLocation),
                                    std::string(cadro::BleNative::BluetoothScan),
                                    std::string(cadro::BleNative::BluetoothConnect)};
        const std::uint16_t talk = options.commPort != 0 ? options.commPort : refusing.Port();
        setenv(cadro::CadroVoice::PortVariable, std::to_string(talk).c_str(), 1);
        // A rider who rides alone, as an earlier run stored it.
        cadro::CadroPrefs::SetRideMode(static_cast<int>(cadro::RideMode::SingleRider));
        if (options.prepare) options.prepare();
        cadro::CadroApp::EnsureInstance();
        app = stepped.GetHost().FindComponent<cadro::CadroApp>();
        ui = app->Ui();
        if (ui) {
            ui->Root().Widget()->window()->resize(412, 860);
            ui->Root().Widget()->show();
        }
        stepped.Step(FrameSeconds);
    }
    ~RealApp() {
        if (platform::SceneObject* root = stepped.GetHost().Find(cadro::CadroApp::ObjectName)) {
            stepped.GetHost().Destroy(*root);
        }
        stepped.Step(FrameSeconds);
        cadro::testing::DeleteRemoved();
        if (pumpToken != 0) stepped.GetHost().Polling.Unsubscribe(pumpToken);
        unsetenv(cadro::CadroVoice::PortVariable);
        cadro::BleNative::Install(nullptr);
        cadro::SecureStore::Install(nullptr);
        platform::android::FSVoiceIO::Install(nullptr);
    }
    RealApp(const RealApp&) = delete;
    RealApp& operator=(const RealApp&) = delete;

    // Frames in about real time until `done` holds; false after `bound` of waiting.
    bool Until(const std::function<bool()>& done, std::chrono::nanoseconds bound = std::chrono::seconds(5)) {
        return stepped.StepUntil(done, FrameSeconds, bound, FramePause);
    }
    // Frames for about `seconds` of real time.
    void For(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const auto bound =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(2 * seconds));
        Until([&] { return std::chrono::steady_clock::now() >= until; }, bound);
    }
    // The app's last log lines, for failure messages.
    std::string Tail(std::size_t count = 25) {
        const std::vector<std::string> lines = stepped.Log().Infos();
        std::ostringstream out;
        for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
            out << "  " << lines[i] << "\n";
        }
        return out.str();
    }

    cadro::CadroApp& App() const { return *app; }
    // Null when the app could not build its UI.
    cadro::CadroUI* UiOrNull() const { return ui; }
    cadro::CadroUI& Ui() const { return *ui; }

    // Used by the app until it is gone, so made before the host.
    cadro::testing::FakeVoicePlugin plugin;
    platform::testing::FakeAudioEngine engine;
    platform::testing::FakeMicrophone microphone;
    account_test::FakeSecureStore secureStore;
    platform::ble::SimulatedBle ble;
    cadro::testing::RefusingPort refusing;
    platform::CurlWebClient web;
    platform::desktop::QtImageDecoder images;
    platform::MpvVideoPlayer video{{.draw = false, .audioOutput = "null"}};
    platform::testing::SteppedHost stepped;
    platform::ui::testing::FakeInput input;
    platform::ui::ScopedToolkit toolkit{{.window = nullptr, .input = &input}};

private:
    platform::ServiceSet With() {
        platform::ServiceSet set = platform::Services::Current();
        set.audio = &engine;
        set.microphone = &microphone;
        set.images = &images;
        return set;
    }

    platform::testing::PolledService polledWeb{stepped, &platform::ServiceSet::web, web};
    platform::testing::PolledService polledVideo{stepped, &platform::ServiceSet::video, video};
    platform::ScopedServices services{With()};
    platform::Event<>::Token pumpToken;
    cadro::CadroApp* app = nullptr;
    cadro::CadroUI* ui = nullptr;
};

}  // namespace cadro::testing
