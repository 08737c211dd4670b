#include "ride/RideAudio.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "comm/CadroComm.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/audio/AudioClip.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSource.h"
#include "platform/web/WebRequest.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace cadro {

namespace {

// A clip that a worker is completing.
class ClipReady final : public platform::Pending {
public:
    explicit ClipReady(const platform::AudioClip& clip) : clip(clip) {}
    bool IsDone() const override { return clip.LoadState() != platform::AudioClipLoadState::Loading; }

private:
    const platform::AudioClip& clip;
};

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A file's place in the order of the music folder: ordinal, ignoring case.
struct SortKey {
    std::string key;  // the name in lower case when it is ASCII, else the name itself
    bool ascii;
};

SortKey KeyOf(std::string name) {
    const bool ascii = IsAscii(name);
    if (ascii) std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return {std::move(name), ascii};
}

// ASCII keys are lowered once, so sorting thousands of names compares bytes; only other names
// need the full case folding.
bool Before(const SortKey& a, const SortKey& b) {
    if (a.ascii && b.ascii) return a.key < b.key;
    return platform::Text::CompareIgnoreCase(a.key, b.key) < 0;
}

}  // namespace

void RideAudio::Init(CadroVoice* value) {
    voice = value;
    engine = &platform::Services::GetAudio();
    source = engine->CreateSource();
    source->SetLoop(false);
    if (voice) voiceRestartToken = voice->EngineAudioRestarted.Subscribe([this] { OnEngineAudioRestarted(); });
    // The engine also re-opens a lost output by itself, without the voice controller.
    engineRestartToken = engine->Reinitialised.Subscribe([this] { OnEngineAudioRestarted(); });
    ScanTracks();
}

void RideAudio::OnDestroy() {
    StopTracks();
    if (voice) voice->EngineAudioRestarted.Unsubscribe(voiceRestartToken);
    if (engine) engine->Reinitialised.Unsubscribe(engineRestartToken);
    source.reset();
}

std::filesystem::path RideAudio::MusicDir() { return platform::Services::GetPaths().CacheDir() / "music"; }

std::string RideAudio::TrackSelection(const std::filesystem::path& path) {
    return std::string(TrackPrefix) + path.filename().string();
}

std::string RideAudio::Selection() const { return CadroPrefs::RideAudio(); }

void RideAudio::ScanTracks() {
    tracks.clear();
    const std::filesystem::path dir = MusicDir();
    struct Found {
        SortKey key;
        std::filesystem::path path;
    };
    std::vector<Found> found;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (!error) {
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            std::error_code kind;
            if (!it->is_regular_file(kind)) continue;
            std::string name = it->path().filename().string();
            // Any case of the extension: a rider's "SONG.MP3" is as much an MP3 as "song.mp3".
            if (!platform::Text::EndsWithIgnoreCase(name, ".mp3")) continue;
            found.push_back({KeyOf(std::move(name)), it->path()});
        }
    }
    if (error) {
        AppLog::Add("Music folder: " + error.message());
        return;
    }
    // Every path shares the folder, so the names decide.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return Before(a.key, b.key); });
    tracks.reserve(found.size());
    for (Found& entry : found) tracks.push_back(std::move(entry.path));
    if (!playing) return;
    // The list may have moved under the playing track: the next one is the one after it in the
    // new list or, when it is gone, the one that would have followed it.
    const auto at = std::find(tracks.begin(), tracks.end(), current);
    if (at != tracks.end()) {
        index = static_cast<int>(at - tracks.begin());
        return;
    }
    const SortKey gone = KeyOf(current.filename().string());
    const auto after =
        std::partition_point(found.begin(), found.end(), [&](const Found& f) { return !Before(gone, f.key); });
    index = static_cast<int>(after - found.begin()) - 1;
}

void RideAudio::Apply() {
    const std::string selection = Selection();
    if (AudioChannels::IsChannel(selection)) {
        StopTracks();
        if (voice) {
            voice->SetSpeakerOn(true);
            voice->JoinGroup(selection);
        }
        return;
    }
    if (voice) voice->LeaveGroup();
    if (!selection.starts_with(TrackPrefix)) {
        StopTracks();
        return;
    }
    ScanTracks();
    int chosen = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (TrackSelection(tracks[i]) == selection) {
            chosen = static_cast<int>(i);
            break;
        }
    }
    if (!playing || tracks.empty() || tracks[static_cast<std::size_t>(chosen)] != current) {
        failedInRow = 0;
        Play(chosen);
    }
}

void RideAudio::Begin() {
    isActive = true;
    Apply();
}

