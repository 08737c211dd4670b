#include "platform/voice/DesktopVoiceIO.h"

#include <SDL.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <iomanip>
#include <sstream>

#include "CommClient.Voice/JitterBuffer.h"
#include "platform/audio/AudioClip.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSource.h"
#include "platform/audio/SdlAudioSystem.h"
#include "platform/voice/EchoCanceller.h"
#include "platform/voice/EchoReference.h"

namespace platform::voice {

namespace {

constexpr int Rate = EchoCanceller::SampleRate;
constexpr int Block = EchoCanceller::BlockSamples;
// 40 ms at 16000 Hz. It must be a whole multiple of Block: ProcessBlock appends a full block and
// only then checks whether the frame is complete.
constexpr int FrameSamples = 640;
constexpr int FrameBytes = FrameSamples * 2;
// Most output frames one tap call is downmixed in at a time (larger buffers go in pieces).
constexpr std::size_t TapPieceFrames = 4096;

// Seconds on a clock that wall-clock changes do not move; only differences between two readings
// mean anything.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Clamps first, because a mix can go beyond full scale and would not fit 16 bits. 1.0 gives 32767,
// -1.5 gives -32767 and 0.5 gives 16384.
std::int16_t ToSample(float value) {
    return static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

// The output tap's state: the engine's audio thread only, after start made it, except the reference,
// which the capture thread reads.
struct DesktopVoiceIO::Tap {
    EchoReference reference;  // the output tap writes it, the capture thread reads it
    std::atomic<std::int64_t> frames{0};  // sent to the device since its output last opened
    // Null when it could not be made; Feed then does nothing.
    SpeexResamplerState* resampler = nullptr;
    std::uint32_t inRate = 0;
    // The three work buffers are allocated here so that Feed allocates none of them on the audio
    // thread. They share one size, so samples can hold whatever the resampler puts into resampled.
    std::vector<float> mono = std::vector<float>(TapPieceFrames);
    std::vector<float> resampled = std::vector<float>(TapPieceFrames);
    std::vector<std::int16_t> samples = std::vector<std::int16_t>(TapPieceFrames);

    // The lower bound keeps a rate of 0 away from the resampler; Feed switches to the real rate
    // when it is first told one.
    explicit Tap(int rate) : inRate(static_cast<std::uint32_t>(std::max(rate, 8000))) {
        resampler = speex_resampler_init(1, inRate, Rate, SPEEX_RESAMPLER_QUALITY_VOIP, nullptr);
    }
    ~Tap() {
        if (resampler) speex_resampler_destroy(resampler);
    }
    // The resampler is a raw owned pointer, so a copy would destroy it twice.
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    void Feed(std::span<const float> out, int channels, int rate) {
        if (!resampler || channels <= 0 || rate <= 0) return;
        if (static_cast<std::uint32_t>(rate) != inRate) {
            // Only after the output was reopened at another rate; the filter is rebuilt once.
            inRate = static_cast<std::uint32_t>(rate);
            speex_resampler_set_rate(resampler, inRate, Rate);
        }
        const std::size_t frames = out.size() / static_cast<std::size_t>(channels);
        this->frames.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_relaxed);
        for (std::size_t start = 0; start < frames; start += TapPieceFrames) {
            const std::size_t count = std::min(TapPieceFrames, frames - start);
            for (std::size_t f = 0; f < count; ++f) {
                float sum = 0;
                const float* frame = out.data() + (start + f) * static_cast<std::size_t>(channels);
                for (int c = 0; c < channels; ++c) sum += frame[c];
                mono[f] = sum / static_cast<float>(channels);
            }
            auto inLength = static_cast<spx_uint32_t>(count);
            auto outLength = static_cast<spx_uint32_t>(resampled.size());
            speex_resampler_process_float(resampler, 0, mono.data(), &inLength, resampled.data(), &outLength);
            for (spx_uint32_t i = 0; i < outLength; ++i) samples[i] = ToSample(resampled[i]);
            reference.Write(std::span(samples.data(), outLength));
        }
    }
};

// The capture callback's state. Everything but `lock`'s fields and the atomics belongs to SDL's
// capture thread while the device is open.
struct DesktopVoiceIO::Capture {
    std::shared_ptr<Tap> tap;  // its reference ring; null when the output cannot be tapped
    EchoCanceller canceller;
    std::array<std::int16_t, Block> nearBlock{};
    std::array<std::int16_t, Block> farBlock{};
    std::array<std::int16_t, Block> cleanBlock{};
    // Samples waiting in nearBlock; below Block whenever Receive returns.
    int nearFill = 0;
    std::array<std::int16_t, FrameSamples> frame{};
    int frameFill = 0;

