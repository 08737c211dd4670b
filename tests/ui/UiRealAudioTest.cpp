// The audio tab in the real app against the reference server's process: the channel list comes
// from its HTTPS side, a channel's sound from its comm server through the engine path.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UiRealParts.h"
#include "UiTestSupport.h"
#include "comm/CadroComm.h"
#include "platform/ui/Foldout.h"
#include "ui/AudioTab.h"
#include "ui/MainScreen.h"
#include "ui/StartScreen.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::ui;
using cadro::testing::DemoServer;
using cadro::testing::AudioTabIndex;
using cadro::testing::RealApp;
using cadro::testing::Tap;


// What the fake engine's output carries for one buffer of 20 ms at 48 kHz stereo: each playing
// source with a buffer callback fills its own, as a mixer's would be; the loudest sample of all.
float OutputPeak(platform::testing::FakeAudioEngine& engine) {
    float peak = 0;
    std::vector<float> buffer;
    for (platform::testing::FakeAudioSource* source : engine.Sources()) {
        if (!source->playing || !source->callback) continue;
        buffer.assign(2 * 960, 0.0f);
        source->callback(buffer, 2);
        for (const float sample : buffer) peak = std::max(peak, std::abs(sample));
    }
    return peak;
}

class UiRealAudio : public ::testing::Test {
protected:
    UiRealAudio() {
        cadro::testing::EnsureApplication();
        server.emplace();
        RealApp::Options options;
        options.commPort = server->CommPort();
        // A list an earlier run kept from another server: the server's own must replace it.
        options.prepare = [] {
            fs::create_directories(cadro::AudioChannels::SavedPath().parent_path());
            std::ofstream(cadro::AudioChannels::SavedPath()) << R"({"channels":[{"name":"Old Radio","group":"1234"}]})";
        };
        rider.emplace(server->Certificate(), server->Port(), std::move(options));
    }

    std::string Why() { return "\napp log:\n" + rider->Tail() + "server log:\n" + server->Log(); }
    cadro::AudioTab& Tab() { return static_cast<cadro::AudioTab&>(rider->Ui().Main().Tab(AudioTabIndex)); }
    std::vector<Button> Rows() {
        cadro::testing::DeleteRemoved();
        std::vector<Button> rows;
        for (const Element& child : Tab().Find<Element>("channel-list").Children()) {
            if (child.HasClass("list-row")) rows.emplace_back(child.Widget());
        }
        return rows;
    }
    static std::string Name(const Button& row) {
        for (QLabel* label : row.Widget()->findChildren<QLabel*>()) {
            if (Label(label).HasClass("list-name")) return Label(label).Text();
        }
        return {};
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const Button& row : Rows()) names.push_back(Name(row));
        return names;
    }
    Button Row(const std::string& name) {
        for (const Button& row : Rows()) {
            if (Name(row) == name) return row;
        }
        throw std::runtime_error("no channel row " + name);
    }
    void TapShown(const Element& element) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        Tab().Find<ScrollView>("scroll").Widget()->ensureWidgetVisible(element.Widget());
        Tap(element);
        rider->stepped.Step(RealApp::FrameSeconds);
    }

    std::optional<DemoServer> server;
    std::optional<RealApp> rider;
};

// The server's channels replace the kept list; a tap joins one and its sound comes out of the
// engine's output until a second tap leaves, after which the output is silent.
TEST_F(UiRealAudio, TheServersChannelsAreListedAndAJoinedOnePlaysThroughTheEngineUntilLeft) {
    ASSERT_NE(rider->UiOrNull(), nullptr);
    ASSERT_TRUE(rider->web.SetupError().empty()) << rider->web.SetupError();
    Tap(rider->Ui().Start().Find<Button>("guest"));
    rider->stepped.Step(RealApp::FrameSeconds);
    Tap(rider->Ui().Main().Find<Button>("tab-audio"));
    rider->stepped.Step(RealApp::FrameSeconds);
    cadro::CadroComm& comm = *rider->App().Voice()->Comm();

    const std::vector<std::string> channels{"News", "Song", "Instrumental", "Nature"};
    {
        SCOPED_TRACE("step: the server's channels are listed");
        const auto listed = [&] { return Names() == channels; };
        ASSERT_TRUE(rider->Until(listed, 10s)) << Names().size() << " rows" << Why();
        ASSERT_TRUE(rider->Until([&] { return comm.IsConnected(); }, 10s)) << Why();
        EXPECT_EQ(OutputPeak(rider->engine), 0.0f) << "nothing plays before a channel is joined";
    }
    const FoldoutElement fold = Tab().Find<FoldoutElement>("channel-fold");
    {
        SCOPED_TRACE("step: a tap joins the channel and its sound reaches the engine's output");
        TapShown(Row("Song"));
        EXPECT_EQ(comm.Group(), "9998");
        EXPECT_TRUE(Row("Song").HasClass("list-row--on"));
        EXPECT_EQ(fold.Title(), "Channel \xC2\xB7 Song");
        float peak = 0;
        ASSERT_TRUE(rider->Until([&] {
            peak = std::max(peak, OutputPeak(rider->engine));
            return peak > 0.001f;
        }, 10s)) << "received " << rider->App().Voice()->RecvClips() << " clips" << Why();
        EXPECT_GT(rider->App().Voice()->RecvClips(), 0);
    }
    {
        SCOPED_TRACE("step: a second tap leaves and the output falls silent");
        TapShown(Row("Song"));
        EXPECT_FALSE(rider->App().Voice()->InGroup());
        EXPECT_FALSE(Row("Song").HasClass("list-row--on"));
        EXPECT_EQ(fold.Title(), "Channel \xC2\xB7 Off");
        float peak = 0;
        const int received = rider->App().Voice()->RecvClips();
        // Long enough for a few of the server's 40 ms frames to have come had it gone on sending.
        const auto later = std::chrono::steady_clock::now() + 300ms;
        rider->Until([&] {
            peak = std::max(peak, OutputPeak(rider->engine));
            return std::chrono::steady_clock::now() >= later;
        });
        EXPECT_EQ(peak, 0.0f);
        EXPECT_LE(rider->App().Voice()->RecvClips(), received + 2) << "the server stops sending once left";
    }
}

}  // namespace
