#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/Event.h"
#include "platform/ThreadPool.h"
#include "platform/audio/AudioSource.h"

namespace platform {
class AudioEngine;
}  // namespace platform

namespace cadro {

class CadroVoice;

// The ride's own audio when the ride is not a group ride: the rider's MP3s from the music folder,
// one after another in a loop, or an audio channel, which the voice controller joins with the
// speaker on. The choice is the "ride_music" setting and always names the track that plays.
// Main thread only; one worker thread reads the frame headers of a track's bytes, so a large
// file never holds up a frame.
class RideAudio final : public platform::Component {
public:
    static constexpr std::string_view Off = "off";
    static constexpr std::string_view TrackPrefix = "track:";
    // A track that stops this close to its end has ended; an earlier stop (an audio restart) has not.
    static constexpr double EndMarginSeconds = 0.5;
    // Clips this short or shorter are not watched for their end.
    static constexpr double WatchedSeconds = 1;
    // A restarted track resumes at least this far before its end, so it still ends by itself.
    static constexpr double ResumeMarginSeconds = 0.1;

    // `voice` (may be null: no channels) must outlive the component.
    void Init(CadroVoice* voice);

    // The cache folder's "music".
    static std::filesystem::path MusicDir();
    // "track:" followed by the file name of `path`.
    static std::string TrackSelection(const std::filesystem::path& path);

    std::string Selection() const;
    const std::vector<std::filesystem::path>& Tracks() const { return tracks; }
    bool IsActive() const { return isActive; }
    void SetIsActive(bool active) { isActive = active; }

    // The MP3 files at the top of the music folder, in case-insensitive ordinal order of name. A
    // playing track keeps its place: the next one follows it in the new list.
    void ScanTracks();
    // Makes the selection audible: a channel, a track (kept on if it already plays), or silence.
    void Apply();
    void Begin();
    // The ride ended or became a group ride: silence, and a channel is left.
    void Stop();
    // Stores the choice; during a ride it takes effect at once.
    void Select(std::string_view selection);
    // The track after the current one; the last is followed by the first.
    void Next();
    void Play(int i);

    // Tracks are playing, also while the next one loads.
    bool IsPlaying() const { return playing; }
    bool IsLoading() const { return loading; }
    // The position in Tracks() of the track being played; -1 before the first.
    int Index() const { return index; }
    const std::filesystem::path& Current() const { return current; }
    platform::AudioSource* Source() const { return source.get(); }

    // The engine's audio was re-initialised, which stopped every source: resume where it was.
    void OnEngineAudioRestarted();

    // One frame's end watch; the per-frame step.
    void WatchEnd();

protected:
    void Update() override { WatchEnd(); }
    void OnDestroy() override;

private:
    platform::Routine LoadTrack(std::filesystem::path path);
    void LoadFailed(const std::string& name, const std::string& error);
    void StopLoad();
    void StopTracks();
    void StoreSelection(const std::string& selection);

    CadroVoice* voice = nullptr;
    platform::AudioEngine* engine = nullptr;
    std::unique_ptr<platform::AudioSource> source;
    platform::Event<>::Token voiceRestartToken = 0;
    platform::Event<>::Token engineRestartToken = 0;

    std::vector<std::filesystem::path> tracks;
    std::filesystem::path current;  // the track being played, also after a rescan moved its index
    int index = -1;
    bool playing = false;
    bool loading = false;
    double lastTime = 0;  // seconds into the track, as last seen while it played
    bool wasPlaying = false;
    bool isActive = false;
    // Loads that failed one after another: once every track has failed, the music stops instead
    // of trying the same broken files for ever.
    std::size_t failedInRow = 0;
    platform::RoutineId loadRoutine = 0;

    // Reads the frame headers of loaded bytes; a task holds only its clip and bytes.
    platform::ThreadPool headerReader{1};
};

}  // namespace cadro