    // Main thread writes, capture thread reads.
    std::atomic<bool> micOn{false};
    // Capture thread writes, main thread reads (debug info).
    std::atomic<double> erleDb{0};
    // Counters for debugInfo only. Nothing else is published through them, so relaxed order is
    // enough.
    std::atomic<std::int64_t> blocks{0};
    std::atomic<std::int64_t> captured{0};  // samples since the device started

    // Captured frames for the main thread; `lock` guards these four.
    std::mutex lock;
    std::array<std::array<std::int16_t, FrameSamples>, QueuedFramesMax> queue{};
    int queueHead = 0;
    int queueCount = 0;
    std::int64_t overflowed = 0;

    // SDL's buffer need not be a multiple of Block: the rest stays in nearBlock and the next call
    // completes it.
    void Receive(const std::int16_t* samples, std::size_t count) {
        captured.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
        // The reference hears of the whole buffer before any block of it is read below.
        if (tap) tap->reference.Align(static_cast<std::int64_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            nearBlock[static_cast<std::size_t>(nearFill++)] = samples[i];
            if (nearFill == Block) ProcessBlock();
        }
    }

    void ProcessBlock() {
        nearFill = 0;
        if (tap) {
            tap->reference.Read(farBlock);
        } else {
            // Without a tap the far end is silence, so the microphone still takes the same path
            // through the canceller.
            farBlock.fill(0);
        }
        // Runs with the microphone off too, since micOn is looked at only once a frame is full.
        // The canceller thus sees an unbroken stream and need not start afresh when the user
        // switches on.
        canceller.Process(nearBlock, farBlock, cleanBlock);
        blocks.store(canceller.Blocks(), std::memory_order_relaxed);
        erleDb.store(canceller.RecentErleDb(), std::memory_order_relaxed);
        std::copy(cleanBlock.begin(), cleanBlock.end(), frame.begin() + frameFill);
        frameFill += Block;
        if (frameFill < FrameSamples) return;
        // Reset before the microphone check, so a frame made while it is off is simply overwritten
        // by the next one.
        frameFill = 0;
        if (micOn.load(std::memory_order_acquire)) Queue();
    }

    // When the ring is full the oldest frame gives way, which bounds the delay if the main thread
    // stalls. With 4 slots, head 3 and count 4, the head wraps to 0 and the count drops to 3; the
    // new frame then lands in (0 + 3) % 4 = 3, the slot just freed.
    void Queue() {
        std::lock_guard guard(lock);
        if (queueCount == QueuedFramesMax) {
            queueHead = (queueHead + 1) % QueuedFramesMax;
            --queueCount;
            ++overflowed;
        }
        queue[static_cast<std::size_t>((queueHead + queueCount) % QueuedFramesMax)] = frame;
        ++queueCount;
    }

    // Copies the oldest frame out under the lock; on an empty ring it returns false at once and
    // leaves out untouched.
    bool Take(std::array<std::int16_t, FrameSamples>& out) {
        std::lock_guard guard(lock);
        if (queueCount == 0) return false;
        out = queue[static_cast<std::size_t>(queueHead)];
        queueHead = (queueHead + 1) % QueuedFramesMax;
        --queueCount;
        return true;
    }