void RideAudio::Stop() {
    isActive = false;
    StopTracks();
    if (voice && voice->Comm() && AudioChannels::IsChannel(voice->Comm()->Group())) voice->LeaveGroup();
}

void RideAudio::Select(std::string_view selection) {
    CadroPrefs::SetRideAudio(selection);
    if (isActive) Apply();
}

void RideAudio::Next() {
    if (!playing || tracks.empty()) return;
    // -1 (the playing track was the first and is gone) is followed by the first.
    Play(static_cast<int>(static_cast<std::size_t>(index + 1) % tracks.size()));
}

void RideAudio::Play(int i) {
    if (tracks.empty()) {
        AppLog::Add("My music: no MP3s in " + MusicDir().string());
        StopTracks();
        return;
    }
    const auto count = static_cast<int>(tracks.size());
    i = ((i % count) + count) % count;
    playing = true;
    index = i;
    current = tracks[static_cast<std::size_t>(i)];
    lastTime = 0;
    wasPlaying = false;
    StoreSelection(TrackSelection(current));
    StopLoad();
    loadRoutine = StartRoutine(LoadTrack(current));
}

void RideAudio::StoreSelection(const std::string& selection) {
    // Each stored change is flushed to disk: skip the ones that change nothing.
    if (Selection() != selection) CadroPrefs::SetRideAudio(selection);
}

platform::Routine RideAudio::LoadTrack(std::filesystem::path path) {
    loading = true;
    source->Stop();
    const std::string name = path.filename().string();
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    auto request = platform::WebRequest::Get(platform::FileUrl(absolute.empty() ? path : absolute));
    // A long mix is far above the web layer's usual limit for answers kept in memory.
    request->SetMaxBytes(platform::AudioClip::MaxMp3Bytes);
    request->Send();
    co_await platform::UntilDone(*request);
    if (!request->Succeeded()) {
        loading = false;
        LoadFailed(name, request->Error());
        co_return;
    }
    // The clip keeps the bytes compressed and decodes them while it plays; only the walk over
    // the frame headers (a few ms for a 5 MB file) happens before, and not on this thread.
    auto clip = platform::AudioClip::CreatePending(name);
    auto bytes = std::make_shared<std::string>(request->TakeText());
    request.reset();
    headerReader.Post([clip, bytes] {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        clip->CompleteMp3(std::vector<std::uint8_t>(data, data + bytes->size()));
    });
    bytes.reset();
    const ClipReady ready(*clip);
    co_await platform::UntilDone(ready);
    loading = false;
    if (!clip->IsLoaded()) {
        LoadFailed(name, clip->Error());
        co_return;
    }
    failedInRow = 0;
    // The clip it replaces goes with its last owner, the source.
    source->SetClip(std::move(clip));
    lastTime = 0;
    wasPlaying = false;
    source->Play();
    AppLog::Add("My music: " + name);
}

void RideAudio::LoadFailed(const std::string& name, const std::string& error) {
    AppLog::Add("My music: " + name + ": " + error);
    ++failedInRow;
    if (tracks.size() > 1 && failedInRow < tracks.size()) {
        Next();
        return;
    }
    if (tracks.size() > 1) AppLog::Add("My music: no track in " + MusicDir().string() + " could be played");
    StopTracks();
}

void RideAudio::StopLoad() {
    if (loadRoutine != 0) StopRoutine(loadRoutine);
    loadRoutine = 0;
}

void RideAudio::StopTracks() {
    playing = false;
    loading = false;
    StopLoad();
    if (!source) return;
    source->Stop();
    if (source->Clip()) source->SetClip(nullptr);
}

void RideAudio::WatchEnd() {
    if (!playing || loading || !source->Clip()) return;
    // Time before IsPlaying: a track that ends after the first read reads as stopped, where the
    // other order would take the 0 of the ended track for its last position and never advance.
    const double time = source->Time();
    if (source->IsPlaying()) {
        lastTime = time;
        wasPlaying = true;
        return;
    }
    const platform::AudioClip& clip = *source->Clip();
    const bool watched = wasPlaying && clip.IsLoaded() && clip.Length() > WatchedSeconds;
    wasPlaying = false;
    if (watched && lastTime >= clip.Length() - EndMarginSeconds) {
        AppLog::Add("My music: " + current.filename().string() + " ended");
        Next();
    }
}

void RideAudio::OnEngineAudioRestarted() {
    // Both the voice controller and the engine report one restart: the first resumes the track.
    if (!playing || loading || !source->Clip() || source->IsPlaying()) return;
    const double length = source->Clip()->Length();
    source->SetTime(length <= 2 * ResumeMarginSeconds ? 0.0 : std::min(lastTime, length - ResumeMarginSeconds));
    source->Play();
}

}  // namespace cadro
