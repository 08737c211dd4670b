#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Component.h"
#include "platform/Event.h"
#include "platform/ImageDecoder.h"
#include "platform/Routine.h"
#include "trails/TrailEntry.h"

namespace cadro {

class VideoDownloader;

// The trail list of the selected server: shown from the saved copy at start, then fetched and
// replaced, kept when offline. Loads each trail's cover (from the phone, else the server) and is
// the front of video downloads: it checks the video's size and the free space before queueing,
// and resumes unfinished downloads after each accepted list and on return from the background.
// One per app, on the root object; main thread only.
class TrailCatalog final : public platform::Component {
public:
    enum class LoadState {
        Loading = 0,  // nothing fetched yet for this server (a saved list may be shown)
        Loaded = 1,   // the list is the one just fetched
        Saved = 2,    // the last fetch failed; an earlier list is shown
        Failed = 3,   // the fetch failed and there is no list
    };

    enum class VideoCacheState {
        NotCached = 0,
        Checking = 1,     // the size and space check is under way
        Queued = 2,
        Downloading = 3,
        Paused = 4,       // a partial file, nothing under way
        Cached = 5,
    };

    using Refused = std::function<void(const std::string&)>;

    static constexpr std::string_view LegacyContentFile = "contents.json";
    // The free space that must remain after a video download: 500 MiB.
    static constexpr std::int64_t SpareBytes = 524288000;
    // A trail not on the phone is not ridden by streaming; its download is offered instead.
    static constexpr bool AllowStreaming = false;
    // Limits on what a server sends: a real list of 100 000 trails is about 25 MB, a cover a few
    // hundred KB (a video's limit is VideoDownloader::MaxSize).
    static constexpr std::uint64_t MaxListBytes = 64 * 1024 * 1024;
    static constexpr std::uint64_t MaxCoverBytes = 8 * 1024 * 1024;
    // Covers download a few at a time, so a long list neither floods the network layer nor holds
    // up quitting.
    static constexpr int MaxCoverDownloads = 4;
    // The host whose list older installs saved as "contents.json": the first default host.
    static const std::string& LegacyServer();

    const std::vector<std::shared_ptr<TrailEntry>>& Trails() const { return trails; }
    LoadState State() const { return state; }
    bool Fetching() const { return fetching; }
    const std::string& Server() const { return server; }

    // Fetches the list again (and the channel list) unless a fetch is under way.
    void Refresh();

    // Derived on every call from the checks, the downloader and the two files.
    VideoCacheState CacheState(const TrailEntry& entry) const;
    // Share of the video on the phone, 0 to 1; -1 when no size is known.
    float Progress(const TrailEntry& entry) const;

    // Checks and queues the trail's best video; `refused` (may be empty) gets a text for the
    // rider when the download is not started.
    void Download(std::shared_ptr<TrailEntry> entry, Refused refused);
    void StartDownload(std::shared_ptr<TrailEntry> entry, Refused refused, bool resuming);
    void CancelDownload(const TrailEntry& entry);
    void CancelAllDownloads();
    // Deletes the downloaded and the partial video; a download under way goes on.
    void Purge(const TrailEntry& entry);

    // "contents-" + host + ".json" in the cache folder.
    std::filesystem::path SavedListPath(std::string_view host) const;
    VideoDownloader& Downloader() const { return *downloader; }

    // The list, State or Fetching changed.
    platform::Event<> Changed;
    // A cover was decoded and set on that entry.
    platform::Event<std::shared_ptr<TrailEntry>> CoverLoaded;
    // An automatic resume of that trail's download was refused; the reason is for the rider.
    platform::Event<std::shared_ptr<TrailEntry>, std::string> ResumeRefused;

protected:
    void Awake() override;
    void Start() override;
    void OnPause(bool paused) override;
    void OnDestroy() override;

private:
    void MoveLegacyList();
    void OnServerHostChanged();
    void UseServer(std::string host);
    // Takes a fetched or saved document; false (the list unchanged) when it is not one.
    bool Load(std::string_view json);
    void ResumeUnfinished();
    void LoadCover(const std::shared_ptr<TrailEntry>& entry);
    // Reads a HEAD's "Content-Length": the size, 0 when missing, -1 when unusable.
    static std::int64_t AnnouncedSize(const std::string& header);
    void DecodeCover(const std::filesystem::path& coverPath, const std::string& bytes);
    std::int64_t SavedVideoSize(const TrailEntry& entry) const;

    platform::Routine Fetch();
    // Takes covers off `coverQueue` until it is empty.
    platform::Routine DownloadCovers();
    platform::Routine CheckAndDownload(std::shared_ptr<TrailEntry> entry, Refused refused, bool resuming);

    std::filesystem::path cacheDir;
    std::string server;
    VideoDownloader* downloader = nullptr;  // on the same object, made in Awake
    std::vector<std::shared_ptr<TrailEntry>> trails;
    // Every cover decoded this run, by CoverPath (its native text); kept across reloads and
    // server changes, so a refetch decodes no cover twice.
    std::unordered_map<std::string, std::shared_ptr<const platform::Image>> covers;
    std::deque<std::shared_ptr<TrailEntry>> coverQueue;  // covers to download, in list order
    int coverDownloads = 0;                              // DownloadCovers routines running
    std::set<std::string> checking;  // trail ids
    LoadState state = LoadState::Loading;
    bool fetching = false;
    platform::Event<>::Token hostSubscription = 0;
};

}  // namespace cadro
