#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "app/CadroPrefs.h"
#include "platform/testing/TestFiles.h"
#include "trails/TrailCatalog.h"
#include "trails/TrailEntry.h"
#include "ui/Card.h"
#include "ui/HomeTab.h"
#include "ui/MainScreen.h"
#include "ui/UiTestSupport.h"

namespace {

using cadro::testing::Shell;

constexpr int Trails = 200;

// The app on the home tab with 200 trails: a fifth downloaded, a fifth half downloaded, the rest
// not on the phone, so the per-card file checks run their whole length.
struct HomeWith200 {
    HomeWith200() {
        setenv("CADRO_RESOURCES_DIR", CADRO_BENCH_RESOURCES, 1);
        shell.stepped.StepUntil([&] { return !Catalog().Fetching(); }, 1.0 / 60, std::chrono::seconds(10),
                                std::chrono::milliseconds(1));
        Answer("trail-");
        Home().Refresh();
        for (int i = 0; i < 3; ++i) shell.Step();
        const auto& entries = Catalog().Trails();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i % 5 == 0) platform::testing::WriteFile(entries[i]->CachePath(), "video");
            if (i % 5 == 1) {
                platform::testing::WriteFile(entries[i]->PartialPath(), "part");
                shell.stepped.Settings().SetString(entries[i]->VideoSizeKey(), "8");
            }
        }
        Settle();
        MadeAll();
    }
    // Frames until every card is made, not just those in view.
    void MadeAll() {
        for (int i = 0; i < 1000 && Home().UnmadeCards() > 0; ++i) shell.Step();
        Settle();
    }
    // The server's next list: `count` trails with ids that start with `prefix`.
    void Answer(const std::string& prefix, int count = Trails) {
        const std::string host = cadro::CadroPrefs::ServerHost();
        nlohmann::json trails = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            trails.push_back({{"id", prefix + std::to_string(i)},
                              {"name", "Trail number " + std::to_string(i)},
                              {"location", "Somewhere"},
                              {"videos", {{"V_HD", "ride.mp4"}}}});
        }
        shell.stepped.Web().ClearAnswers();
        shell.stepped.Web().Respond(
            "https://" + host + "/trails/contents.json", 200,
            nlohmann::json{{"url_base", "https://" + host + "/trails/"}, {"trails", trails}}.dump());
    }
    static void Settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QApplication::processEvents();
        }
    }
    cadro::HomeTab& Home() { return static_cast<cadro::HomeTab&>(shell.ui->Main().Tab(cadro::MainScreen::HomeTab)); }
    cadro::TrailCatalog& Catalog() { return *shell.App().Trails(); }

    Shell shell{true};
};

// The tab's frame with nothing changing: the pull, and every card's state from the catalog (its
// file checks included), badge and button.
void BM_HomeTabTickIdle(benchmark::State& state) {
    HomeWith200 home;
    if (home.Home().Cards().size() != Trails) state.SkipWithError("the list did not arrive");
    home.Home().Tick(1.0f / 60);
    const std::uint64_t before = cadro::bench::Allocations();
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        home.Home().Tick(1.0f / 60);
        ++ticks;
    }
    const auto made = static_cast<double>(cadro::bench::Allocations() - before);
    state.counters["allocs_per_tick"] = made / static_cast<double>(std::max<std::uint64_t>(ticks, 1));
}
BENCHMARK(BM_HomeTabTickIdle)->Unit(benchmark::kMicrosecond);

// A rebuild of the 200 cards of the same trails (the catalog's change that is not a new list), and
// the layout that places them.
void BM_HomeTabRebuild(benchmark::State& state) {
    HomeWith200 home;
    double rebuildMs = 0;
    double runs = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        home.Home().Rebuild();
        rebuildMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        ++runs;
        HomeWith200::Settle();
        state.PauseTiming();
        cadro::testing::DeleteRemoved();
        state.ResumeTiming();
    }
    // The page's own work, before Qt lays the cells out.
    state.counters["rebuild_ms"] = rebuildMs / std::max(runs, 1.0);
}
BENCHMARK(BM_HomeTabRebuild)->Unit(benchmark::kMillisecond);

// A fetch that brings 200 trails not shown before: the list parsed, the first rebuild making the
// new cards in view, the second (the fetch's end) ranking them, and the layout, frame by frame;
// fetch_and_rebuilds_ms leaves the last layout out. longest_frame_ms: the slowest of those frames,
// its layout and drawing's posted events included; cards_made: made by then, of 200. Argument 0:
// in place of the 200 cards shown; 1: after an empty list, every card made from nothing.
void BM_HomeTabRebuildNewTrails(benchmark::State& state) {
    HomeWith200 home;
    const bool fromNothing = state.range(0) == 1;
    int round = 0;
    double rebuildMs = 0;
    double longestMs = 0;
    double made = 0;
    double runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (fromNothing) {
            home.Answer("none", 0);
            home.Home().Refresh();
            while (home.Catalog().Fetching()) home.shell.Step();
            HomeWith200::Settle();
            cadro::testing::DeleteRemoved();
        }
        home.Answer("round" + std::to_string(++round) + "-");
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        home.Home().Refresh();
        while (home.Catalog().Fetching()) {
            const auto frame = std::chrono::steady_clock::now();
            home.shell.Step();
            HomeWith200::Settle();
            longestMs = std::max(
                longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame).count());
        }
        rebuildMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        ++runs;
        HomeWith200::Settle();
        state.PauseTiming();
        made += static_cast<double>(home.Home().Cards().size() - home.Home().UnmadeCards());
        if (home.Home().Cards().size() != Trails) state.SkipWithError("no new list");
        home.MadeAll();
        cadro::testing::DeleteRemoved();
        state.ResumeTiming();
    }
    state.counters["fetch_and_rebuilds_ms"] = rebuildMs / std::max(runs, 1.0);
    state.counters["longest_frame_ms"] = longestMs;
    state.counters["cards_made"] = made / std::max(runs, 1.0);
}
BENCHMARK(BM_HomeTabRebuildNewTrails)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
