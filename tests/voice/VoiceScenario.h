#pragma once

// Two riders talking through the reference server, on one machine and without a sound card: the
// server and headless apps as real processes, each app on SDL's disk audio driver (capture read
// from a file, everything it plays written to another). A talks in a quick-chat group, B listens
// in it, C waits in another group and D listens to the audio channel 9999.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/SteppedHost.h"
#include "platform/testing/Wait.h"
#include "voice/AppProcess.h"
#include "voice/VoiceSignals.h"

namespace cadro::testing {

class VoiceScenario {
public:
    static constexpr int Rate = 16000;
    static constexpr double LeadSeconds = 1.0;  // silence before A speaks: connecting, the channel
    static constexpr const char* Group = "qc_e2e";
    static constexpr const char* ShortWords = "Hello from rider A. The climb starts after the next bend.";

    // What A says, and whether C and D run beside A and B.
    std::string words = ShortWords;
    bool bystanders = true;

    struct App {
        std::filesystem::path dir;
        std::unique_ptr<ChildProcess> process;
        std::filesystem::path Capture() const { return dir / "in.raw"; }
        std::filesystem::path Output() const { return dir / "out.raw"; }
        // What it played, at 16 kHz mono (the engine's output is 48 kHz stereo floats).
        std::vector<float> Heard() const { return ReadOutputAs16k(Output(), 2, 48000); }
        // The last value of "<key> <seconds> s" in its voice reports.
        std::optional<double> Since(const std::string& key) const {
            const std::string log = process->Log();
            const std::regex pattern(key + " since ([0-9.]+) s[ ,]");
            std::optional<double> last;
            for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it) {
                last = std::stod((*it)[1]);
            }
            return last;
        }
    };

    // Why the scenario could not run (a missing tool or program), or empty once it ran.
    std::string skipped;
    std::string failed;
    std::vector<float> speech;   // what A said
    std::vector<float> channel;  // what the channel plays, looped
    App a, b, c, d;
    std::string serverLog;

