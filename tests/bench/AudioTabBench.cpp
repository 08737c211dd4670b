#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/AllocationCounter.h"
#include "music/MyMusic.h"
#include "platform/ui/Element.h"
#include "ui/AudioTab.h"
#include "ui/MainScreen.h"
#include "ui/MyMusicView.h"
#include "ui/UiTestSupport.h"

namespace {

using cadro::testing::Shell;
constexpr int AudioTabIndex = 3;
constexpr int TrackCount = 500;

// A guest's shell on the audio tab with 500 tracks on the phone, listed.
std::unique_ptr<Shell> WithTracks(benchmark::State& state) {
    setenv("CADRO_RESOURCES_DIR", CADRO_BENCH_RESOURCES, 1);
    cadro::testing::EnsureApplication();
    auto shell = std::make_unique<Shell>(false);
    std::filesystem::create_directories(cadro::MyMusic::MusicDir());
    for (int i = 0; i < TrackCount; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Track %03d of a long morning ride.mp3", i);
        std::ofstream(cadro::MyMusic::MusicDir() / name) << "ID3";
    }
    shell->ui->ShowMain();
    shell->ui->Main().SelectTab(AudioTabIndex);
    shell->App().Music()->Load();
    for (int i = 0; i < 4; ++i) shell->Step();
    QCoreApplication::processEvents();
    if (shell->App().Music()->Tracks().size() != TrackCount) state.SkipWithError("the list does not hold 500 tracks");
    // Every row made, not just those in view.
    auto& tab = static_cast<cadro::AudioTab&>(shell->ui->Main().Tab(AudioTabIndex));
    for (int i = 0; i < 10000 && tab.Music().MadeRows() < TrackCount; ++i) shell->Step();
    if (tab.Music().MadeRows() != TrackCount) state.SkipWithError("the rows were not all made");
    return shell;
}

// The tab's frame with nothing changing. Argument 0: every section open; 1: every section closed
// (the titles carry the summaries).
void BM_AudioTabTickIdle(benchmark::State& state) {
    const auto shell = WithTracks(state);
    auto& tab = static_cast<cadro::AudioTab&>(shell->ui->Main().Tab(AudioTabIndex));
    const bool closed = state.range(0) == 1;
    for (const char* fold : {"channel-fold", "chat-fold", "music-fold"}) {
        tab.Find<platform::ui::FoldoutElement>(fold).SetOpen(!closed);
    }
    for (int i = 0; i < 3; ++i) tab.Tick(0);

    const std::uint64_t before = cadro::bench::Allocations();
    for (auto _ : state) tab.Tick(0);
    state.counters["allocs_per_tick"] =
        static_cast<double>(cadro::bench::Allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AudioTabTickIdle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A rebuild of the 500 rows, laid out and styled (the posted events processed). Argument 0: the
// tab's list after one track changed (rows rewritten); 1: a new list built from nothing, its
// first frame (rows_made: how many of 500 that made).
void BM_MyMusicRebuild(benchmark::State& state) {
    const auto shell = WithTracks(state);
    auto& tab = static_cast<cadro::AudioTab&>(shell->ui->Main().Tab(AudioTabIndex));
    cadro::MyMusic& music = *shell->App().Music();
    const bool fresh = state.range(0) == 1;
    const platform::ui::Element list = tab.Find<platform::ui::Element>("music-list");
    const platform::ui::Element add = tab.Find<platform::ui::Element>("music-add");
    bool deleting = false;
    double layoutSeconds = 0;
    double made = 0;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            auto* container = new QWidget;
            new QVBoxLayout(container);
            list.Widget()->parentWidget()->layout()->addWidget(container);
            // In view where the tab's own list was, so the rows in view are made in the frame.
            list.Widget()->hide();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            auto* scroll = tab.Find<platform::ui::ScrollView>("scroll").Widget();
            scroll->verticalScrollBar()->setValue(container->mapTo(scroll->widget(), QPoint(0, 0)).y());
            QCoreApplication::processEvents();
            state.ResumeTiming();
            {
                cadro::MyMusicView view(platform::ui::Element(container), add, music, *shell->ui, [] { return false; });
                const auto built = std::chrono::steady_clock::now();
                // Shown, laid out and the rows in view made: one turn of the event loop.
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
                state.PauseTiming();
                layoutSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();
                made += static_cast<double>(view.MadeRows());
            }
            delete container;
            list.Widget()->show();
            QCoreApplication::processEvents();
            state.ResumeTiming();
        } else {
            deleting = !deleting;
            music.Tracks()[TrackCount / 2]->Deleting = deleting;
            tab.Music().Rebuild();
            QCoreApplication::processEvents();
        }
    }
    if (fresh) {
        state.counters["layout_ms"] = layoutSeconds * 1000 / static_cast<double>(state.iterations());
        state.counters["rows_made"] = made / static_cast<double>(state.iterations());
    }
}
BENCHMARK(BM_MyMusicRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
