/*
 * Builds the app's root object on a stepped host and checks its lifetime, component order, screen
 * settings and per-frame log output. EnsureInstance creates the root and its components on the
 * first call and leaves them alone on later ones. Each Step of the host then runs a frame, in
 * which the queued log lines are written out. The log queue outlives a single test, so it is
 * cleared before each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "app/AppLog.h"
#include "app/CadroApp.h"
#include "account/CadroAccount.h"
#include "music/MyMusic.h"
#include "ride/RideAudio.h"
#include "ride/RideRecorder.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleSensors.h"
#include "trails/TrailCatalog.h"
#include "voice/CadroVoice.h"
#include "platform/Host.h"
#include "platform/testing/FakeAudioEngine.h"
#include "platform/testing/SteppedHost.h"

namespace {

using cadro::AppLog;
using cadro::CadroApp;

class AppRoot : public ::testing::Test {
protected:
    void SetUp() override { AppLog::pending().Clear(); }
    platform::testing::FakeAudioEngine engine;  // outlives the root's audio components
    platform::testing::SteppedHost stepped;
    // Declared after the engine and the host it is built from, so it is also destroyed before
    // them.
    platform::testing::PolledService installedAudio{stepped, &platform::ServiceSet::audio, engine};
    platform::Host& host = stepped.GetHost();
};

TEST_F(AppRoot, EnsureInstanceMakesOneRootThatSurvivesSceneChanges) {
    CadroApp::EnsureInstance();
    auto* root = host.Find("CadroApp");
    ASSERT_NE(root, nullptr);
    auto* app = root->GetComponent<CadroApp>();
    ASSERT_NE(app, nullptr);

    CadroApp::EnsureInstance();
    // The root must outlive a scene load, and the step lets a frame pass before it is looked up
    // again.
    host.LoadScene();
    stepped.Step();
    CadroApp::EnsureInstance();
    EXPECT_EQ(host.Find("CadroApp"), root);
    EXPECT_EQ(host.FindComponent<CadroApp>(), app);
    // Matching pointers alone would not reveal a second CadroApp added to the same root, so the
    // components are counted by type.
    const auto& components = root->Components();
    EXPECT_EQ(std::count_if(components.begin(), components.end(),
                            [](const auto& c) { return dynamic_cast<CadroApp*>(c.get()) != nullptr; }),
              1);
}

// Each component may rely on those before it in its Awake: the account hands its identity to the
// voice controller, the ride session takes the sensors and the music, My Music follows the account.
TEST_F(AppRoot, AddsTheComponentsInTheirStartUpOrder) {
    CadroApp::EnsureInstance();
    const auto& components = host.Find("CadroApp")->Components();
    // Gives the position of the first component of type T, or -1. T appears in no parameter and
    // can't be deduced, hence the explicit operator() calls below.
    auto indexOf = [&]<typename T>() {
        for (size_t i = 0; i < components.size(); ++i)
            if (dynamic_cast<T*>(components[i].get())) return static_cast<int>(i);
        return -1;
    };
    const std::vector<int> order = {
        indexOf.operator()<CadroApp>(),     indexOf.operator()<cadro::CadroVoice>(),
        indexOf.operator()<cadro::CadroAccount>(), indexOf.operator()<cadro::TrailCatalog>(),
        indexOf.operator()<cadro::TrailPlayer>(),  indexOf.operator()<cadro::RideAudio>(),
        indexOf.operator()<cadro::BleSensors>(),   indexOf.operator()<cadro::TrainerInput>(),
        indexOf.operator()<cadro::RideSession>(),  indexOf.operator()<cadro::RideRecorder>(),
        indexOf.operator()<cadro::MyMusic>(),
    };
    // Needed beside the sort check: a missing first component would give -1, 1, 2 and so on, which
    // is still sorted.
    EXPECT_TRUE(std::find(order.begin(), order.end(), -1) == order.end());
    // Only the relative order is fixed, so another component may stand between two of these.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(AppRoot, SetsFrameRateAndKeepsTheScreenAwake) {
    CadroApp::EnsureInstance();
    EXPECT_EQ(stepped.Screen().TargetFrameRate(), 60);
    EXPECT_EQ(stepped.Screen().SleepTimeout(), platform::Screen::NeverSleep);
}

TEST_F(AppRoot, EachFrameWritesTheLinesQueuedSinceTheLast) {
    CadroApp::EnsureInstance();
    AppLog::pending().Clear();  // the components' start-up lines
    AppLog::Add("one");
    // Joined at once, so the worker's line is queued after "one" and the order below is certain.
    std::thread([] { AppLog::Add("from a worker"); }).join();
    EXPECT_TRUE(stepped.Log().Infos().empty());
    stepped.Step();
    ASSERT_EQ(stepped.Log().Infos().size(), 2u);
    // The blank before the word is the one that ends the stamp.
    EXPECT_NE(stepped.Log().Infos()[0].find(" one"), std::string::npos);
    EXPECT_NE(stepped.Log().Infos()[1].find(" from a worker"), std::string::npos);
    AppLog::Add("two");
    stepped.Step();
    // Two lines from the first frame plus one: lines already written are not written again.
    EXPECT_EQ(stepped.Log().Infos().size(), 3u);
}

}  // namespace
