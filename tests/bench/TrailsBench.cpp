#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/SteppedHost.h"
#include "trails/CacheStorage.h"
#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"

namespace {

namespace fs = std::filesystem;

// A trail list like the server's: 1000 trails of about 600 bytes each.
std::string MakeContents(int trails) {
    std::string text = "\xEF\xBB\xBF{\"url_base\":\"https://eu.cadro.example/trails/\",\"trails\":[";
    for (int i = 0; i < trails; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0) text += ",";
        text += "{\"id\":\"region-" + std::to_string(i % 17) + "/trail-" + n + "\",\"name\":\"Trail number " + n +
                "\",\"description\":\"A long climb through pine forest with hairpins and a view of the lake at the "
                "top; ridden in the early morning with little traffic. Surface is good, a few cobbled "
                "sections near the village.\",\"location\":\"Somewhere " + n +
                "\",\"season\":\"Summer\",\"category\":\"climb\",\"condition\":\"dry\",\"cover\":\"covers/cover-" +
                n + ".jpg\",\"videos\":{\"V_HD\":\"hd/trail-" + n + ".mp4\",\"V_FHD\":\"fhd/trail-" + n +
                ".mp4\",\"V_QHD\":\"qhd/trail-" + n + ".mp4\",\"V_4K\":\"4k/trail-" + n + ".mp4\",\"V_360_4K\":\"360/trail-" +
                n + ".mp4\",\"V_360_8K_3D\":\"360/trail-" + n + "-3d.mp4\"}}";
    }
    return text + "]}";
}

void TrailsReadContentsIntoEntries(benchmark::State& state) {
    const std::string text = MakeContents(1000);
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
            const char* kind = f == 0 ? ".mp4" : f == 1 ? ".mp4.downloading" : f == 2 ? ".jpg" : ".json";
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
