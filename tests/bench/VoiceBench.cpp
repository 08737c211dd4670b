#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommClient.Voice/IVoiceIO.h"
#include "app/AppLog.h"
#include "bench/AllocationCounter.h"
#include "comm/CadroComm.h"
#include "platform/Host.h"
#include "platform/voice/EchoCanceller.h"
#include "server/CommServer.h"
#include "server/RunningCommServer.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"
#include "voice/LoopbackServer.h"
#include "voice/VoiceFixture.h"
#include "voice/VoiceScenario.h"
#include "voice/VoiceSignals.h"

namespace {

using namespace std::chrono_literals;
using cadro::CadroVoice;
using LibCommClient::Voice::FrameBytes;
using platform::voice::EchoCanceller;

// A voice controller with the fake plug-in, connected to the reference server and in `group`.
struct Talker {
    explicit Talker(const std::string& group) {
        cadro::AudioChannels::Reset();
        setenv(CadroVoice::PortVariable, std::to_string(server.Port()).c_str(), 1);
        voice = &host.stepped.GetHost().CreateObject("CadroApp").AddComponent<CadroVoice>();
        voice->Connect();
        voice->JoinGroup(group);
        ready = host.stepped.StepUntil([&] { return voice->VoiceStarted() && voice->Comm()->IsUdpReady(); }, 0, 10s,
                                       1ms);
        cadro::AppLog::pending().Clear();
    }
    ~Talker() { unsetenv(CadroVoice::PortVariable); }

    cadro::server::testing::RunningCommServer server{cadro::testing::LoopbackServer()};
    cadro::testing::VoiceHost host;
    CadroVoice* voice = nullptr;
    bool ready = false;
};

// One app frame while talking in a quick chat: the controller pumps the microphone (a frame on 25
// of every 60 frames, sent over UDP to the server) and the Android path hands what arrived since
// the last frame (one datagram) to the plug-in, with its statistics call. Includes the host's own
// frame and the comm controller's step.
void BM_VoiceControllerFrameTalking(benchmark::State& state) {
    Talker talker("qc_bench");
    if (!talker.ready) {
        state.SkipWithError("no connection to the server");
        return;
    }
    talker.voice->StartMicrophone();
    const std::vector<std::uint8_t> received(FrameBytes, 3);
    const std::vector<std::int8_t> captured(FrameBytes, 5);
    auto& plugin = talker.host.plugin;
    std::int64_t frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if ((frame + 1) * 25 / 60 != frame * 25 / 60) plugin.frames.push_back(captured);
        talker.voice->OnVoice(received);
        plugin.plays.clear();
        ++frame;
        state.ResumeTiming();
        talker.host.stepped.Step(0);
    }
    state.counters["sent"] = static_cast<double>(talker.voice->SentClips());
    cadro::AppLog::pending().Clear();
}
BENCHMARK(BM_VoiceControllerFrameTalking)->Unit(benchmark::kMicrosecond);

// One received datagram on the UDP receive thread, on each path: the engine path writes the jitter
// buffer (no allocation), the Android path queues a copy for the next frame.
void BM_VoiceOnVoice(benchmark::State& state) {
    const bool channel = state.range(0) == 1;
    Talker talker(channel ? "9999" : "qc_bench");
    if (!talker.ready) {
        state.SkipWithError("no connection to the server");
        return;
    }
    // Without the connection the path keeps running, and the server's own channel audio stays out.
    talker.voice->Comm()->Disconnect();
    if (!talker.voice->VoiceStarted()) {
        state.SkipWithError("the path stopped");
        return;
    }
    const std::vector<std::uint8_t> datagram(FrameBytes, 7);
    const std::uint64_t before = cadro::bench::Allocations();
    std::int64_t calls = 0;
    for (auto _ : state) {
        talker.voice->OnVoice(datagram);
        if (!channel && ++calls % 64 == 0) {
            state.PauseTiming();
            talker.host.stepped.Step(0);  // the main thread drains the queue now and then
            talker.host.plugin.plays.clear();
            state.ResumeTiming();
        }
    }
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(cadro::bench::Allocations() - before) / static_cast<double>(state.iterations()));
    state.SetLabel(channel ? "engine path" : "Android path");
    cadro::AppLog::pending().Clear();
}
BENCHMARK(BM_VoiceOnVoice)->Arg(1)->Arg(0)->Unit(benchmark::kNanosecond);

