// The real app and its UI against the reference server, with the real network, picture decoder,
// video decoder and the simulated sensors: a rider's first ride from the home tab.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"
#include "server/ServerSpawn.h"
#include "trails/TrailCatalog.h"
#include "trails/TrailEntry.h"
#include "ui/Card.h"
#include "ui/HomeTab.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"
#include "ui/StartScreen.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::ui;
using cadro::HomeTab;
using cadro::testing::Tap;
using platform::ble::PowerProfile;
using platform::ble::SimRider;
using platform::ble::SimulatedBle;
using CacheState = cadro::TrailCatalog::VideoCacheState;
using PlayState = cadro::TrailPlayer::PlayState;

// The reference server's HTTPS side on a free loopback port, serving small demo trails made for it.
class DemoServer {
public:
    DemoServer() {
        namespace spawn = cadro::server::testing;
        const std::string data = folder.Path().string();
        auto maker = spawn::Spawn({"demo-data", data, "--short-seconds", "1", "--long-seconds", "2", "--small"});
        if (!maker) throw std::runtime_error("cadro-server did not start");
        spawn::ReadLogUntil(*maker, "demo: done", log, 60s);
        if (spawn::Wait(*maker) != 0) throw std::runtime_error("demo-data failed:\n" + log);
        auto started = spawn::Spawn({"https", "--data", data, "--port", "0", "--bind", "127.0.0.1"});
        if (!started) throw std::runtime_error("cadro-server https did not start");
        child = *started;
        // The line after the port's, once the certificate is written.
        if (spawn::ReadLogUntil(child, "as CADRO_CA_FILE", log)) {
            port = spawn::PortAfter(log, "listening on https://localhost", '/');
        }
        if (port <= 0) {
            Stop();
            throw std::runtime_error("the server did not listen:\n" + log);
        }
    }
    ~DemoServer() { Stop(); }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    std::uint16_t Port() const { return static_cast<std::uint16_t>(port); }
    std::filesystem::path Certificate() const { return folder.Path() / "tls" / "cert.pem"; }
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
};

// A loopback relay to a local port that passes what the server sends at a fixed rate, so that a
// download of a small demo video takes long enough to be watched. Moves bytes only when pumped,
// on the caller's thread.
class SlowLink {
public:
    SlowLink(std::uint16_t target, double bytesPerSecond) : target(target), rate(bytesPerSecond) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no loopback port for the relay");
        }
        port = ntohs(address.sin_port);
        last = std::chrono::steady_clock::now();
    }
    ~SlowLink() {
        for (Pipe& pipe : pipes) Close(pipe);
        ::close(listener);
    }
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    std::uint16_t Port() const { return port; }

    void Pump() {
        const auto now = std::chrono::steady_clock::now();
        // No burst after a long gap between pumps: at most a tenth of a second's worth.
        budget = std::min(budget + rate * std::chrono::duration<double>(now - last).count(), rate / 10);
        last = now;
        for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = Loopback(target);
            // Blocking, on loopback: done at once.
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
            pipes.push_back({client, server, {}, {}});
        }
        for (Pipe& pipe : pipes) {
            bool open = Move(pipe.client, pipe.toServer, pipe.server, SIZE_MAX);
            const auto allowed = static_cast<std::size_t>(budget);
            const std::size_t before = pipe.toClient.size();
            open = Move(pipe.server, pipe.toClient, pipe.client, allowed) && open;
            budget -= static_cast<double>(pipe.toClient.size() > before ? pipe.toClient.size() - before : 0);
            if (!open) Close(pipe);
        }
        std::erase_if(pipes, [](const Pipe& pipe) { return pipe.client < 0; });
    }

private:
    struct Pipe {
        int client = -1;
        int server = -1;
        std::string toServer;
        std::string toClient;  // read from the server, not yet written to the client
    };

    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    // Reads at most `limit` bytes from `from` (after what is pending went out), writes what it
    // can to `to`; false once either side closed or failed.
    static bool Move(int from, std::string& pending, int to, std::size_t limit) {
        if (pending.empty() && limit > 0) {
            char buffer[16384];
            const ssize_t n = ::read(from, buffer, std::min(limit, sizeof buffer));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
        }
        if (!pending.empty()) {
            const ssize_t n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }
    static void Close(Pipe& pipe) {
        if (pipe.client >= 0) ::close(pipe.client);
        if (pipe.server >= 0) ::close(pipe.server);
        pipe.client = pipe.server = -1;
    }

    const std::uint16_t target;
    const double rate;
    int listener = -1;
    std::uint16_t port = 0;
    std::vector<Pipe> pipes;
    double budget = 0;
    std::chrono::steady_clock::time_point last;
};

