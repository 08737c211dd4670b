/*
 * Plays received voice through a looping engine source and cuts the microphone's recording into
 * fixed PCM frames. The source's callback replaces the clip's samples with what the jitter buffer
 * yields, resampled by a step derived from the output rate. Capture treats the microphone clip as
 * a ring, with a read position that chases the recording position. The source is made on waking,
 * so starting audio before that, or without an engine, fails.
 */
#include "CommClient.Voice/EngineVoiceIO.h"

#include <algorithm>

#include "platform/Services.h"
#include "platform/audio/AudioClip.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSource.h"
#include "platform/audio/Microphone.h"

namespace LibCommClient::Voice {

// A channel is a paced stream with no mouth at the other end: no resampling toward a short fill
// for it, its buffer plays at its own rate.
EngineVoiceIO::EngineVoiceIO() : jitter(SampleRate, PrebufferMs, MaxLatencyMs) {}

// Defined here, where AudioSource is a complete type, as the unique_ptr needs to delete it.
EngineVoiceIO::~EngineVoiceIO() = default;

void EngineVoiceIO::Awake() {
    platform::AudioEngine* engine = platform::Services::Current().audio;
    if (!engine) {
        lastError = "No audio output";
        return;
    }
    source = engine->CreateSource();
    source->SetClip(platform::AudioClip::Create("silence", SampleRate, 1, SampleRate));
    source->SetLoop(true);
    UpdateStep();
    source->SetBufferCallback([this](std::span<float> data, int channels) {
        jitter.Read(data, channels, resampleStep.load(std::memory_order_relaxed));
    });
}

void EngineVoiceIO::OnDestroy() {
    Destroying.Raise();
    SetMicOn(false);
    if (source) {
        source->Stop();
        // The callback captures this object, so it is detached before the source is released.
        source->SetBufferCallback(nullptr);
        source.reset();
    }
}

void EngineVoiceIO::UpdateStep() {
    platform::AudioEngine* engine = platform::Services::Current().audio;
    const int rate = engine ? engine->OutputSampleRate() : 0;
    // At 48000 Hz output the step is 16000 / 48000, a third of an input sample per output frame.
    // With no known rate the previous step stays.
    if (rate > 0) resampleStep.store(static_cast<double>(SampleRate) / rate, std::memory_order_relaxed);
}

bool EngineVoiceIO::StartAudio() {
    jitter.Clear();
    // A re-initialised output may run at another rate.
    UpdateStep();
    if (!source) return false;
    source->Play();
    return true;
}

void EngineVoiceIO::StopAudio() {
    SetMicOn(false);
    if (source) source->Stop();
    jitter.Clear();
}

bool EngineVoiceIO::IsPlaying() const { return source && source->IsPlaying(); }

void EngineVoiceIO::SetMicOn(bool on) {
    // Switching on twice must not restart the recording or move the read position.
    if (on == micOn) return;
    platform::Microphone* microphone = platform::Services::Current().microphone;
    if (!on) {
        micOn = false;
        if (microphone) microphone->End(micDevice);
        micClip.reset();
        return;
    }
    const std::vector<std::string> devices = microphone ? microphone->Devices() : std::vector<std::string>{};
    if (devices.empty()) {
        lastError = "No microphone found";
        return;
    }
    micDevice = devices.front();
    micClip = microphone->Start(micDevice, true, MicBufferSeconds, SampleRate);
    if (!micClip) {
        lastError = "Microphone failed to start";
        return;
    }
    // A differing rate is only reported: the microphone still goes on and its samples are passed
    // along unconverted.
    if (micClip->Frequency() != SampleRate) {
        lastError = "Mic records at " + std::to_string(micClip->Frequency()) + " Hz, server expects " +
                    std::to_string(SampleRate);
    }
    micReadPos = 0;
    micOn = true;
}

bool EngineVoiceIO::ReadFrame(std::span<std::uint8_t, FrameBytes> frame) {
    if (!micOn || !micClip) return false;
    const std::int64_t length = micClip->Samples();
    if (length < FrameSamples) return false;
    const std::int64_t position = platform::Services::GetMicrophone().Position(micDevice) % length;
    // Adding length keeps the difference positive once the recording has wrapped: with length
    // 16000, read position 15680 and position 400, 720 samples are ready. Whole laps vanish in the
    // modulo, so frames have to be fetched well within the clip's length.
    const std::int64_t available = (length + position - micReadPos) % length;
    if (available < FrameSamples) return false;
    // GetData wraps at the clip's end itself, so a read across it needs no temporary arrays.
    if (!micClip->GetData(micFloats, micReadPos)) return false;
    // Advances only after a successful read, so a failed one is tried again from the same place;
    // 15680 moves on to 320.
    micReadPos = (micReadPos + FrameSamples) % length;
    ToPcm(micFloats, frame);
    return true;
}

void EngineVoiceIO::ToPcm(std::span<const float> in, std::span<std::uint8_t> out) {
    const std::size_t n = std::min(in.size(), out.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        // Clamping comes first because converting a float outside the 16-bit range is undefined.
        // 0.5 gives 16383.5, cut to 16383, stored as bytes FF 3F; -1 gives -32767, stored as 01
        // 80.
        const auto value = static_cast<std::int16_t>(std::clamp(in[i], -1.0f, 1.0f) * 32767.0f);
        const auto bits = static_cast<std::uint16_t>(value);
        out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
}

}  // namespace LibCommClient::Voice
