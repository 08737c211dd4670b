#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Host.h"
#include "platform/testing/SteppedHost.h"
#include "platform/web/CurlWebClient.h"
#include "trails/VideoDownloader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t FileBytes = std::int64_t{1} << 30;

// Resident memory of this process, in bytes.
std::int64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// The reference server as its own process on a free loopback port, serving one 1 GiB video.
class ServerProcess {
public:
    explicit ServerProcess(const fs::path& data) {
        const fs::path video = data / "trails" / "big" / "video.mp4";
        fs::create_directories(video.parent_path());
        std::vector<char> block(4 << 20);
        std::mt19937 random(42);
        for (auto& byte : block) byte = static_cast<char>(random());
        std::ofstream out(video, std::ios::binary);
        for (std::int64_t written = 0; written < FileBytes; written += static_cast<std::int64_t>(block.size())) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        out.close();

        log = data / "server.log";
        // exec: the shell becomes the server, so the SIGTERM below reaches it.
        const std::string command = "exec " + std::string(CADRO_SERVER_EXE) + " https --data " + data.string() +
                                    " --port 0 --bind 127.0.0.1 --quiet 2>" + log.string();
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        const std::regex listening("listening on https://localhost:([0-9]+)/");
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            std::smatch match;
            const std::string all = text.str();
            if (std::regex_search(all, match, listening)) port = std::stoi(match[1]);
        }
        caFile = data / "tls" / "cert.pem";
    }
    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    int port = 0;
    fs::path caFile;

private:
    pid_t pid = 0;
    fs::path log;
};

// The 1 GiB video through the app's downloader, beside the curl command-line tool fetching the
// same file from the same server in the same run; both write to a file on the same disk.
void BM_DownloadOneGiB(benchmark::State& state) {
    const fs::path work = "/tmp/cadro-download-bench";
    fs::remove_all(work);
    ServerProcess server(work / "server");
    if (server.port == 0) {
        state.SkipWithError("the reference server did not start");
        return;
    }
    const std::string connectTo = "localhost:443:127.0.0.1:" + std::to_string(server.port);
    const std::string url = "https://localhost/trails/big/video.mp4";

    for (auto _ : state) {
        const fs::path curlTarget = work / "curl.mp4";
        const std::string curl = "curl -s --fail -o " + curlTarget.string() + " --cacert " + server.caFile.string() +
                                 " --connect-to " + connectTo + " " + url;
        const auto curlStart = std::chrono::steady_clock::now();
        const int curlStatus = std::system(curl.c_str());
        const double curlSeconds = Seconds(std::chrono::steady_clock::now() - curlStart).count();
        fs::remove(curlTarget);
        if (curlStatus != 0) {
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
        state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / (1 << 20);
    }
    fs::remove_all(work);
}
BENCHMARK(BM_DownloadOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