// The canceller on a synthetic echo path: far-end speech played, captured through a short room,
// 60 ms later at -6 dB with near-end noise. Reports the echo return loss enhancement after 2 s,
// how much a near-end talker loses during double talk, and the cost of one 20 ms block.
void BM_VoiceEchoCanceller(benchmark::State& state) {
    constexpr int Rate = 16000;
    constexpr int Block = EchoCanceller::BlockSamples;
    const auto far = cadro::testing::SpeechLike(8.0, 3);
    const auto echo = cadro::testing::EchoOf(far, 60, -6, 0.001);
    const auto talker = cadro::testing::SpeechLike(8.0, 21);
    // 0-4 s far end alone; 4-6 s double talk; 6-8 s far end alone again.
    std::vector<float> capture = echo;
    for (std::size_t i = 4 * Rate; i < 6 * Rate; ++i) capture[i] += talker[i];
    const auto nearS16 = cadro::testing::ToS16(capture);
    const auto farS16 = cadro::testing::ToS16(far);
    double erle = 0;
    double doubleTalkDb = 0;
    double nearOnlyDb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        EchoCanceller canceller;
        std::vector<float> out(capture.size());
        state.ResumeTiming();
        std::array<std::int16_t, Block> clean{};
        for (std::size_t at = 0; at + Block <= capture.size(); at += Block) {
            canceller.Process(std::span<const std::int16_t, Block>(nearS16.data() + at, Block),
                              std::span<const std::int16_t, Block>(farS16.data() + at, Block), clean);
            for (int i = 0; i < Block; ++i) out[at + i] = static_cast<float>(clean[i]) / 32768.0f;
        }
        state.PauseTiming();
        auto part = [](const std::vector<float>& v, double from, double to) {
            return std::span<const float>(v.data() + static_cast<std::size_t>(from * Rate),
                                          static_cast<std::size_t>((to - from) * Rate));
        };
        erle = 20 * std::log10(cadro::testing::Rms(part(capture, 2, 4)) / cadro::testing::Rms(part(out, 2, 4)));
        // The talker's share of the output during double talk: its projection on the talker (the
        // output lags the capture by one block).
        double dot = 0;
        double power = 0;
        for (std::size_t i = 4 * Rate; i < 6 * Rate; ++i) {
            dot += static_cast<double>(out[i + Block]) * talker[i];
            power += static_cast<double>(talker[i]) * talker[i];
        }
        doubleTalkDb = 20 * std::log10(std::max(dot / power, 1e-6));
        const double after =
            20 * std::log10(cadro::testing::Rms(part(capture, 6.5, 8)) / cadro::testing::Rms(part(out, 6.5, 8)));
        nearOnlyDb = after;
        state.ResumeTiming();
    }
    state.counters["erle_db_after_2s"] = erle;
    state.counters["near_talker_gain_db_double_talk"] = doubleTalkDb;
    state.counters["erle_db_after_double_talk"] = nearOnlyDb;
    state.counters["us_per_block"] = benchmark::Counter(
        static_cast<double>(capture.size() / Block) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceEchoCanceller)->Unit(benchmark::kMillisecond)->Iterations(3);

// Mouth-to-ear latency of real processes: the server and headless apps on loopback, SDL's disk
// audio driver; A's speech found in B's output by cross-correlation. One run of about 11 s.
void BM_VoiceMouthToEar(benchmark::State& state) {
    for (auto _ : state) {
        cadro::testing::VoiceScenario scenario;
        scenario.Run();
        if (!scenario.skipped.empty() || !scenario.failed.empty()) {
            state.SkipWithError((scenario.skipped + scenario.failed).c_str());
            return;
        }
        const auto heard = scenario.b.Heard();
        const auto match = cadro::testing::FindIn(heard, scenario.speech);
        auto segments = scenario.SegmentLatencies(heard);
        if (segments.empty()) {
            state.SkipWithError("B did not hear A");
            return;
        }
        state.counters["latency_ms_first"] = segments.front() * 1000;
        std::sort(segments.begin(), segments.end());
        state.counters["latency_ms_median"] = segments[segments.size() / 2] * 1000;
        state.counters["latency_ms_max"] = segments.back() * 1000;
        state.counters["correlation"] = match.score;
    }
}
BENCHMARK(BM_VoiceMouthToEar)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
