/*
 * Carries a call's voice between the program and the platform's voice plug-in, taking the audio
 * output away from the engine while the call runs. Received datagrams wait in a queue until the
 * frame update joins them and hands them over, while captured frames are pulled straight from the
 * plug-in. Starting and stopping must pair up, since the engine's output comes back only through a
 * failed start or a stop.
 */
#include "CommClient.Voice/AndroidVoiceIO.h"

#include <algorithm>
#include <cstring>

#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/audio/AudioEngine.h"
#include "platform/voice/FSVoiceIO.h"

namespace LibCommClient::Voice {

namespace {

platform::AudioEngine* Engine() { return platform::Services::Current().audio; }

}  // namespace

void AndroidVoiceIO::Awake() { plugin = platform::android::FSVoiceIO::Installed(); }

bool AndroidVoiceIO::StartAudio() {
    // A datagram that raced the last stop is no part of this call.
    playQueue.Clear();
    platform::AudioEngine* engine = Engine();
    if (engine) engine->StopOutput();
    const bool ok = plugin && plugin->start(nullptr, SampleRate, FrameSamples, PrebufferMs, MaxLatencyMs);
    // Until this store Play discards what it receives, so nothing queues up for a start that
    // fails.
    started.store(ok, std::memory_order_release);
    if (!ok && engine) engine->StartOutput();
    // The plug-in starts with its microphone off, also when it was switched on while the path
    // was connecting or retrying a start.
    if (ok && micOn) plugin->setMicOn(true);
    return ok;
}

void AndroidVoiceIO::StopAudio() {
    micOn = false;
    // The exchange lets only the first stop after a start reach the plug-in and restart the
    // engine's output; a repeated one just empties the queue.
    if (!started.exchange(false, std::memory_order_acq_rel)) {
        playQueue.Clear();
        return;
    }
    if (plugin) plugin->stop();
    // A Play that passed its check before the flag fell may still have queued a datagram.
    playQueue.Clear();
    debugInfo = plugin ? plugin->debugInfo().value_or("") : "";
    if (platform::AudioEngine* engine = Engine()) engine->StartOutput();
}

void AndroidVoiceIO::SetMicOn(bool on) {
    micOn = on;
    if (plugin) plugin->setMicOn(on);
}

bool AndroidVoiceIO::ReadFrame(std::span<std::uint8_t, FrameBytes> frame) {
    if (!plugin) return false;
    const auto read = plugin->readFrame();
    // A frame of any other size is discarded, because the copy below always takes FrameBytes.
    if (!read || read->size() != FrameBytes) return false;
    std::memcpy(frame.data(), read->data(), FrameBytes);
    return true;
}

void AndroidVoiceIO::Play(std::span<const std::uint8_t> pcm) {
    if (!started.load(std::memory_order_acquire)) return;
    playQueue.Enqueue(std::vector<std::uint8_t>(pcm.begin(), pcm.end()));
}

void AndroidVoiceIO::ClearPlayback() {
    playQueue.Clear();
    if (plugin) plugin->clearPlayback();
}

std::string AndroidVoiceIO::LastError() const {
    if (!plugin) return {};
    return plugin->lastError().value_or("");
}

void AndroidVoiceIO::Update() {
    if (!started.load(std::memory_order_relaxed) || !plugin) return;
    taken.clear();
    playQueue.DequeueAll(taken);
    // Sizing first allows one allocation and one call: three datagrams of 1280 bytes become a
    // single 3840-byte block.
    std::size_t total = 0;
    for (const auto& datagram : taken) total += datagram.size();
    if (total > 0) {
        joined.resize(total);
        std::size_t at = 0;
        for (const auto& datagram : taken) {
            if (datagram.empty()) continue;  // its data() may be null, which memcpy must not get
            std::memcpy(joined.data() + at, datagram.data(), datagram.size());
            at += datagram.size();
        }
        plugin->play(joined);
        taken.clear();
    }
    const std::vector<std::int32_t> stats = plugin->getStats();
    // A shorter answer leaves the previous figures standing.
    if (stats.size() >= 3) {
        bufferedSamples = stats[0];
        underruns = stats[1];
        droppedSamples = stats[2];
    }
    const double now = GetHost().Realtime();
    if (now >= nextDebugRefresh) {
        nextDebugRefresh = now + DebugRefreshSeconds;
        debugInfo = plugin->debugInfo().value_or("");
    }
}

void AndroidVoiceIO::OnDestroy() {
    // Must come before the pointer is dropped, as StopAudio needs it to stop the plug-in.
    if (started.load(std::memory_order_relaxed)) StopAudio();
    plugin = nullptr;
}

}  // namespace LibCommClient::Voice