    // The overflow count stays, as it is a total since start.
    void ClearQueue() {
        std::lock_guard guard(lock);
        queueHead = 0;
        queueCount = 0;
    }
};

// Received voice on its way to the voice source: the main thread writes it, the source's buffer
// callback (audio thread) reads it; the buffer locks inside, `step` is atomic.
struct DesktopVoiceIO::Playback {
    LibCommClient::Voice::JitterBuffer buffer;
    std::atomic<double> step{1.0};
    // Without drift control for now: while it learns a stream's ratio it bends speech by up to
    // 2.5 % for the first seconds, which riders would hear even with matched clocks.
    Playback(int prebufferMs, int maxLatencyMs) : buffer(Rate, prebufferMs, maxLatencyMs) {}
};

// SDL gives the length in bytes, so 1280 bytes are 640 samples. The cast relies on start asking
// for 16-bit mono and allowing SDL no other format.
void DesktopVoiceIO::CaptureCallback(void* user, std::uint8_t* stream, int length) {
    auto* state = static_cast<Capture*>(user);
    state->Receive(reinterpret_cast<const std::int16_t*>(stream), static_cast<std::size_t>(length) / 2);
}

DesktopVoiceIO::DesktopVoiceIO(AudioEngine& engine) : engine(engine) {
    // Remembered so that the destructor releases only what was really acquired.
    systemAcquired = SdlAudioSystem::Acquire();
    reinitToken = engine.Reinitialised.Subscribe([this] { OnEngineReinitialised(); });
}

// stop comes first, while the engine and the source it uses are still there. The subscription
// holds this object's pointer and must end with it, and the source goes before the audio system is
// released.
DesktopVoiceIO::~DesktopVoiceIO() {
    stop();
    engine.Reinitialised.Unsubscribe(reinitToken);
    source.reset();
    if (systemAcquired) SdlAudioSystem::Release();
}

void DesktopVoiceIO::Fail(std::string text) { error = std::move(text); }

bool DesktopVoiceIO::start(void* /*activity*/, std::int32_t sampleRate, std::int32_t frameSamples,
                           std::int32_t prebufferMs, std::int32_t maxLatencyMs) {
    // A second start changes nothing, not even the latency settings.
    if (IsStarted()) return true;
    // Frame arrays and canceller have fixed sizes, so other formats are refused rather than
    // converted.
    if (sampleRate != Rate || frameSamples != FrameSamples) {
        Fail("Unsupported voice format: " + std::to_string(sampleRate) + " Hz, " + std::to_string(frameSamples) +
             " samples per frame (only 16000 Hz, 640)");
        return false;
    }
    if (!systemAcquired) {
        Fail("No audio system");
        return false;
    }
    // The 1 asks for capture devices. SDL may answer with a negative number when it cannot list
    // them, which counts as none here.
    const int devices = SDL_GetNumAudioDevices(1);
    if (devices <= 0) {
        Fail("No capture device (audio driver " + SdlAudioSystem::DriverName() + ")");
        return false;
    }
    const char* first = SDL_GetAudioDeviceName(0, 1);
    captureName = first ? first : "default";

    auto state = std::make_unique<Capture>();
    // On a desktop the communication audio is the engine's one output: it is taken back here.
    if (!engine.IsOutputRunning() && engine.StartOutput()) outputSince = SteadySeconds();
    if (engine.IsOutputRunning()) {
        tap = std::make_shared<Tap>(engine.OutputSampleRate());
        // Set before the device opens, because the capture thread reads this pointer without a
        // lock.
        state->tap = tap;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = Rate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = 1;
    wanted.samples = FrameSamples;
    wanted.callback = CaptureCallback;
    // Moving the unique_ptr into capture later does not move the object, so this address stays
    // valid until stop.
    wanted.userdata = state.get();
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts whatever the device does to the voice format.
    const SDL_AudioDeviceID opened = SDL_OpenAudioDevice(nullptr, 1, &wanted, &obtained, 0);
    if (opened == 0) {
        Fail("Cannot open the capture device \"" + captureName + "\": " + SDL_GetError());
        tap.reset();
        return false;
    }
    // Voice needs the output as well. The device is closed before the return destroys state, which
    // its callback points to.
    if (!engine.IsOutputRunning()) {
        SDL_CloseAudioDevice(opened);
        tap.reset();
        Fail("Cannot open the audio output");
        return false;
    }
    // The callback holds its own share of the Tap, so the object lasts as long as the callback
    // does, even after the member is reset.
    tapped = tap && engine.SetOutputTap([tap = tap](std::span<const float> out, int channels, int rate) {
        tap->Feed(out, channels, rate);
    });
    // Nothing would write the reference now, so capture falls back to silence. Changing the
    // pointer is possible because the device is still paused.
    if (!tapped) state->tap.reset();
    captureDevice = opened;
    capture = std::move(state);
    StartPlayback(prebufferMs, maxLatencyMs);
    error.clear();
    // A paused capture device does not read: the first sample is taken from here on.
    SDL_PauseAudioDevice(captureDevice, 0);
    captureSince = SteadySeconds();
    return true;
}

// Each start gets a new jitter buffer with the given latencies, while the source is made once and
// kept for later starts.
void DesktopVoiceIO::StartPlayback(int prebufferMs, int maxLatencyMs) {
    playback = std::make_shared<Playback>(prebufferMs, maxLatencyMs);
    if (!source) {
        source = engine.CreateSource();
        // The looping clip keeps the source running without end; the received voice comes in
        // through the buffer callback.
        source->SetClip(AudioClip::Create("voice", Rate, 1, Rate));
        source->SetLoop(true);
    }
    // Voice samples to advance per output frame: 16000 / 48000 is about 0.333, so one sample spans
    // three frames. The lower bound of 1 avoids dividing by 0.
    playback->step.store(static_cast<double>(Rate) / std::max(engine.OutputSampleRate(), 1));
    source->SetBufferCallback([playback = playback](std::span<float> data, int channels) {
        playback->buffer.Read(data, channels, playback->step.load(std::memory_order_relaxed));
    });
    source->Play();
}

void DesktopVoiceIO::OnEngineReinitialised() {
    if (!IsStarted() || !source) return;
    // The output was reopened: every source was stopped, and the rate may be another.
    outputSince = SteadySeconds();
    if (tap) tap->frames.store(0, std::memory_order_relaxed);
    playback->step.store(static_cast<double>(Rate) / std::max(engine.OutputSampleRate(), 1));
    source->Play();
}

void DesktopVoiceIO::stop() {
    if (!IsStarted()) return;
    // Returns once the capture thread has left the callback for good.
    SDL_CloseAudioDevice(captureDevice);
    captureDevice = 0;
    // Only now can the state go: until the close above returned, the callback could still be using
    // it.
    capture.reset();
    if (tapped) engine.SetOutputTap(nullptr);
    tapped = false;
    tap.reset();
    if (source) {
        source->Stop();
        source->SetBufferCallback(nullptr);
    }
    if (playback) {
        // The last figures are kept, because getStats still reports them once the buffer is gone.
        lastBuffered = playback->buffer.BufferedSamples();
        lastUnderruns = playback->buffer.Underruns();
        lastDropped = playback->buffer.Dropped();
    }
    playback.reset();
}

void DesktopVoiceIO::setMicOn(bool on) {
    if (!capture) return;
    // Frames left from before the last switch-off would be sent late, so they are dropped on the
    // change from off to on only; repeating "on" loses nothing. Clearing comes before the store so
    // that no new frame is thrown away.
    if (on && !capture->micOn.load()) capture->ClearQueue();
    capture->micOn.store(on, std::memory_order_release);
}

// Never waits for audio: without a complete frame it returns nullopt, and each call takes at most
// one frame.
std::optional<std::vector<std::int8_t>> DesktopVoiceIO::readFrame() {
    if (!capture) return std::nullopt;
    std::array<std::int16_t, FrameSamples> samples;
    if (!capture->Take(samples)) return std::nullopt;
    std::vector<std::int8_t> bytes(FrameBytes);
    for (int i = 0; i < FrameSamples; ++i) {
        // Low byte first, whatever the machine's order. Going through unsigned keeps the shift
        // free of sign bits: 1000 is 0x03E8 and becomes the bytes -24 and 3.
        const auto bits = static_cast<std::uint16_t>(samples[static_cast<std::size_t>(i)]);
        bytes[static_cast<std::size_t>(2 * i)] = static_cast<std::int8_t>(bits & 0xFF);
        bytes[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::int8_t>(bits >> 8);
    }
    return bytes;
}

// Voice that arrives while stopped is dropped.
void DesktopVoiceIO::play(std::span<const std::int8_t> pcm) {
    if (!playback) return;
    playback->buffer.Write(std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
}

void DesktopVoiceIO::clearPlayback() {
    if (playback) playback->buffer.Clear();
}

// In this order: samples buffered, underruns, samples dropped. After stop these are the values it
// saved.
std::vector<std::int32_t> DesktopVoiceIO::getStats() {
    if (playback) {
        lastBuffered = playback->buffer.BufferedSamples();
        lastUnderruns = playback->buffer.Underruns();
        lastDropped = playback->buffer.Dropped();
    }
    return {lastBuffered, lastUnderruns, lastDropped};
}

// The text of the last failed start; a later successful one clears it.
std::optional<std::string> DesktopVoiceIO::lastError() {
    if (error.empty()) return std::nullopt;
    return error;
}

std::optional<std::string> DesktopVoiceIO::debugInfo() {
    std::ostringstream text;
    text << "driver " << SdlAudioSystem::DriverName();
    if (!capture) {
        text << "; stopped";
        if (!error.empty()) text << "; error: " << error;
        return text.str();
    }
    int queued = 0;
    std::int64_t overflowed = 0;
    {
        std::lock_guard guard(capture->lock);
        queued = capture->queueCount;
        overflowed = capture->overflowed;
    }
    text << "; capture \"" << captureName << "\" 16000 Hz mono, mic " << (capture->micOn ? "on" : "off") << ", "
         << queued << " frames queued, " << overflowed << " dropped";
    text << "; output " << engine.OutputSampleRate() << " Hz x" << engine.OutputChannels()
         << (engine.IsOutputRunning() ? "" : " (closed)");
    text << "; AEC tail " << EchoCanceller::TailSamples * 1000 / Rate << " ms, ";
    if (tapped) {
        text << "ERLE " << std::lround(capture->erleDb.load()) << " dB, reference lag "
             << tap->reference.Fill() * 1000 / Rate << " ms read at x" << std::fixed << std::setprecision(4)
             << tap->reference.Pace() << std::defaultfloat << ", " << tap->reference.Resyncs() << " resyncs";
    } else {
        text << "no reference (output cannot be tapped)";
    }
    text << ", " << capture->blocks.load() << " blocks";
    // The capture's own pace shows in how many samples it delivered by now.
    text << "; capture since " << std::fixed << std::setprecision(3) << captureSince << " s, "
         << capture->captured.load() << " samples by " << SteadySeconds() << " s, output since " << outputSince
         << " s, " << (tap ? tap->frames.load(std::memory_order_relaxed) : 0) << " frames by " << SteadySeconds()
         << " s (steady clock)" << std::defaultfloat;
    text << "; playback " << playback->buffer.BufferedSamples() * 1000 / Rate << " ms buffered, "
         << playback->buffer.Underruns() << " underruns, " << playback->buffer.Dropped() * 1000 / Rate
         << " ms dropped, playback ratio " << std::fixed << std::setprecision(5) << playback->buffer.Ratio()
         << std::defaultfloat;
    return text.str();
}

}  // namespace platform::voice