// The real app with its UI on a stepped host, as the UI tests build it, but with the real web
// client (through `link`, trusting the server's certificate), picture decoder and video player
// (decoding without drawing) and the simulated sensors. Fakes stay for the sound, the
// microphone, the voice plug-in and the secure store; talk goes to a refusing port.
class RealApp {
public:
    static constexpr double FrameSeconds = 0.01;
    static constexpr auto FramePause = 10ms;

    RealApp(const std::filesystem::path& certificate, std::uint16_t webPort, SlowLink& link,
            SimulatedBle::Options sensors)
        : ble(sensors),
          web({.extraCaFile = certificate, .connectTo = "localhost:443:127.0.0.1:" + std::to_string(webPort)}),
          pumpToken(stepped.GetHost().Polling.Subscribe([&link] { link.Pump(); })) {
        cadro::AppLog::pending().Clear();
        cadro::AudioChannels::Reset();
        platform::android::FSVoiceIO::Install(&plugin);
        cadro::SecureStore::Install(&secureStore);
        cadro::BleNative::Install(&ble);
        stepped.System().granted = {std::string(cadro::BleNative::FineLocation),
                                    std::string(cadro::BleNative::BluetoothScan),
                                    std::string(cadro::BleNative::BluetoothConnect)};
        setenv(cadro::CadroVoice::PortVariable, std::to_string(refusing.Port()).c_str(), 1);
        // A rider who rides alone, as an earlier run stored it.
        cadro::CadroPrefs::SetRideMode(static_cast<int>(cadro::RideMode::SingleRider));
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
        stepped.GetHost().Polling.Unsubscribe(pumpToken);
        unsetenv(cadro::CadroVoice::PortVariable);
        cadro::BleNative::Install(nullptr);
        cadro::SecureStore::Install(nullptr);
        platform::android::FSVoiceIO::Install(nullptr);
    }
    RealApp(const RealApp&) = delete;
    RealApp& operator=(const RealApp&) = delete;

