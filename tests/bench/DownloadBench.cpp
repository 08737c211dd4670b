#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "platform/Host.h"
#include "platform/testing/SteppedHost.h"
#include "platform/web/CurlWebClient.h"
#include "trails/VideoDownloader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using bench::ResidentBytes;

constexpr std::int64_t FileBytes = std::int64_t{1} << 30;

// One 1 GiB video for the reference server to serve.
void WriteVideo(const fs::path& data) {
    const fs::path video = data / "trails" / "big" / "video.mp4";
    fs::create_directories(video.parent_path());
    // One random 4 MiB block is repeated, so 256 writes make up the 1 GiB; the fixed seed gives
    // the same bytes in each run.
    std::vector<char> block(4 << 20);
    std::mt19937 random(42);
    for (auto& byte : block) byte = static_cast<char>(random());
    std::ofstream out(video, std::ios::binary);
    for (std::int64_t written = 0; written < FileBytes; written += static_cast<std::int64_t>(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// The 1 GiB video through the app's downloader, beside the curl command-line tool fetching the
// same file from the same server in the same run: once writing to a file on the same disk, as the
// app does, and once discarding what it gets, which shows how much of either figure is the disk.
void BM_DownloadOneGiB(benchmark::State& state) {
    const fs::path work = "/tmp/cadro-download-bench";
    fs::remove_all(work);
    WriteVideo(work / "server");
    bench::ServerProcess server(work / "server");
    if (server.port == 0) {
        state.SkipWithError("the reference server did not start");
        return;
    }
    const std::string connectTo = "localhost:443:127.0.0.1:" + std::to_string(server.port);
    const std::string url = "https://localhost/trails/big/video.mp4";

    for (auto _ : state) {
        const fs::path curlTarget = work / "curl.mp4";
        // Seconds for curl to fetch the file into `target`; negative when it failed.
        const auto timeCurl = [&](const std::string& target) {
            const std::string curl = "curl -s --fail -o " + target + " --cacert " + server.caFile.string() +
                                     " --connect-to " + connectTo + " " + url;
            const auto curlStart = std::chrono::steady_clock::now();
            const int curlStatus = std::system(curl.c_str());
            const double seconds = Seconds(std::chrono::steady_clock::now() - curlStart).count();
            return curlStatus == 0 ? seconds : -1.0;
        };
        const double curlSeconds = timeCurl(curlTarget.string());
        fs::remove(curlTarget);
        const double curlNullSeconds = timeCurl("/dev/null");
        if (curlSeconds < 0 || curlNullSeconds < 0) {
            state.SkipWithError("curl failed");
            return;
        }

        platform::testing::SteppedHost stepped;
        platform::CurlWebClient::Options options;
        options.extraCaFile = server.caFile;
        options.connectTo = connectTo;
        platform::CurlWebClient web(options);
        platform::testing::PolledService installed(stepped, &platform::ServiceSet::web, web);
        auto& downloader = stepped.GetHost().CreateObject("bench").AddComponent<cadro::VideoDownloader>();

        const fs::path finalPath = work / "app" / "video.mp4";
        fs::create_directories(finalPath.parent_path());
        const std::int64_t before = ResidentBytes();
        std::int64_t peak = before;
        const auto start = std::chrono::steady_clock::now();
        downloader.Enqueue("big", url, fs::path(finalPath).concat(".downloading"), finalPath);
        // The 1 ms pause is about the app's frame pace, minus the frame's own work; the hour
        // only ends a download that hangs.
        stepped.StepUntil(
            [&] {
                peak = std::max(peak, ResidentBytes());
                return !downloader.IsDownloading("big") && !downloader.IsQueued("big");
            },
            1.0 / 60, 1h, 1ms);
        const double appSeconds = Seconds(std::chrono::steady_clock::now() - start).count();
        const bool whole = fs::exists(finalPath) && static_cast<std::int64_t>(fs::file_size(finalPath)) == FileBytes;
        fs::remove(finalPath);
        if (!whole) {
            state.SkipWithError("the downloader did not finish the file");
            return;
        }
        state.SetIterationTime(appSeconds);
        state.counters["app_MBps"] = static_cast<double>(FileBytes) / appSeconds / 1e6;
        state.counters["curl_MBps"] = static_cast<double>(FileBytes) / curlSeconds / 1e6;
        state.counters["app_vs_curl"] = curlSeconds / appSeconds;
        state.counters["curl_discarding_MBps"] = static_cast<double>(FileBytes) / curlNullSeconds / 1e6;
        state.counters["app_vs_curl_discarding"] = curlNullSeconds / appSeconds;
        state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / (1 << 20);
    }
    fs::remove_all(work);
}
BENCHMARK(BM_DownloadOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
