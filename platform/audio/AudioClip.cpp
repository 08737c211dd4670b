/*
 * Fills a clip once and then serves it, with only PCM sample values still changing. CompleteMp3,
 * CompletePcm and Fail first claim the clip through BeginCompletion, then write its fields, and
 * publish Loaded or Failed last. The release store in Publish pairs with the acquire load in
 * LoadState, so a reader that sees the final state also sees the fields. MP3 data is scanned for
 * its length and kept compressed, while PCM clips start as silence and are copied in and out
 * through CopyRange.
 */
#include "platform/audio/AudioClip.h"

#include <fstream>
#include <system_error>

#include "platform/audio/Mp3Decoder.h"

namespace platform {

namespace {
constexpr int MinFrequency = 1000;
constexpr int MaxFrequency = 384000;
// A day of samples at the highest rate: far beyond any clip, small enough that sizes cannot overflow.
constexpr std::int64_t MaxSamples = std::int64_t{MaxFrequency} * 86400;
}  // namespace

std::shared_ptr<AudioClip> AudioClip::Create(std::string name, std::int64_t lengthSamples, int channels,
                                             int frequency) {
    auto clip = CreatePending(std::move(name));
    clip->CompletePcm(lengthSamples, channels, frequency);
    return clip->IsLoaded() ? clip : nullptr;
}

std::shared_ptr<AudioClip> AudioClip::CreatePending(std::string name) {
    // The constructor is private, so make_shared cannot be used.
    return std::shared_ptr<AudioClip>(new AudioClip(std::move(name)));
}

std::shared_ptr<AudioClip> AudioClip::LoadMp3File(const std::filesystem::path& path) {
    auto clip = CreatePending(path.filename().string());
    clip->CompleteMp3File(path);
    // Unlike Create, a failure does not give null: the clip comes back Failed, with its error.
    return clip;
}

void AudioClip::CompleteMp3File(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        Fail("cannot read " + path.string() + ": " + ec.message());
        return;
    }
    if (size > MaxMp3Bytes) {
        Fail(path.string() + " is too large for a clip (" + std::to_string(size) + " bytes)");
        return;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    // A file that shrank since file_size gives a short read, which sets failbit and ends here.
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        Fail("cannot read " + path.string());
        return;
    }
    CompleteMp3(std::move(bytes));
}

bool AudioClip::BeginCompletion() {
    bool expected = false;
    // The state stays Loading while the winner works, so `completing`, which is never reset, is
    // what turns away a second loader.
    return LoadState() == AudioClipLoadState::Loading &&
           completing.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void AudioClip::CompleteMp3(std::vector<std::uint8_t> bytes) {
    if (!BeginCompletion()) return;
    if (bytes.empty()) {
        error = "empty MP3 data";
        Publish(AudioClipLoadState::Failed);
        return;
    }
    Mp3Decoder decoder(bytes);
    // Stays -1 when Open or Scan fails, so failure and zero length share one path.
    std::int64_t length = -1;
    if (decoder.Open() && decoder.Scan()) length = decoder.Length();
    if (length <= 0) {
        error = decoder.Error().empty() ? "no audio in the MP3 data" : decoder.Error();
        Publish(AudioClipLoadState::Failed);
        return;
    }
    channels = decoder.Channels();
    frequency = decoder.Rate();
    samples = length;
    mp3 = std::move(bytes);
    Publish(AudioClipLoadState::Loaded);
}

void AudioClip::CompletePcm(std::int64_t lengthSamples, int channelCount, int rate) {
    if (!BeginCompletion()) return;
    // These limits also bound the allocation below: at most 33,177,600,000 frames of 8 channels.
    if (lengthSamples <= 0 || lengthSamples > MaxSamples || channelCount < 1 || channelCount > MaxChannels ||
        rate < MinFrequency || rate > MaxFrequency) {
        error = "invalid PCM clip format";
        Publish(AudioClipLoadState::Failed);
        return;
    }
    const auto count = static_cast<std::size_t>(lengthSamples) * static_cast<std::size_t>(channelCount);
    pcm = std::make_unique<std::atomic<float>[]>(count);
    for (std::size_t i = 0; i < count; ++i) pcm[i].store(0.0f, std::memory_order_relaxed);
    channels = channelCount;
    frequency = rate;
    samples = lengthSamples;
    Publish(AudioClipLoadState::Loaded);
}

void AudioClip::Fail(std::string why) {
    if (!BeginCompletion()) return;
    error = std::move(why);
    Publish(AudioClipLoadState::Failed);
}

std::string AudioClip::Error() const { return LoadState() == AudioClipLoadState::Failed ? error : std::string(); }

double AudioClip::Length() const {
    // The guard also avoids dividing by the initial frequency of 0; 96000 frames at 48000 Hz give
    // 2.0.
    return IsLoaded() ? static_cast<double>(samples) / static_cast<double>(frequency) : 0.0;
}

bool AudioClip::CopyRange(std::int64_t offset, std::size_t count, const float* in, float* out) const {
    if (!IsLoaded() || !pcm) return false;
    const auto channelCount = static_cast<std::size_t>(channels);
    const auto total = static_cast<std::size_t>(samples) * channelCount;
    // Capping the count at `total` means no sample is visited twice.
    if (count % channelCount != 0 || count > total) return false;
    // % keeps the sign of the offset: in a 100-frame clip -130 becomes -30, then frame 70, which
    // in stereo is index 140.
    offset %= samples;
    if (offset < 0) offset += samples;
    std::size_t at = static_cast<std::size_t>(offset) * channelCount;
    for (std::size_t i = 0; i < count; ++i) {
        if (in) {
            pcm[at].store(in[i], std::memory_order_relaxed);
        } else {
            out[i] = pcm[at].load(std::memory_order_relaxed);
        }
        if (++at == total) at = 0;
    }
    return true;
}

bool AudioClip::GetData(std::span<float> out, std::int64_t offsetSamples) const {
    return CopyRange(offsetSamples, out.size(), nullptr, out.data());
}

bool AudioClip::SetData(std::span<const float> in, std::int64_t offsetSamples) {
    // An empty span may have null data, which CopyRange takes for a read, but with a count of 0
    // nothing is copied.
    return CopyRange(offsetSamples, in.size(), in.data(), nullptr);
}

}  // namespace platform
