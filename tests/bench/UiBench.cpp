#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <chrono>

#include "platform/ui/Element.h"
#include "app/CadroPrefs.h"
#include "ride/RideMode.h"
#include "sensors/BleSensors.h"
#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"
#include "ui/MainScreen.h"
#include "ui/RideScreen.h"
#include "server/RunningCommServer.h"
#include "ui/UiTestSupport.h"
#include "voice/LoopbackServer.h"

namespace {

using cadro::testing::Shell;

// The build's resources, which hold the font as the app finds it.
void UseBuildResources() {
    setenv("CADRO_RESOURCES_DIR", CADRO_BENCH_RESOURCES, 1);
    cadro::testing::EnsureApplication();
}

// The app with its whole UI, from nothing to the start screen: the components, eight layout
// documents, the theme and the font.
// The first build (plug-ins, the font's file) is reported apart from the ones after it.
void BM_UiBuild(benchmark::State& state) {
    UseBuildResources();
    static double firstMs = -1;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        auto shell = std::make_unique<Shell>();
        benchmark::DoNotOptimize(shell->ui->Current());
        if (firstMs < 0)
            firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        shell.reset();
        state.ResumeTiming();
    }
    state.counters["first_ms"] = firstMs;
}
BENCHMARK(BM_UiBuild)->Unit(benchmark::kMillisecond);

// One frame of the main screen with nothing changing: the shell's tick, the status strip, the tab.
void BM_UiFrameMainIdle(benchmark::State& state) {
    UseBuildResources();
    cadro::server::testing::RunningCommServer server(cadro::testing::LoopbackServer());
    Shell shell(Shell::Options{.loggedIn = true, .commPort = server.Port()});
    if (!shell.StepUntil([&] { return shell.Comm().IsConnected(); })) state.SkipWithError("not connected");
    for (int i = 0; i < 3; ++i) shell.Step();
    for (auto _ : state) shell.Step();
}
BENCHMARK(BM_UiFrameMainIdle)->Unit(benchmark::kMicrosecond);

// The ride screen's tick while riding in a group with a paired, connected trainer: the HUD, the
// message line, the deck and the riders panel open over a comm server's group.
void BM_RideScreenTick(benchmark::State& state) {
    UseBuildResources();
    cadro::server::testing::RunningCommServer server(cadro::testing::LoopbackServer());
    Shell shell(Shell::Options{.loggedIn = true, .commPort = server.Port()});
    cadro::CadroPrefs::SetRideMode(static_cast<int>(cadro::RideMode::MultipleRiders));
    auto data = std::make_shared<cadro::Trail>();
    data->id = "alps";
    data->name = "Alpine Pass";
    data->videos.emplace();
    data->videos->V_HD = "hd.mp4";
    shell.ui->StartRide(cadro::TrailEntry::TryBuild(data, "https://localhost/trails/", "/tmp/cadro-bench-cache"));
    shell.stepped.Video().RaisePrepared({1920, 1080, 3600, {}});
    cadro::BleDevice trainer;
    trainer.Id = "T1";
    trainer.Name = "Trainer One";
    shell.App().Sensors()->Pair(cadro::SensorKind::Trainer, trainer);
    shell.Step();
    shell.ble.Queue({"conn", "T1", "connected"});
    shell.ble.Queue({"data", "T1", "2ad2", "4100c800"});
    if (!shell.StepUntil([&] { return shell.Comm().IsConnected() && shell.Comm().Members().size() == 1; })) {
        state.SkipWithError("not in the group");
    }
    shell.ui->Ride().Find<platform::ui::Button>("deck-riders").Widget()->click();
    for (int i = 0; i < 3; ++i) shell.Step();
    cadro::RideScreen& ride = shell.ui->Ride();
    for (auto _ : state) ride.Tick(1.0f / 60);
}
BENCHMARK(BM_RideScreenTick)->Unit(benchmark::kMicrosecond);

// 1 000 labels refreshed with the text they already show.
void BM_UiSetTextUnchanged(benchmark::State& state) {
    cadro::testing::EnsureApplication();
    QWidget parent;
    std::vector<platform::ui::Label> labels;
    for (int i = 0; i < 1000; ++i) {
        labels.emplace_back(new QLabel(&parent));
        labels.back().SetText("142 bpm");
    }
    for (auto _ : state) {
        for (auto& label : labels) label.SetText("142 bpm");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_UiSetTextUnchanged)->Unit(benchmark::kMicrosecond);

// 1 000 unchanged toggles: half keep a class they have, half stay without one they lack.
void BM_UiClassToggleUnchanged(benchmark::State& state) {
    cadro::testing::EnsureApplication();
    QWidget parent;
    std::vector<platform::ui::Element> elements;
    for (int i = 0; i < 1000; ++i) {
        elements.emplace_back(new QWidget(&parent));
        elements.back().AddClass("status-dot--online");
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i % 2 == 0) {
                elements[i].EnableClass("status-dot--online", true);
            } else {
                elements[i].EnableClass("status-dot--connecting", false);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_UiClassToggleUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