    void Run() {
        if (!std::filesystem::exists(CADRO_APP_EXE) || !std::filesystem::exists(CADRO_SERVER_EXE)) {
            skipped = "the app or the server is not built";
            return;
        }
        if (!MakeSpeech()) return;
        channel = SpeechLike(2.0, 11);
        std::filesystem::create_directories(folder.Path() / "server" / "channels");
        WriteS16(folder.Path() / "server" / "channels" / "9999.raw", channel);

        ChildProcess server(CADRO_SERVER_EXE,
                            {"comm", "--port", "0", "--bind", "127.0.0.1", "--data", (folder.Path() / "server").string()},
                            {}, folder.Path() / "server.log");
        int port = -1;
        const std::regex listening("listening on TCP [0-9.]+:([0-9]+)");
        platform::testing::WaitUntil(
            [&] {
                std::smatch match;
                const std::string log = server.Log();
                if (std::regex_search(log, match, listening)) port = std::stoi(match[1]);
                return port > 0;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(10));
        if (port <= 0) {
            failed = "the server did not start: " + server.Log();
            return;
        }
        std::vector<float> talk(static_cast<std::size_t>(LeadSeconds * Rate), 0.0f);
        talk.insert(talk.end(), speech.begin(), speech.end());
        talk.resize(talk.size() + Rate, 0.0f);
        const double talkSeconds = 2 * LeadSeconds + static_cast<double>(talk.size()) / Rate;
        // The listeners outlast A, who starts once they are ready.
        const double listenSeconds = std::max(11.0, talkSeconds + 8);
        const std::vector<float> silence(static_cast<std::size_t>(Rate / 10), 0.0f);
        b = Start("b", port, Group, false, listenSeconds, silence);
        if (bystanders) {
            c = Start("c", port, "qc_other", false, listenSeconds, silence);
            d = Start("d", port, "9999", false, listenSeconds, silence);
        }
        const std::string restarted = "Engine audio restarted after the audio mode changed";
        const bool ready = platform::testing::WaitUntil(
            [&] { return b.process->Logged(restarted) && (!bystanders || c.process->Logged(restarted)); },
            std::chrono::seconds(15), std::chrono::milliseconds(20));
        if (!ready) {
            failed = "B and C did not get ready:\n" + b.process->Log() + (bystanders ? "\n" + c.process->Log() : "");
            return;
        }
        a = Start("a", port, Group, true, talkSeconds, talk);
        for (App* app : {&a, &b, &c, &d}) {
            if (!app->process) continue;
            if (const int status = app->process->Wait(); status != 0) {
                failed += app->dir.filename().string() + " exited with " + std::to_string(status) + ":\n" +
                          app->process->Log() + "\n";
            }
        }
        server.Terminate();
        server.Wait();
        serverLog = server.Log();
    }

    // Mouth-to-ear latency at B of A's speech sample `spoken` (an index into `speech`), heard at
    // sample `heard` of B's output (at 16 kHz), in seconds; nullopt without the device times.
    //
    // Both disk-driver devices pace themselves with sleeps, so their files drift from real time: a
    // file position becomes a moment through the device's own pace, B's output from its "F frames
    // by T" reports (else the file's length over the time it was open, until B ended), A's capture
    // from its "N samples by T" reports.
    std::optional<double> Latency(long heard, long spoken) const {
        const auto captured = a.Since("capture");
        const auto played = b.Since("output");
        const auto capturePace = CapturePace();
        if (!captured || !played || !capturePace) return std::nullopt;
        const double open = std::chrono::duration<double>(b.process->ExitedAt().time_since_epoch()).count() - *played;
        const double fileSeconds = static_cast<double>(std::filesystem::file_size(b.Output())) / (48000.0 * 8);
        // B's own count of what it sent, when it reports one: its file's length over its life also
        // counts the time B took to end after closing the output.
        const double pace = OutputPace().value_or(open > 0 ? fileSeconds / open : 1.0);
        devicePace = pace;
        const double ear = *played + static_cast<double>(heard) / Rate / pace;
        const double mouth = *captured + (LeadSeconds + static_cast<double>(spoken) / Rate) / *capturePace;
        return ear - mouth;
    }
    std::optional<double> Latency(const Match& match) const { return Latency(match.lag, 0); }
    mutable double devicePace = 1.0;  // B's device seconds per real second, from the last Latency

    // The latency of each half second of A's speech that carries sound, in the order spoken (an
    // underrun at B, which waits for the pre-fill again, shows as a later segment arriving later).
    // Once one piece is found the next is looked for near where it should follow, which keeps a
    // minute of speech quick to search. A piece is looked for as spoken and as stretched by the two
    // devices' paces: a B that follows A's clock plays A's second in A's time, which B's file holds
    // in more or fewer samples.
    std::vector<double> SegmentLatencies(std::span<const float> heard) const {
        std::vector<double> latencies;
        constexpr std::size_t Piece = Rate / 2;
        Latency(0, 0);  // for devicePace
        const double stretch = devicePace / CapturePace().value_or(devicePace);
        long expected = -1;  // where in `heard` the current piece should start
        for (std::size_t at = 0; at + Piece <= speech.size();
             at += Piece, expected += expected >= 0 ? static_cast<long>(std::lround(Piece * stretch)) : 0) {
            const std::span<const float> piece(speech.data() + at, Piece);
            if (Rms(piece) < 0.02) continue;
            std::span<const float> haystack = heard;
            long offset = 0;
            if (expected >= 0) {
                offset = std::clamp<long>(expected - Rate / 2, 0, static_cast<long>(heard.size()));
                haystack = heard.subspan(static_cast<std::size_t>(offset),
                                         std::min(heard.size() - static_cast<std::size_t>(offset), Piece + Rate));
            }
            Match match = FindIn(haystack, piece);
            if (std::abs(stretch - 1) > 1e-4) {
                const Match stretched = FindIn(haystack, Stretched(piece, stretch));
                if (stretched.score > match.score) match = stretched;
            }
            match.lag += offset;
            if (match.score < 0.5) continue;
            expected = match.lag;
            if (const auto latency = Latency(match.lag, static_cast<long>(at))) latencies.push_back(*latency);
        }
        return latencies;
    }

    // How many half seconds of A's speech carry sound (those SegmentLatencies looks for).
    std::size_t SoundingPieces() const {
        constexpr std::size_t Piece = Rate / 2;
        std::size_t pieces = 0;
        for (std::size_t at = 0; at + Piece <= speech.size(); at += Piece) {
            pieces += Rms(std::span<const float>(speech.data() + at, Piece)) >= 0.02 ? 1 : 0;
        }
        return pieces;
    }

    // `samples` resampled (linearly) to `factor` times as many.
    static std::vector<float> Stretched(std::span<const float> samples, double factor) {
        std::vector<float> out(static_cast<std::size_t>(static_cast<double>(samples.size()) * factor));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double x = static_cast<double>(i) / factor;
            const auto j = static_cast<std::size_t>(x);
            const double t = x - static_cast<double>(j);
            const float a = samples[std::min(j, samples.size() - 1)];
            const float b = samples[std::min(j + 1, samples.size() - 1)];
            out[i] = static_cast<float>(a + (b - a) * t);
        }
        return out;
    }

