#include <benchmark/benchmark.h>

#include "TrailListMaker.h"
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/AppLog.h"
#include "platform/testing/SteppedHost.h"
#include "trails/TrailCatalog.h"
#include "trails/VideoDownloader.h"
#include "voice/AudioChannels.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


enum class Covers { OnServer, OnPhone, Decoded };

// From the frame that delivers the list's last byte to the Changed that ends the fetch: parsing,
// building the entries, the cover step of each, saving the list, the resume scan.
// OnServer: a first start, every cover starts its download. OnPhone: every cover is read from
// the phone and decoded. Decoded: a refetch, every cover is already in memory.
void TrailsCatalogListToChanged(benchmark::State& state) {
    const auto covers = static_cast<Covers>(state.range(0));
    constexpr int Trails = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        cadro::AppLog::pending().Clear();
        cadro::AudioChannels::Reset();
        auto stepped = std::make_unique<platform::testing::SteppedHost>();
        const std::string host = "localhost";
        const std::string url = "https://" + host + "/trails/contents.json";
        const std::string list = bench::MakeTrailList(host, Trails, false, false);
        if (covers != Covers::OnServer) {
            for (int i = 0; i < Trails; ++i) {
                const fs::path dir = stepped->GetPaths().CacheDir() / ("trail-" + std::to_string(i));
                fs::create_directories(dir);
                std::ofstream(dir / "cover.jpg", std::ios::binary) << "IMG cover";
            }
            // Else the saved list's fsync would also flush these set-up files' journal entries.
            ::sync();
        }
        auto& web = stepped->Web();
        web.Respond(url, 200, list);
        if (covers == Covers::Decoded) {
            // A first fetch decodes the covers; the timed one is the refetch.
        } else {
            web.Hold(url);
        }
        auto& catalog = stepped->GetHost().CreateObject("CadroApp").AddComponent<cadro::TrailCatalog>();
        stepped->Step();
        if (covers == Covers::Decoded) {
            stepped->Step();
            web.Hold(url);
            catalog.Refresh();
            stepped->Step();
        }
        Clock::time_point changedAt{};
        catalog.Changed.Subscribe([&] {
            if (!catalog.Fetching()) changedAt = Clock::now();
        });
        web.Release(url);
        state.ResumeTiming();

        const Clock::time_point start = Clock::now();
        stepped->Step();
        state.SetIterationTime(std::chrono::duration<double>(changedAt - start).count());

        state.PauseTiming();
        if (catalog.Trails().size() != static_cast<std::size_t>(Trails)) state.SkipWithError("the list was not taken");
        stepped.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(TrailsCatalogListToChanged)
    ->Arg(static_cast<int>(Covers::OnServer))
    ->Arg(static_cast<int>(Covers::OnPhone))
    ->Arg(static_cast<int>(Covers::Decoded))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the home tab asks every frame: CacheState and Progress of 200 cards, a quarter of them
// on the phone, a quarter paused with a saved size, one downloading, the rest not downloaded.
void TrailsCatalogCardsPerFrame(benchmark::State& state) {
    constexpr int Cards = 200;
    cadro::AppLog::pending().Clear();
    cadro::AudioChannels::Reset();
    platform::testing::SteppedHost stepped;
    const std::string url = "https://localhost/trails/contents.json";
    stepped.Web().Respond(url, 200, bench::MakeTrailList("localhost", Cards, false, false));
    auto& catalog = stepped.GetHost().CreateObject("CadroApp").AddComponent<cadro::TrailCatalog>();
    stepped.Step();
    stepped.Step();
    const auto& trails = catalog.Trails();
    if (trails.size() != static_cast<std::size_t>(Cards)) {
        state.SkipWithError("the list was not taken");
        return;
    }
    for (int i = 0; i < Cards / 2; ++i) {
        const auto& entry = *trails[static_cast<std::size_t>(i)];
        fs::create_directories(entry.LocalDir);
        const fs::path file = i < Cards / 4 ? entry.CachePath() : entry.PartialPath();
        std::ofstream(file, std::ios::binary) << "some video bytes";
        stepped.Settings().SetString(entry.VideoSizeKey(), "1000");
    }
    const auto& running = trails.back();
    stepped.Web().Respond(running->BestUrl(), 200, "v", {{"Content-Length", "1000"}});
    stepped.Web().Hold(running->BestUrl(), 1);
    catalog.Downloader().Enqueue(running->Id(), running->BestUrl(), running->PartialPath(), running->CachePath());
    stepped.Step();
    for (auto _ : state) {
        float sum = 0;
        for (const auto& entry : trails) {
            sum += static_cast<float>(catalog.CacheState(*entry));
            sum += catalog.Progress(*entry);
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(TrailsCatalogCardsPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
