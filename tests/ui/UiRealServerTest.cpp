// The real app and its UI against the reference server, with the real network, picture decoder,
// video decoder and the simulated sensors: a rider's first ride from the home tab.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include "UiRealParts.h"
#include "UiTestSupport.h"
#include "platform/ble/SimulatedBle.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleSensors.h"
#include "trails/TrailCatalog.h"
#include "trails/TrailEntry.h"
#include "ui/Card.h"
#include "ui/HomeTab.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"
#include "ui/StartScreen.h"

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

using cadro::testing::DemoServer;
using cadro::testing::RealApp;

HomeTab& HomeOf(RealApp& rider) {
    return static_cast<HomeTab&>(rider.Ui().Main().Tab(cadro::MainScreen::HomeTab));
}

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
    RealApp::Options options;
    options.sensors = sensors;
    options.pump = [&link] { link.Pump(); };
    RealApp rider(server->Certificate(), link.Port(), std::move(options));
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

    HomeTab& home = HomeOf(rider);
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

    cadro::RideScreen& ride = rider.Ui().Ride();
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