    // When A's speech ended, in seconds of the steady clock; nullopt without A's device times.
    std::optional<double> SpeechEnd() const {
        const auto captured = a.Since("capture");
        const auto pace = CapturePace();
        if (!captured || !pace) return std::nullopt;
        return *captured + (LeadSeconds + static_cast<double>(speech.size()) / Rate) / *pace;
    }

    // B's underrun count in its last voice report made by `by` (seconds of the steady clock).
    int UnderrunsBy(double by) const {
        const std::string log = b.process->Log();
        const std::regex pattern("([0-9]+) underruns; .* samples by ([0-9.]+) s");
        int underruns = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it) {
            if (std::stod((*it)[2]) <= by) underruns = std::stoi((*it)[1]);
        }
        return underruns;
    }

    // B's output device seconds per real second, from its last "F frames by T s" report.
    std::optional<double> OutputPace() const {
        const std::string log = b.process->Log();
        const std::regex pattern("output since ([0-9.]+) s, ([0-9]+) frames by ([0-9.]+) s");
        std::optional<double> pace;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it) {
            const double since = std::stod((*it)[1]);
            const double frames = std::stod((*it)[2]);
            const double by = std::stod((*it)[3]);
            if (by > since + 1) pace = frames / 48000 / (by - since);
        }
        return pace;
    }

    // A's capture device seconds per real second: it too sleeps between reads, a little long on a
    // busy machine, from its last "N samples by T s" report.
    std::optional<double> CapturePace() const {
        const std::string log = a.process->Log();
        const std::regex pattern("capture since ([0-9.]+) s, ([0-9]+) samples by ([0-9.]+) s");
        std::optional<double> pace;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it) {
            const double since = std::stod((*it)[1]);
            const double samples = std::stod((*it)[2]);
            const double by = std::stod((*it)[3]);
            if (by > since + 1) pace = samples / Rate / (by - since);
        }
        return pace;
    }

private:
    bool MakeSpeech() {
        const auto wav = folder.Path() / "speech.wav";
        const auto raw = folder.Path() / "speech.raw";
        const auto text = folder.Path() / "speech.txt";
        std::ofstream(text) << words;
        const std::string say = "espeak-ng -s 160 -w '" + wav.string() + "' -f '" + text.string() + "' >/dev/null 2>&1";
        const std::string convert = "sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                                    raw.string() + "' >/dev/null 2>&1";
        if (std::system(say.c_str()) != 0 || std::system(convert.c_str()) != 0) {
            skipped = "espeak-ng and sox make the speech";
            return false;
        }
        speech = ReadS16(raw);
        return !speech.empty();
    }

    App Start(const std::string& name, int port, const std::string& group, bool mic, double seconds,
              const std::vector<float>& capture) {
        App app;
        app.dir = folder.Path() / name;
        std::filesystem::create_directories(app.dir);
        WriteS16(app.Capture(), capture);
        std::vector<std::string> args = {"--headless", "--group", group, "--seconds", std::to_string(seconds)};
        if (mic) args.push_back("--mic");
        std::map<std::string, std::string> env = {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SDL_AUDIODRIVER", "disk"},
            {"SDL_DISKAUDIOFILE", app.Output().string()},
            {"SDL_DISKAUDIOFILEIN", app.Capture().string()},
            {"CADRO_COMM_PORT", std::to_string(port)},
            {"CADRO_BLE", "sim"},
            {"CADRO_DATA_DIR", (app.dir / "data").string()},
            {"CADRO_TEMP_DIR", (app.dir / "tmp").string()},
        };
        if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
            env["TSAN_OPTIONS"] = std::string(tsan) + ":suppressions=" + CADRO_VOICE_APP_TSAN_SUPP;
        }
        app.process = std::make_unique<ChildProcess>(CADRO_APP_EXE, args, env, app.dir / "log.txt");
        return app;
    }

    platform::testing::TempFolder folder;
};

}  // namespace cadro::testing
