/*
 * Measures two sides of the music component: merging the phone's folder with the server's list,
 * and moving a large track each way. The list benchmark gets its server answer from a canned
 * response, so no network is involved. The transfer benchmark creates an account in the server's
 * data folder, starts the server on it, and lets curl upload and fetch a track before the
 * component does the same through a real web client. Both step the host frame by frame until the
 * component's work is done.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "music/MusicAccount.h"
#include "music/MyMusic.h"
#include "platform/testing/CapturingLog.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "platform/web/CurlWebClient.h"
#include "server/Accounts.h"
#include "server/Store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using bench::ResidentBytes;
using cadro::MyMusic;

// A logged-in rider with a fixed token.
class BenchAccount final : public cadro::MusicAccount {
public:
    bool IsLoggedIn() const override { return true; }
    std::string Server() const override { return "localhost"; }
    std::int64_t UserId() const override { return userId; }
    std::optional<std::string> AuthorizationHeader() const override { return "Bearer " + token; }
    void Expire() override { expired = true; }
    platform::Event<>& Changed() override { return changed; }
    std::string token;
    std::int64_t userId = 1;
    bool expired = false;

private:
    platform::Event<> changed;
};

// Rebuilding the merged list of 2 000 tracks: 800 only on the phone, 400 on both sides, 800 only
// on the server; a list load from the answer's arrival to the sorted list.
void BM_MusicListOf2000(benchmark::State& state) {
    BenchAccount account;  // outlives the component
    platform::testing::SteppedHost stepped;
    const fs::path dir = MyMusic::MusicDir();
    fs::create_directories(dir);
    nlohmann::json tracks = nlohmann::json::array();
    for (int i = 0; i < 2000; ++i) {
        // Numbers divisible by 3 get a lower-case name, so the list mixes "track 3.mp3" with
        // "Track 4.mp3" and sorting meets both cases.
        const std::string name = (i % 3 ? "Track " : "track ") + std::to_string(i) + ".mp3";
        // Track 900 passes both tests and lands on both sides; 100 passes only the first and 1500
        // only the second.
        if (i < 1200) std::ofstream(dir / name) << "ID3";
        if (i >= 800) tracks.push_back({{"name", name}, {"size", 4000000 + i}});
    }
    stepped.Web().Respond("https://localhost/api/music/list.php", 200,
                          nlohmann::json{{"tracks", tracks}, {"max_track_bytes", 1 << 26}}.dump());
    auto& music = stepped.GetHost().CreateObject("bench").AddComponent<MyMusic>();
    music.Init(account);
    stepped.Step();
    for (auto _ : state) {
        music.Load();
        while (music.Loading()) stepped.Step();
    }
    // 1200 names in the folder plus 1200 from the server, less the 400 they share, make 2000; a
    // shared track listed twice would show up here.
    if (music.Tracks().size() != 2000) state.SkipWithError("the list is not 2000 tracks");
}
BENCHMARK(BM_MusicListOf2000)->Unit(benchmark::kMillisecond);

// Samples a process's resident memory every 5 ms until stopped; the growth over the first sample.
class RssSampler {
public:
    // The member pid is read through this-> because the parameter of the same name has been moved
    // from. The thread starts in the body, once the members it uses are set.
    explicit RssSampler(std::string pid) : pid(std::move(pid)), base(ResidentBytes(this->pid)), peak(base) {
        thread = std::thread([this] {
            while (!stop) {
                peak = std::max<std::int64_t>(peak, ResidentBytes(this->pid));
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // Stops the sampling, so it gives a final figure rather than a running one. Joining first
    // means peak no longer changes when it is read, and a second call finds nothing to join and
    // returns the same value.
    double GrowthMiB() {
        stop = true;
        if (thread.joinable()) thread.join();
        return static_cast<double>(peak - base) / (1 << 20);
    }
    // Destroying a std::thread that is still joinable ends the program, so a sampler nobody asked
    // for its growth is joined here.
    ~RssSampler() { GrowthMiB(); }

private:
    std::string pid;
    std::int64_t base;
    std::atomic<std::int64_t> peak;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// 25 blocks of 4 MiB, which stays under the 128M limit the server is started with.
constexpr std::int64_t TrackBytes = 100 << 20;

void WriteTrack(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::vector<char> block(4 << 20);
    std::mt19937 random(7);
    for (auto& byte : block) byte = static_cast<char>(random());
    const char frame[] = {'\xFF', '\xFB', '\x90', '\x64'};
    // The block is written repeatedly, so these four bytes recur at the start of each 4 MiB, not
    // just at the start of the file.
    std::copy(frame, frame + 4, block.begin());
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t written = 0; written < TrackBytes; written += static_cast<std::int64_t>(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Wall-clock seconds of a shell command, or -1 if it fails, which callers must rule out before
// dividing by the result.
double Timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

// A 100 MiB track up to the server and back through My Music, each beside the curl command-line
// tool moving the same bytes to and from the same server in the same run; with the resident
// memory growth of the server and of this process (the app) during the app's transfers.
void BM_MusicTransfer100MiB(benchmark::State& state) {
    const fs::path work = "/tmp/cadro-music-bench";
    fs::remove_all(work);
    const fs::path data = work / "server";
    std::string token;
    std::int64_t userId = 0;
    {
        // The inner scope destroys the opened accounts before the server process starts on the
        // same data folder; token and userId are declared outside because they are needed later.
        auto opened = cadro::server::OpenAccounts(data);
        auto created = opened.accounts->Create("bench@cadro.example", "Bench", "bench password");
        token = opened.accounts->Login("bench@cadro.example", "bench password", "127.0.0.1", "bench").token;
        userId = created.user.id;
    }
    bench::ServerProcess server(data, "--music-max-track 128M");
    if (server.port == 0 || token.empty()) {
        state.SkipWithError("the reference server did not start");
        return;
    }
    const std::string connectTo = "localhost:443:127.0.0.1:" + std::to_string(server.port);
    const std::string base = "https://localhost/api/music/";
    const std::string curl = "curl -s --fail --cacert " + server.caFile.string() + " --connect-to " + connectTo +
                             " -H 'Authorization: Bearer " + token + "' ";

    for (auto _ : state) {
        BenchAccount account;  // outlives the component
        platform::testing::SteppedHost stepped;
        platform::CurlWebClient web({.extraCaFile = server.caFile, .connectTo = connectTo});
        platform::testing::PolledService installed(stepped, &platform::ServiceSet::web, web);
        account.token = token;
        account.userId = userId;
        const fs::path source = work / "source.mp3";
        WriteTrack(source);
        std::error_code ec;
        fs::create_directories(MyMusic::MusicDir(), ec);
        // Without an overwrite option copy_file reports an existing app.mp3 as an error, so the
        // folder must not hold one yet.
        if (!ec) fs::copy_file(source, MyMusic::MusicDir() / "app.mp3", ec);
        if (ec) {
            state.SkipWithError(("cannot place the track: " + ec.message()).c_str());
            return;
        }

        // -T alone would send a PUT, so -X POST sets the method. This upload also puts curl.mp3 on
        // the server, where the app's own download later finds it.
        const double curlUp = Timed(curl + "-o /dev/null -H 'Content-Type: audio/mpeg' -T " + source.string() +
                                    " -X POST '" + base + "upload.php?name=curl.mp3'");
        const double curlDown = Timed(curl + "-o " + (work / "curl-copy.mp3").string() + " '" + base +
                                      "file.php?name=curl.mp3'");
        fs::remove(work / "curl-copy.mp3");
        if (curlUp < 0 || curlDown < 0) {
            state.SkipWithError("curl failed");
            return;
        }

        auto& music = stepped.GetHost().CreateObject("bench").AddComponent<MyMusic>();
        music.Init(account);
        const auto settle = [&](auto done) {
            // The 1 ms pause is about the app's frame pace; the bound only ends a hung transfer.
            return stepped.StepUntil(done, 1.0 / 60, 10min, 1ms);
        };
        // An empty list keeps the wait going, so having no load in progress is not enough before
        // the first tracks arrive.
        settle([&] { return !music.Tracks().empty() && !music.Loading(); });
        const auto find = [&](const std::string& name) {
            for (const auto& t : music.Tracks())
                if (t->Name == name) return t;
            return MyMusic::TrackPtr();
        };
        if (!find("app.mp3") || !find("curl.mp3")) {
            state.SkipWithError("the list lacks a track");
            return;
        }

        // One transfer started by `begin`, timed to its end, with both processes' memory growth.
        struct Phase {
            double seconds, appMiB, serverMiB;
        };
        const auto measure = [&](const std::string& prefix, double curlSeconds, auto begin) {
            const std::int64_t appBase = ResidentBytes();
            std::int64_t appPeak = appBase;
            RssSampler serverRss(server.Pid());
            const auto start = std::chrono::steady_clock::now();
            begin();
            settle([&] {
                appPeak = std::max(appPeak, ResidentBytes());
                return music.Transfers() == 0;
            });
            // Braces evaluate from left to right, so the time is taken before GrowthMiB joins the
            // sampler, which may still be in a 5 ms sleep.
            const Phase phase{Seconds(std::chrono::steady_clock::now() - start).count(),
                              static_cast<double>(appPeak - appBase) / (1 << 20), serverRss.GrowthMiB()};
            state.counters[prefix + "_app_MBps"] = TrackBytes / phase.seconds / 1e6;
            state.counters[prefix + "_curl_MBps"] = TrackBytes / curlSeconds / 1e6;
            state.counters[prefix + "_app_vs_curl"] = curlSeconds / phase.seconds;
            state.counters[prefix + "_rss_app_MiB"] = phase.appMiB;
            state.counters[prefix + "_rss_server_MiB"] = phase.serverMiB;
            return phase.seconds;
        };
        const double appUp = measure("up", curlUp, [&] { music.Upload(find("app.mp3")); });
        const double appDown = measure("down", curlDown, [&] { music.Download(find("curl.mp3")); });

        // The wait also ends when its time limit runs out, so the states and the downloaded file's
        // size decide whether both transfers worked.
        if (find("app.mp3")->State != MyMusic::State::Both || find("curl.mp3")->State != MyMusic::State::Both ||
            fs::file_size(MyMusic::MusicDir() / "curl.mp3") != static_cast<std::uintmax_t>(TrackBytes)) {
            state.SkipWithError(("a transfer failed: " + music.Status()).c_str());
            return;
        }
        state.SetIterationTime(appUp + appDown);
        // The component is destroyed, and one more frame runs, while the account and web client
        // still exist.
        stepped.GetHost().Destroy(music.Object());
        stepped.Step();
    }
    fs::remove_all(work);
}
BENCHMARK(BM_MusicTransfer100MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
