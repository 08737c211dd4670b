/*
 * Times two separate costs, turning trail list text into entries and measuring a cache directory
 * of 10 000 files, with each input prepared once before the timed loop.
 */
#include <benchmark/benchmark.h>

#include "TrailListMaker.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/SteppedHost.h"
#include "trails/CacheStorage.h"
#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"

namespace {

namespace fs = std::filesystem;


void TrailsReadContentsIntoEntries(benchmark::State& state) {
    // The byte order mark and the cover subfolders are both on, so the timed read also has to
    // handle them.
    const std::string text = bench::MakeTrailList("eu.cadro.example", 1000, true, true);
    const fs::path cacheDir = "/data/cadro/local_cache";
    for (auto _ : state) {
        auto read = cadro::TrailContents::Read(text);
        auto entries = cadro::TrailEntry::BuildAll(*read.contents, cacheDir);
        benchmark::DoNotOptimize(entries.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(TrailsReadContentsIntoEntries)->Unit(benchmark::kMillisecond);

void TrailsMeasureCache(benchmark::State& state) {
    platform::testing::SteppedHost stepped;
    const fs::path cache = stepped.GetPaths().CacheDir();
    // 10 000 files: 500 trail folders of 16 files and 2000 music files.
    for (int t = 0; t < 500; ++t) {
        const fs::path dir = cache / ("trail-" + std::to_string(t));
        fs::create_directories(dir);
        for (int f = 0; f < 16; ++f) {
            // Per folder: file 0 is a video, 1 a partial download, 2 a cover and 3 to 15 are JSON,
            // so 500 folders give 6500 JSON files.
            const char* kind = f == 0 ? ".mp4" : f == 1 ? ".mp4.downloading" : f == 2 ? ".jpg" : ".json";
            // The temporary stream closes at the end of the statement, so its one byte is written
            // out before measuring starts.
            std::ofstream(dir / ("file-" + std::to_string(f) + kind)) << "x";
        }
    }
    fs::create_directories(cache / "music");
    for (int m = 0; m < 2000; ++m) std::ofstream(cache / "music" / ("song-" + std::to_string(m) + ".mp3")) << "x";
    for (auto _ : state) {
        const cadro::CacheStorage::Usage usage = cadro::CacheStorage::Measure();
        benchmark::DoNotOptimize(usage.Total());
    }
}
BENCHMARK(TrailsMeasureCache)->Unit(benchmark::kMillisecond);

}  // namespace
