#include "platform/audio/Mixer.h"

#include <algorithm>
#include <array>
#include <utility>

namespace platform {

// A source of a Mixer.
//
// Main thread: `clip`, `stream`, `loop` and `attached`. Render side, guarded by the mixer's lock:
// every field from `renderClip` down to `pcmPos`, and `callback`, which the main thread only
// swaps under the lock. `playing` and `position` are also written there, and read by the main
// thread without the lock.
class MixerSource final : public AudioSource {
public:
    explicit MixerSource(std::shared_ptr<Mixer> owner) : mixer(std::move(owner)) {}
    ~MixerSource() override;

    void SetClip(std::shared_ptr<AudioClip> newClip) override;
    const std::shared_ptr<AudioClip>& Clip() const override { return clip; }
    void SetLoop(bool value) override;
    bool Loop() const override { return loop; }
    void SetVolume(float value) override;
    void Play() override;
    void Stop() override;
    bool IsPlaying() const override { return playing.load(std::memory_order_relaxed); }
    double Time() const override;
    void SetTime(double seconds) override;
    void SetBufferCallback(BufferCallback newCallback) override;

    // Under the mixer's lock.
    void StopLocked() {
        playing.store(false, std::memory_order_relaxed);
        MoveLocked(0);
    }
    // Writes this source's share of a buffer into `data` (zeroed here); false when silent.
    bool RenderLocked(std::span<float> data, int outChannels, int outRate);

private:
    using Pull = Mp3Stream::PullResult;
    bool Attach();
    void Detach();
    void MoveLocked(std::int64_t frame);
    Pull PullFrame(float* frame);
    Pull Advance();

    const std::shared_ptr<Mixer> mixer;
    std::shared_ptr<AudioClip> clip;
    std::shared_ptr<Mp3Stream> stream;
    bool loop = false;
    bool attached = false;  // the render side has `clip`

    const AudioClip* renderClip = nullptr;
    Mp3Stream* renderStream = nullptr;
    bool renderLoop = false;
    float volume = 1.0f;
    int clipChannels = 0;
    // Linear interpolation between input frames s0 and s1, `frac` of the way from s0.
    std::array<float, AudioClip::MaxChannels> s0{};
    std::array<float, AudioClip::MaxChannels> s1{};
    int have = 0;  // valid frames among s0, s1
    // Grows by the rate ratio after an output frame, so it can be 1 or more until Advance steps
    // the input forward.
    double frac = 0.0;
    std::int64_t pcmPos = 0;  // next PCM frame to pull
    BufferCallback callback;

