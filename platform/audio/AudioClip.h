#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

enum class AudioClipLoadState { Loading, Loaded, Failed };

// Sound that a source plays: either PCM samples in memory (interleaved floats in -1..1, e.g. a
// silent loop or a capture ring) or an MP3 kept compressed and decoded while it plays.
//
// Threads: a clip is made Loading or Loaded; a Loading clip is completed exactly once by its loader
// (any thread) with CompleteMp3, CompletePcm or Fail. Every other field is written before the
// state is published and never changes after it, so any thread may read a clip once LoadState()
// says Loaded or Failed. PCM sample values are relaxed atomics: a capture thread may write them
// while the main or audio thread reads them.
class AudioClip {
public:
    static constexpr int MaxChannels = 8;
    // MP3 files above this size are refused rather than held in memory.
    static constexpr std::uintmax_t MaxMp3Bytes = 256u * 1024 * 1024;

    // PCM silence of `lengthSamples` frames; null when a parameter is out of range.
    static std::shared_ptr<AudioClip> Create(std::string name, std::int64_t lengthSamples, int channels,
                                             int frequency);
    // A clip for a loader to complete.
    static std::shared_ptr<AudioClip> CreatePending(std::string name);
    // Reads and parses a local MP3 file at once; the clip is named after the file.
    static std::shared_ptr<AudioClip> LoadMp3File(const std::filesystem::path& path);

    AudioClip(const AudioClip&) = delete;
    AudioClip& operator=(const AudioClip&) = delete;

    // Loader side of a pending clip; calls after the first are ignored.
    void CompleteMp3(std::vector<std::uint8_t> bytes);
    void CompleteMp3File(const std::filesystem::path& path);
    void CompletePcm(std::int64_t lengthSamples, int channels, int frequency);
    void Fail(std::string error);

    const std::string& Name() const { return name; }
    AudioClipLoadState LoadState() const { return state.load(std::memory_order_acquire); }
    bool IsLoaded() const { return LoadState() == AudioClipLoadState::Loaded; }
    // Why the load failed; empty unless Failed.
    std::string Error() const;

    // These read 0 (false) until the clip is Loaded.
    int Channels() const { return IsLoaded() ? channels : 0; }
    int Frequency() const { return IsLoaded() ? frequency : 0; }
    std::int64_t Samples() const { return IsLoaded() ? samples : 0; }  // frames per channel
    double Length() const;                                             // seconds
    bool IsCompressed() const { return IsLoaded() && !mp3.empty(); }

    // PCM clips only: copies interleaved frames from (to) the clip starting at frame
    // `offsetSamples`, wrapping around at the clip's end. False for MP3 or unloaded clips, and for
    // spans longer than the clip or not a whole number of frames.
    bool GetData(std::span<float> out, std::int64_t offsetSamples) const;
    bool SetData(std::span<const float> in, std::int64_t offsetSamples);

    // For the engine and capture: the compressed bytes of an MP3 clip, the sample storage of a PCM
    // clip (Samples() * Channels() entries).
    std::span<const std::uint8_t> Mp3Bytes() const { return mp3; }
    std::atomic<float>* Pcm() const { return pcm.get(); }

private:
    explicit AudioClip(std::string name) : name(std::move(name)) {}
    bool BeginCompletion();
    void Publish(AudioClipLoadState to) { state.store(to, std::memory_order_release); }
    // Writes from `in` when it is set, else reads into `out`.
    bool CopyRange(std::int64_t offset, std::size_t count, const float* in, float* out) const;

    const std::string name;
    std::atomic<AudioClipLoadState> state{AudioClipLoadState::Loading};
    std::atomic<bool> completing{false};  // the one loader that may complete this clip
    // Written once before the state is published (see above).
    int channels = 0;
    int frequency = 0;
    std::int64_t samples = 0;
    std::vector<std::uint8_t> mp3;
    std::unique_ptr<std::atomic<float>[]> pcm;
    std::string error;
};

}  // namespace platform
