#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/AppLog.h"
#include "app/CadroApp.h"
#include "platform/Host.h"
#include "platform/testing/SteppedHost.h"

namespace {

using cadro::AppLog;
using cadro::CadroApp;

class AppRoot : public ::testing::Test {
protected:
    void SetUp() override { AppLog::pending().Clear(); }
    platform::testing::SteppedHost stepped;
    platform::Host& host = stepped.GetHost();
};

TEST_F(AppRoot, EnsureInstanceMakesOneRootThatSurvivesSceneChanges) {
    CadroApp::EnsureInstance();
    auto* root = host.Find("CadroApp");
    ASSERT_NE(root, nullptr);
    auto* app = root->GetComponent<CadroApp>();
    ASSERT_NE(app, nullptr);

    CadroApp::EnsureInstance();
    host.LoadScene();
    stepped.Step();
    CadroApp::EnsureInstance();
    EXPECT_EQ(host.Find("CadroApp"), root);
    EXPECT_EQ(host.FindComponent<CadroApp>(), app);
    const auto& components = root->Components();
    EXPECT_EQ(std::count_if(components.begin(), components.end(),
                            [](const auto& c) { return dynamic_cast<CadroApp*>(c.get()) != nullptr; }),
              1);
}

TEST_F(AppRoot, SetsFrameRateAndKeepsTheScreenAwake) {
    CadroApp::EnsureInstance();
    EXPECT_EQ(stepped.Screen().TargetFrameRate(), 60);
    EXPECT_EQ(stepped.Screen().SleepTimeout(), platform::Screen::NeverSleep);
}

TEST_F(AppRoot, EachFrameWritesTheLinesQueuedSinceTheLast) {
    CadroApp::EnsureInstance();
    AppLog::Add("one");
    std::thread([] { AppLog::Add("from a worker"); }).join();
    EXPECT_TRUE(stepped.Log().Infos().empty());
    stepped.Step();
    ASSERT_EQ(stepped.Log().Infos().size(), 2u);
    EXPECT_NE(stepped.Log().Infos()[0].find(" one"), std::string::npos);
    EXPECT_NE(stepped.Log().Infos()[1].find(" from a worker"), std::string::npos);
    AppLog::Add("two");
    stepped.Step();
    EXPECT_EQ(stepped.Log().Infos().size(), 3u);
}

}  // namespace