    std::atomic<bool> playing{false};
    std::atomic<std::int64_t> position{0};  // clip frames
};

// Detach comes first, so a Render between the two lock scopes finds no clip and skips this source.
// The shortened list is built before locking, and `next`, declared before the guard, frees the old
// one after the unlock.
MixerSource::~MixerSource() {
    Detach();
    auto& list = mixer->sources;
    std::vector<MixerSource*> next;
    next.reserve(list.size());
    std::copy_if(list.begin(), list.end(), std::back_inserter(next), [this](auto* each) { return each != this; });
    std::lock_guard guard(mixer->lock);
    list.swap(next);
}

// Hands the current clip to the render side, once; later calls return true at once. False while
// there is no clip, it is not loaded yet or its MP3 data does not open, and then nothing has
// changed and the call can be repeated.
bool MixerSource::Attach() {
    if (attached) return true;
    if (!clip || !clip->IsLoaded()) return false;
    std::shared_ptr<Mp3Stream> newStream;
    if (clip->IsCompressed()) {
        newStream = std::make_shared<Mp3Stream>(clip);
        if (!newStream->IsOpen()) return false;
        newStream->loop.store(loop, std::memory_order_relaxed);
        mixer->decoder.Add(newStream);
    }
    {
        std::lock_guard guard(mixer->lock);
        renderClip = clip.get();
        renderStream = newStream.get();
        renderLoop = loop;
        clipChannels = clip->Channels();
        playing.store(false, std::memory_order_relaxed);
        // Also clears the interpolation state left by the previous clip and, for MP3, makes blocks
        // the decoder thread may already have produced stale.
        MoveLocked(0);
    }
    stream = std::move(newStream);
    attached = true;
    return true;
}

// The render pointers are cleared under the lock before the stream is removed and released; in the
// other order Render could still be pulling from a stream that is going away. `clip` stays set, so
// Attach can use it again.
void MixerSource::Detach() {
    {
        std::lock_guard guard(mixer->lock);
        renderClip = nullptr;
        renderStream = nullptr;
        playing.store(false, std::memory_order_relaxed);
        position.store(0, std::memory_order_relaxed);
    }
    if (stream) mixer->decoder.Remove(stream.get());
    stream.reset();
    attached = false;
}

void MixerSource::SetClip(std::shared_ptr<AudioClip> newClip) {
    Detach();
    // The old clip may be released here, which is why Detach has to drop the raw `renderClip`
    // first.
    clip = std::move(newClip);
    Attach();
}

void MixerSource::SetLoop(bool value) {
    loop = value;
    // MP3 looping happens where the decoder wraps, PCM looping in PullFrame, so the flag goes to
    // both. For MP3 it counts when the decoder reaches the end, which is ahead of what is heard.
    if (stream) stream->loop.store(value, std::memory_order_relaxed);
    std::lock_guard guard(mixer->lock);
    renderLoop = value;
}

void MixerSource::SetVolume(float value) {
    std::lock_guard guard(mixer->lock);
    volume = std::clamp(value, 0.0f, 1.0f);
}

// Does nothing if the clip cannot be attached yet; the request is not remembered. On a source that
// is already playing it does not restart the clip.
void MixerSource::Play() {
    if (!Attach()) return;
    {
        std::lock_guard guard(mixer->lock);
        playing.store(true, std::memory_order_relaxed);
    }
    mixer->decoder.Wake();
}

void MixerSource::Stop() {
    if (!attached) return;
    {
        std::lock_guard guard(mixer->lock);
        StopLocked();
    }
    mixer->decoder.Wake();
}

double MixerSource::Time() const {
    if (!attached) return 0.0;
    // Acquire, paired with the stores' release: a reader that sees the 0 of a stop then also
    // sees `playing` cleared, so reading the time before IsPlaying never misses an end.
    return static_cast<double>(position.load(std::memory_order_acquire)) / clip->Frequency();
}

void MixerSource::SetTime(double seconds) {
    if (!Attach()) return;
    const double wanted = std::max(0.0, seconds) * clip->Frequency();
    const auto last = clip->Samples() - 1;
    // Compared as doubles before the cast, so a huge time cannot overflow the integer. With 44100
    // samples at 44100 Hz, 2.0 s wants frame 88200 and gets 44099, the last one; negative times
    // give 0.
    const auto frame = wanted >= static_cast<double>(last) ? last : static_cast<std::int64_t>(wanted);
    {
        std::lock_guard guard(mixer->lock);
        MoveLocked(frame);
    }
    mixer->decoder.Wake();
}

void MixerSource::SetBufferCallback(BufferCallback newCallback) {
    {
        std::lock_guard guard(mixer->lock);
        std::swap(callback, newCallback);
    }
    // The replaced callback is destroyed here, outside the lock.
}

void MixerSource::MoveLocked(std::int64_t frame) {
    have = 0;
    frac = 0.0;
    pcmPos = frame;
    if (renderStream) renderStream->Seek(frame);
    position.store(frame, std::memory_order_release);
}

MixerSource::Pull MixerSource::PullFrame(float* frame) {
    // A stream wraps by itself when looping, so `renderLoop` matters just for the PCM path below.
    if (renderStream) return renderStream->Pull(frame);
    if (pcmPos >= renderClip->Samples()) {
        if (!renderLoop) return Pull::End;
        pcmPos = 0;
    }
    const std::atomic<float>* from = renderClip->Pcm() + pcmPos * clipChannels;
    for (int c = 0; c < clipChannels; ++c) frame[c] = from[c].load(std::memory_order_relaxed);
    ++pcmPos;
    return Pull::Frame;
}

// Makes s0 and s1 the input frames around the current output frame.
MixerSource::Pull MixerSource::Advance() {
    for (;;) {
        while (have < 2) {
            const Pull result = PullFrame(have == 0 ? s0.data() : s1.data());
            if (result != Pull::Frame) return result;
            ++have;
        }
        if (frac < 1.0) return Pull::Frame;
        frac -= 1.0;
        s0 = s1;
        have = 1;
    }
}

bool MixerSource::RenderLocked(std::span<float> data, int outChannels, int outRate) {
    if (!renderClip) return false;
    if (!playing.load(std::memory_order_relaxed)) {
        // Lets the decoder refill the ring after a stop or seek while nothing plays.
        if (renderStream) renderStream->DiscardStale();
        return false;
    }
    std::fill(data.begin(), data.end(), 0.0f);
    const double step = static_cast<double>(renderClip->Frequency()) / outRate;
    const std::size_t frames = data.size() / static_cast<std::size_t>(outChannels);
    std::array<float, AudioClip::MaxChannels> in{};
    for (std::size_t f = 0; f < frames; ++f) {
        const Pull result = Advance();
        if (result == Pull::End) {
            StopLocked();
            break;
        }
        if (result == Pull::Underrun) break;
        const auto t = static_cast<float>(frac);
        for (int c = 0; c < clipChannels; ++c) in[c] = s0[c] + (s1[c] - s0[c]) * t;
        float* out = data.data() + f * static_cast<std::size_t>(outChannels);
        if (outChannels == 1) {
            float sum = 0.0f;
            for (int c = 0; c < clipChannels; ++c) sum += in[c];
            out[0] = sum / static_cast<float>(clipChannels);
        } else {
            for (int c = 0; c < outChannels; ++c) {
                out[c] = c < clipChannels ? in[c] : (clipChannels == 1 ? in[0] : 0.0f);
            }
        }
        frac += step;
    }
    if (playing.load(std::memory_order_relaxed)) {
        position.store(renderStream ? renderStream->Position() : pcmPos, std::memory_order_release);
    }
    if (callback) callback(data, outChannels);
    if (volume != 1.0f) {
        for (float& sample : data) sample *= volume;
    }
    return true;
}

std::shared_ptr<Mixer> Mixer::Make() { return std::shared_ptr<Mixer>(new Mixer()); }

std::unique_ptr<AudioSource> Mixer::CreateSource() {
    auto source = std::make_unique<MixerSource>(shared_from_this());
    // The copy and its growth happen before locking; the swap leaves the old list in `next`, freed
    // after the unlock. The list holds raw pointers, which the source's destructor takes out
    // again.
    std::vector<MixerSource*> next = sources;
    next.push_back(source.get());
    {
        std::lock_guard guard(lock);
        sources.swap(next);
    }
    return source;
}

void Mixer::SetFormat(int sampleRate, int channelCount, int maxFrames) {
    // At least one frame of one channel, so Render does not divide by zero. 1024 frames of 2
    // channels make 2048 floats.
    std::vector<float> next(static_cast<std::size_t>(std::max(maxFrames, 1) * std::max(channelCount, 1)));
    std::lock_guard guard(lock);
    scratch.swap(next);
    rate.store(std::max(sampleRate, 1), std::memory_order_relaxed);
    channels.store(std::max(channelCount, 1), std::memory_order_relaxed);
    // `next`, the old buffer, is freed after the lock is released (declared before the guard).
}

void Mixer::Render(std::span<float> out) noexcept {
    // Done first so that the early return below leaves silence.
    std::fill(out.begin(), out.end(), 0.0f);
    std::lock_guard guard(lock);
    const int outChannels = channels.load(std::memory_order_relaxed);
    const int outRate = rate.load(std::memory_order_relaxed);
    // The scratch size in whole frames; 0 until SetFormat has run, as `scratch` starts empty.
    const std::size_t piece = scratch.size() / static_cast<std::size_t>(outChannels) * outChannels;
    if (piece == 0) return;
    for (std::size_t start = 0; start < out.size(); start += piece) {
        // With pieces of 2048 floats and 2 channels, an `out` of 5000 is mixed as 2048, 2048 and
        // 904. An incomplete frame at the end stays silent.
        const std::size_t length = std::min(piece, out.size() - start) / outChannels * outChannels;
        if (length == 0) break;
        const std::span<float> part = out.subspan(start, length);
        const std::span<float> share(scratch.data(), length);
        for (MixerSource* source : sources) {
            if (!source->RenderLocked(share, outChannels, outRate)) continue;
            for (std::size_t i = 0; i < length; ++i) part[i] += share[i];
        }
    }
    // Sources are summed without scaling, so the total may leave the range; it is limited once,
    // after the last source and before the tap.
    for (float& sample : out) sample = std::clamp(sample, -1.0f, 1.0f);
    if (tap) tap(out, outChannels, outRate);
}

void Mixer::SetOutputTap(OutputTap newTap) {
    {
        std::lock_guard guard(lock);
        std::swap(tap, newTap);
    }
    // The replaced tap is destroyed here, outside the lock.
}

// All sources stop under one lock, so no Render can mix some of them stopped and others still
// running.
void Mixer::StopAll() {
    {
        std::lock_guard guard(lock);
        for (MixerSource* source : sources) source->StopLocked();
    }
    decoder.Wake();
}

void Mixer::Shutdown() { decoder.Stop(); }

}  // namespace platform