    // Frames in about real time until `done` holds; false after `bound` of waiting.
    bool Until(const std::function<bool()>& done, std::chrono::nanoseconds bound = 5s) {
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
    HomeTab& Home() const { return static_cast<HomeTab&>(ui->Main().Tab(cadro::MainScreen::HomeTab)); }
    cadro::RideScreen& Ride() const { return ui->Ride(); }
    // Null when the app could not build its UI.
    cadro::CadroUI* UiOrNull() const { return ui; }
    cadro::CadroUI& Ui() const { return *ui; }

    // Used by the app until it is gone, so made before the host.
    cadro::testing::FakeVoicePlugin plugin;
    platform::testing::FakeAudioEngine engine;
    platform::testing::FakeMicrophone microphone;
    account_test::FakeSecureStore secureStore;
    SimulatedBle ble;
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

const HomeTab::Card* CardOf(const HomeTab& home, const std::string& id) {
    for (const auto& card : home.Cards()) {
        if (card.Trail->Id() == id) return &card;
    }
    return nullptr;
}

std::string Shown(const Label& label) { return label.IsHidden() ? "" : label.Text(); }

std::string Watts(int watts) { return std::to_string(watts) + " W"; }
std::string Speed(int watts) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1fx", static_cast<double>(cadro::TrainerInput::SpeedFor(watts)));
    return text;
}
std::string Heart(int watts) { return std::to_string(SimRider::HeartRateFor(watts)) + " bpm"; }

// The demo trails arrive with their covers; "Download" runs with its percent and ends
// "Downloaded"; a tap on the card rides the trail at the simulated trainer's pace, with its
// power, speed and heart rate on the HUD; no power holds the picture and asks to pedal; back
// ends the ride on the home tab as it was.
TEST(UiRealServer, ARiderDownloadsADemoTrailAndRidesItOnTheSimulatedTrainer) {
    cadro::testing::EnsureApplication();
    std::setlocale(LC_NUMERIC, "C");  // for the video player
    std::optional<DemoServer> server;
    try {
        server.emplace();
    } catch (const std::exception& failure) {
        FAIL() << "step: start the server: " << failure.what();
    }
    // About a second for the demo video, so that its progress can be watched.
    SlowLink link(server->Port(), 40000);
    // Two powers in turn, a second each; packets four times a second.
    constexpr int Low = 30;
    constexpr int High = 60;
    SimulatedBle::Options sensors;
    sensors.profile = PowerProfile::Series({Low, High});
    sensors.connectDelay = 0.2;
    sensors.dataPeriod = 0.25;
    sensors.advertPeriod = 0.25;
    RealApp rider(server->Certificate(), link.Port(), link, sensors);
    ASSERT_NE(rider.UiOrNull(), nullptr) << "the app made no UI";
    ASSERT_TRUE(rider.web.SetupError().empty()) << rider.web.SetupError();
    ASSERT_EQ(rider.video.StartError(), "");
    const auto why = [&] { return "\napp log:\n" + rider.Tail() + "server log:\n" + server->Log(); };
    const std::string ridden = "demo/long-climb";

    {
        SCOPED_TRACE("step: continue as a guest");
        Tap(rider.Ui().Start().Find<Button>("guest"));
        rider.stepped.Step(RealApp::FrameSeconds);
        ASSERT_EQ(rider.Ui().Current(), static_cast<cadro::UiPage*>(&rider.Ui().Main())) << why();
    }

    HomeTab& home = rider.Home();
    const std::vector<std::string> demo{"demo/forest-road", "demo/coast-highway", "demo/red-valley", "demo/long-climb"};
    {
        SCOPED_TRACE("step: the home tab shows the demo trails with their covers");
        const auto covered = [&] {
            if (home.Order() != demo) return false;
            return std::all_of(home.Cards().begin(), home.Cards().end(), [](const HomeTab::Card& card) {
                return card.Trail->Cover && !card.Cover.HasClass("trail-cover--empty") &&
                       card.Cover.Widget()->findChild<QWidget*>("cadro-cover", Qt::FindDirectChildrenOnly);
            });
        };
        ASSERT_TRUE(rider.Until(covered, 10s)) << "cards: " << home.Cards().size() << why();
        for (const auto& card : home.Cards()) {
            SCOPED_TRACE(card.Trail->Id());
            EXPECT_EQ(card.Cache.Text(), "Download");
            EXPECT_EQ(Shown(card.Status), "");
            // The server's picture, at its size.
            EXPECT_GT(card.Trail->Cover->Width(), 0);
            EXPECT_EQ(card.Trail->Cover->Width() * 9, card.Trail->Cover->Height() * 16);
        }
    }

    const HomeTab::Card* card = CardOf(home, ridden);
    ASSERT_NE(card, nullptr);
    const std::shared_ptr<cadro::TrailEntry> trail = card->Trail;
    cadro::TrailCatalog& catalog = *rider.App().Trails();
    {
        SCOPED_TRACE("step: \"Download\" shows the percent climbing, then \"Downloaded\"");
        Tap(card->Cache);
        std::vector<int> percents;
        std::vector<std::string> texts;
        const auto downloaded = [&] {
            card = CardOf(home, ridden);
            if (!card) return false;
            const std::string text = Shown(card->Status);
            if (texts.empty() || texts.back() != text) texts.push_back(text);
            if (text.starts_with("Downloading ") && text.ends_with("%")) {
                const int percent = std::stoi(text.substr(12));
                if (percents.empty() || percents.back() != percent) percents.push_back(percent);
            }
            return text == "Downloaded";
        };
        const auto seen = [&] {
            std::string all;
            for (const auto& text : texts) all += "\"" + text + "\" ";
            return all;
        };
        ASSERT_TRUE(rider.Until(downloaded, 10s)) << "shown: " << seen() << why();
        ASSERT_NE(card, nullptr);
        // The video arrives in a few TLS records: at least one step between the first and the end.
        ASSERT_GE(percents.size(), 2u) << seen();
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << seen();
        EXPECT_LT(percents.back(), 100) << seen();
        EXPECT_EQ(card->Cache.Text(), "Purge");
        EXPECT_TRUE(trail->IsCached());
        EXPECT_EQ(catalog.CacheState(*trail), CacheState::Cached);
        EXPECT_EQ(home.Order(), demo) << "a download keeps the cards where they are";
    }

    // Paired on an earlier day.
    cadro::BleSensors& sensorManager = *rider.App().Sensors();
    cadro::BleDevice trainer;
    trainer.Id = SimulatedBle::TrainerId;
    trainer.Name = SimulatedBle::TrainerName;
    trainer.IsTrainer = true;
    sensorManager.Pair(cadro::SensorKind::Trainer, trainer);
    cadro::BleDevice strap;
    strap.Id = SimulatedBle::HeartRateId;
    strap.Name = SimulatedBle::HeartRateName;
    strap.IsHeartRate = true;
    sensorManager.Pair(cadro::SensorKind::HeartRate, strap);

    cadro::RideScreen& ride = rider.Ride();
    cadro::TrailPlayer& player = *rider.App().Player();
    const auto hud = [&](const char* name) { return ride.Find<Label>(name).Text(); };
    const auto hudLine = [&] {
        return "power \"" + hud("hud-power") + "\", speed \"" + hud("hud-speed") + "\", heart \"" + hud("hud-heart") +
               "\", message \"" + Shown(ride.Find<Label>("message")) + "\", state " +
               std::to_string(static_cast<int>(player.State())) + ", time " + std::to_string(player.Time());
    };
    {
        SCOPED_TRACE("step: a tap on the card starts the ride");
        Tap(card->Button);
        rider.stepped.Step(RealApp::FrameSeconds);
        ASSERT_EQ(rider.Ui().Current(), static_cast<cadro::UiPage*>(&ride)) << why();
        EXPECT_TRUE(rider.App().Session()->IsRiding());
        EXPECT_EQ(ride.Trail(), trail);
        ASSERT_TRUE(rider.Until([&] { return player.State() == PlayState::Playing; })) << hudLine() << why();
    }
    {
        SCOPED_TRACE("step: the HUD follows the simulated profile and the video runs at its pace");
        for (const int watts : {Low, High}) {
            SCOPED_TRACE(watts);
            const auto follows = [&] { return hud("hud-power") == Watts(watts) && hud("hud-speed") == Speed(watts); };
            ASSERT_TRUE(rider.Until(follows)) << hudLine() << why();
            ASSERT_TRUE(rider.Until([&] { return hud("hud-heart") == Heart(watts); })) << hudLine() << why();
        }
        // The decoder got the pace, not only the HUD.
        EXPECT_NEAR(rider.video.PlaybackSpeed(), cadro::TrainerInput::SpeedFor(High), 0.01) << hudLine();
        EXPECT_FALSE(player.IsHeld());
        const double before = player.Time();
        ASSERT_TRUE(rider.Until([&] { return player.Time() > before + 0.05; })) << hudLine() << why();
        EXPECT_EQ(Shown(ride.Find<Label>("message")), "") << hudLine();
        EXPECT_EQ(player.State(), PlayState::Playing) << hudLine();
    }
    {
        SCOPED_TRACE("step: with the power stopped the video holds and asks to pedal");
        rider.ble.SetProfile(PowerProfile::Constant(0));
        ASSERT_TRUE(rider.Until([&] { return player.IsHeld() && hud("hud-power") == Watts(0); })) << hudLine() << why();
        ASSERT_TRUE(rider.Until([&] { return Shown(ride.Find<Label>("message")) == "Start pedaling"; }))
            << hudLine() << why();
        EXPECT_EQ(hud("hud-speed"), Speed(0));
        // mpv reports its last position shortly after the hold.
        rider.For(0.3);
        const double held = player.Time();
        rider.For(0.5);
        EXPECT_DOUBLE_EQ(player.Time(), held) << hudLine();
        EXPECT_EQ(player.State(), PlayState::Playing) << "held, not paused: " << hudLine();
        EXPECT_EQ(Shown(ride.Find<Label>("message")), "Start pedaling");
    }
    {
        SCOPED_TRACE("step: back ends the ride and the cards keep their order");
        // The deck may have hidden while the video played: a touch on the video brings it back.
        if (ride.Find<Element>("deck").IsHidden()) Tap(ride.Find<Element>("video"));
        ASSERT_FALSE(ride.Find<Element>("deck").IsHidden());
        Tap(ride.Find<Button>("deck-back"));
        rider.stepped.Step(RealApp::FrameSeconds);
        ASSERT_EQ(rider.Ui().Current(), static_cast<cadro::UiPage*>(&rider.Ui().Main())) << why();
        EXPECT_FALSE(rider.App().Session()->IsRiding());
        EXPECT_EQ(player.State(), PlayState::Idle);
        EXPECT_FALSE(rider.Ui().Dialog()) << "too short a ride to keep";
        rider.For(0.2);
        EXPECT_EQ(home.Order(), demo);
        card = CardOf(home, ridden);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(Shown(card->Status), "Downloaded");
    }
}

}  // namespace
