/*
 * Keeps the trail list of the chosen server in memory and on disk, and starts the cover and video
 * downloads its entries need. A saved list is loaded first, then Fetch() asks the server; both go
 * through Load(), which replaces the entries, queues missing covers and resumes partial videos.
 * The waiting happens in coroutines, so the server, the list and the cover queue may change during
 * a co_await, and code after one relies on copies or checks again. VideoDownloader moves the video
 * data; this class checks size and free space before it enqueues.
 */
#include "trails/TrailCatalog.h"

#include <algorithm>
#include <span>
#include <system_error>

#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/SettingsStore.h"
#include "platform/web/WebRequest.h"
#include "trails/DeviceStorage.h"
#include "trails/VideoDownloader.h"
#include "voice/AudioChannels.h"

namespace cadro {

namespace fs = std::filesystem;
using platform::WebRequest;

namespace {
using platform::Files;

std::string NameOf(const TrailEntry& entry) { return entry.Name().value_or(""); }
}  // namespace

// The old list file carries no host name and is taken to belong to the first host, so the order of
// ServerHosts() matters here.
const std::string& TrailCatalog::LegacyServer() { return CadroPrefs::ServerHosts()[0]; }

// One file per host, so switching servers neither shows nor overwrites another server's list.
fs::path TrailCatalog::SavedListPath(std::string_view host) const {
    return cacheDir / ("contents-" + std::string(host) + ".json");
}

// --- Lifecycle ---

void TrailCatalog::Awake() {
    // Has to be set first: MoveLegacyList() and SavedListPath() build on it.
    cacheDir = platform::Services::GetPaths().CacheDir();
    std::error_code ec;
    fs::create_directories(cacheDir, ec);
    if (ec) AppLog::Add("Trail list: " + ec.message());
    downloader = &Object().AddComponent<VideoDownloader>();
    // Done before Start() reads the saved list, so that a list under its old name is found there.
    MoveLegacyList();
    hostSubscription = CadroPrefs::ServerHostChanged.Subscribe([this] { OnServerHostChanged(); });
}

void TrailCatalog::Start() {
    UseServer(CadroPrefs::ServerHost());
    Refresh();
}

void TrailCatalog::OnPause(bool paused) {
    // Coming back to the foreground picks up videos that still have a partial file; going to the
    // background does nothing.
    if (!paused) ResumeUnfinished();
}

// The handler captures `this`, so it must not stay subscribed after the object is gone.
void TrailCatalog::OnDestroy() { CadroPrefs::ServerHostChanged.Unsubscribe(hostSubscription); }

void TrailCatalog::MoveLegacyList() {
    const fs::path legacy = cacheDir / LegacyContentFile;
    std::error_code ec;
    if (!fs::exists(legacy, ec) || ec) return;
    const fs::path saved = SavedListPath(LegacyServer());
    // A list already saved for that host wins, and the old file then stays where it is. So it does
    // when either lookup fails.
    if (fs::exists(saved, ec) || ec) return;
    fs::rename(legacy, saved, ec);
    if (ec) AppLog::Add("Trail list: " + ec.message());
}

// --- The list ---

void TrailCatalog::OnServerHostChanged() {
    std::string host = CadroPrefs::ServerHost();
    // Setting the same host again keeps the list and starts no new request.
    if (host == server) return;
    UseServer(std::move(host));
    // Listeners get the new server's saved list, or an empty one, before the network answers.
    Changed.Raise();
    Refresh();
}

// Drops the old server's entries before reading, so a missing or unreadable file leaves an empty
// list and not the wrong one. Decoded covers stay, as they are kept by path.
void TrailCatalog::UseServer(std::string host) {
    server = std::move(host);
    trails.clear();
    coverQueue.clear();
    state = LoadState::Loading;
    const fs::path saved = SavedListPath(server);
    if (!Files::IsFile(saved)) return;
    std::string text;
    std::error_code ec;
    if (!Files::Read(saved, text, ec)) {
        AppLog::Add("Trail list: " + ec.message());
        return;
    }
    // The result is not needed: the state stays Loading either way until Fetch() settles it.
    Load(text);
}

void TrailCatalog::Refresh() {
    // One list request at a time. A server change during a request is not lost, because Fetch()
    // compares the host when its answer arrives.
    if (fetching) return;
    StartRoutine(Fetch());
    StartRoutine(AudioChannels::Fetch(CadroPrefs::ServerHost()));
}

platform::Routine TrailCatalog::Fetch() {
    fetching = true;
    if (trails.empty()) {
        state = LoadState::Loading;
        Changed.Raise();
    }
    // A copy, because `server` may change while the request runs. The URL, the check after the
    // wait and the saved file's name all have to mean the same host.
    const std::string host = server;
    const std::string url = "https://" + host + "/trails/contents.json";
    auto request = WebRequest::Get(url);
    request->RequireHttps().SetMaxBytes(MaxListBytes);
    request->Send();
    co_await platform::UntilDone(*request);

    if (server != host) {
        // The server changed meanwhile: this answer is for a list no longer shown.
        fetching = false;
        request.reset();
        // Starts a fetch for the new server; with `fetching` still set, Refresh() would return at
        // once.
        Refresh();
        co_return;
    }
    // Load() runs before the save, so an answer that can't be read or is refused never replaces
    // the good list on disk.
    if (request->Succeeded() && Load(request->Text())) {
        const std::string& text = request->Text();
        std::string saved;
        // The saved file starts with exactly one byte order mark: it is added when the answer has
        // none.
        if (!std::string_view(text).starts_with(platform::Text::ByteOrderMark)) saved = platform::Text::ByteOrderMark;
        saved += text;
        // The list in memory stays in use when it cannot be saved.
        std::error_code ec;
        if (!Files::WriteAtomically(SavedListPath(host), saved, ec)) {
            AppLog::Add("Trail list not saved: " + ec.message());
        }
        state = LoadState::Loaded;
    } else {
        AppLog::Add("Trail list: " + url + ": " + std::to_string(request->ResponseCode()) + " " + request->Error());
        // Failed means there is nothing to show; with entries from the disk or an earlier fetch
        // the state is Saved.
        state = trails.empty() ? LoadState::Failed : LoadState::Saved;
    }
    request.reset();
    // Cleared before Changed is raised, so a handler that calls Refresh() gets a new request.
    fetching = false;
    Changed.Raise();
}

// Each check comes before `trails` is touched, so a refused list leaves the shown one as it was.
// True means the new list is in place and Changed was raised.
bool TrailCatalog::Load(std::string_view json) {
    TrailContentsRead read = TrailContents::Read(json);
    if (!read.contents) {
        AppLog::Add("Trail list unreadable: " + read.error);
        return false;
    }
    // Every trail's URLs start with it: a list must not send the app to a local file or off TLS.
    if (!platform::IsHttpsUrl(read.contents->url_base)) {
        AppLog::Add("Trail list refused: url_base " + read.contents->url_base + " is not an https:// URL");
        return false;
    }
    std::vector<std::shared_ptr<TrailEntry>> built = TrailEntry::BuildAll(*read.contents, cacheDir);
    trails.clear();
    // Covers of the list being replaced; the new list queues its own.
    coverQueue.clear();
    trails.reserve(built.size());
    // Appended one by one: a cover decoded while loading goes to the entries listed so far.
    for (auto& entry : built) {
        trails.push_back(std::move(entry));
        LoadCover(trails.back());
    }
    // Runs on every load, so a video may already be on its way; StartDownload() skips those being
    // checked or queued.
    ResumeUnfinished();
    Changed.Raise();
    return true;
}

// --- Covers ---

void TrailCatalog::LoadCover(const std::shared_ptr<TrailEntry>& entry) {
    const auto& path = entry->CoverPath();
    if (!path) return;
    // Looks in memory, then on disk, then queues a download. Entries with the same cover path
    // share one decoded image. No CoverLoaded is raised for this hit; Load() raises Changed when
    // it is done.
    if (auto known = covers.find(path->native()); known != covers.end()) {
        entry->Cover = known->second;
        return;
    }
    // Reading is the existence check: one call per cover when a long list loads.
    std::string bytes;
    std::error_code ec;
    if (Files::Read(*path, bytes, ec)) {
        DecodeCover(*path, bytes);
        return;
    }
    if (ec != std::errc::no_such_file_or_directory) AppLog::Add("Cover: " + path->string() + ": " + ec.message());
    coverQueue.push_back(entry);
    // Each routine works until the queue is empty, so entries beyond the limit just wait for a
    // running one. The count goes up here and down at the routine's end.
    if (coverDownloads < MaxCoverDownloads) {
        ++coverDownloads;
        StartRoutine(DownloadCovers());
    }
}

platform::Routine TrailCatalog::DownloadCovers() {
    while (!coverQueue.empty()) {
        // Taken off the queue before the wait, since Load() and UseServer() may clear the queue
        // meanwhile; the shared pointer keeps the entry alive.
        const std::shared_ptr<TrailEntry> entry = std::move(coverQueue.front());
        coverQueue.pop_front();
        const std::string url = *entry->CoverUrl();
        const fs::path path = *entry->CoverPath();
        auto request = WebRequest::Get(url);
        request->RequireHttps().SetMaxBytes(MaxCoverBytes);
        request->Send();
        co_await platform::UntilDone(*request);
        if (!request->Succeeded()) {
            AppLog::Add("Cover: " + url + ": " + request->Error());
            // One failed cover doesn't stop the others. With no file and no decoded image, the
            // next Load() queues it again.
            continue;
        }
        const std::string bytes = request->TakeText();
        request.reset();
        // Saved before decoding, so the next start finds it on the phone.
        std::error_code ec;
        if (!Files::WriteAtomically(path, bytes, ec)) AppLog::Add("Cover: " + path.string() + ": " + ec.message());
        // Decoded even if saving failed, so the cover still shows in this run. It goes by path and
        // not to `entry`, because the list may have been rebuilt during the download.
        DecodeCover(path, bytes);
    }
    --coverDownloads;
}

void TrailCatalog::DecodeCover(const fs::path& coverPath, const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::shared_ptr<const platform::Image> image =
        platform::Services::GetImages().Decode(std::span<const std::uint8_t>(data, bytes.size()));
    // Data that can't be decoded leaves the entries without a cover and raises no event.
    if (!image) return;
    covers[coverPath.native()] = image;
    // Collected first: a handler of CoverLoaded may change the list.
    std::vector<std::shared_ptr<TrailEntry>> sharing;
    for (const auto& entry : trails) {
        const auto& path = entry->CoverPath();
        if (path && path->native() == coverPath.native()) sharing.push_back(entry);
    }
    for (const auto& entry : sharing) {
        entry->Cover = image;
        CoverLoaded.Raise(entry);
    }
}

// --- Downloads ---

TrailCatalog::VideoCacheState TrailCatalog::CacheState(const TrailEntry& entry) const {
    const std::string& id = entry.Id();
    // The order decides: a video being downloaded may have a partial file too, so the running
    // states are tested before the files, or it would show as Paused.
    if (checking.count(id)) return VideoCacheState::Checking;
    if (downloader->IsDownloading(id)) return VideoCacheState::Downloading;
    if (downloader->IsQueued(id)) return VideoCacheState::Queued;
    if (entry.IsCached()) return VideoCacheState::Cached;
    if (Files::IsFile(entry.PartialPath())) return VideoCacheState::Paused;
    return VideoCacheState::NotCached;
}

// Reads back the size CheckAndDownload() stored as text. 0 stands for "not known" and also covers
// text that is no number and values outside 1 to MaxSize.
std::int64_t TrailCatalog::SavedVideoSize(const TrailEntry& entry) const {
    const std::string text = platform::Services::GetSettings().GetString(entry.VideoSizeKey(), "0");
    const std::int64_t size = VideoDownloader::ParseCount(text).value_or(0);
    return size > 0 && size <= VideoDownloader::MaxSize ? size : 0;
}

float TrailCatalog::Progress(const TrailEntry& entry) const {
    const std::string& id = entry.Id();
    auto [pos, size] = downloader->Progress(id);
    // A running download reports its own position; otherwise the length of the partial file
    // counts. With 50 of 200 bytes the result is 0.25, and -1 means the size is unknown. The clamp
    // holds a partial file longer than the size at 1.
    const std::int64_t bytes = downloader->IsDownloading(id) ? pos : Files::Length(entry.PartialPath()).value_or(0);
    if (size <= 0) size = SavedVideoSize(entry);
    if (size <= 0) return -1;
    return std::clamp(static_cast<float>(static_cast<double>(bytes) / static_cast<double>(size)), 0.0f, 1.0f);
}

void TrailCatalog::Download(std::shared_ptr<TrailEntry> entry, Refused refused) {
    StartDownload(std::move(entry), std::move(refused), false);
}

void TrailCatalog::StartDownload(std::shared_ptr<TrailEntry> entry, Refused refused, bool resuming) {
    if (!entry || entry->IsCached()) return;
    const std::string& id = entry->Id();
    // Repeated calls are harmless: a video being checked or queued is not started again.
    if (checking.count(id) || downloader->IsQueued(id)) return;
    StartRoutine(CheckAndDownload(std::move(entry), std::move(refused), resuming));
}

// The parameters are taken by value because the coroutine goes on after StartDownload() has
// returned.
platform::Routine TrailCatalog::CheckAndDownload(std::shared_ptr<TrailEntry> entry, Refused refused, bool resuming) {
    const std::string id = entry->Id();
    const std::string url = entry->BestUrl();
    checking.insert(id);
    // Above 0 is a usable size, 0 means none was learned (request failed or header blank), and -1
    // means the server answered with something unusable. The last two end the routine with
    // different messages.
    std::int64_t size = 0;

    auto request = WebRequest::Head(url);
    request->RequireHttps();
    request->Send();
    co_await platform::UntilDone(*request);
    if (request->Succeeded()) {
        const std::string length = request->ResponseHeader("Content-Length");
        size = AnnouncedSize(length);
        if (size < 0) AppLog::Add("Video size: " + url + ": unusable Content-Length \"" + length + "\"");
    } else {
        AppLog::Add("Video size: " + url + ": " + request->Error());
        // It was reached, but what it said could not be read ("Content-Length: lots").
        if (request->ResponseCode() > 0 && request->ResponseCode() < 400) size = -1;
    }
    request.reset();
    // Removed before any of the returns below; an id left in the set would block later downloads
    // of this video.
    checking.erase(id);

    if (size < 0) {
        if (!resuming && refused) {
            refused("The server gave no usable size for this video, so it can't be downloaded. Try again later.");
        }
        co_return;
    }
    if (size == 0) {
        // A resume that cannot check the size stays silent: it is tried again later.
        if (!resuming && refused) refused("Couldn't reach the server to check the video's size. Try again when online.");
        co_return;
    }

    platform::SettingsStore& settings = platform::Services::GetSettings();
    // Stored before the download starts, so Progress() can still work out a fraction when the
    // downloader has no size for the video.
    settings.SetString(entry->VideoSizeKey(), std::to_string(size));
    settings.Save();

    const std::int64_t have = Files::Length(entry->PartialPath()).value_or(0);
    // size is at most VideoDownloader::MaxSize and have is a file's length, so neither this nor
    // need + SpareBytes below can overflow.
    const std::int64_t need = std::max<std::int64_t>(0, size - have);
    std::error_code ec;
    fs::create_directories(entry->LocalDir, ec);
    const std::int64_t free = DeviceStorage::AvailableBytes(entry->LocalDir.string());
    AppLog::Add(NameOf(*entry) + " " + entry->BestLabel + ": " + DeviceStorage::Format(need) + " to download, " +
                (free < 0 ? std::string("unknown") : DeviceStorage::Format(free)) + " free");

    // Unknown free space does not block: the download itself reports a full disk.
    if (free < 0 || free >= need + SpareBytes) {
        // The download may not pass the size checked here, nor so the space checked.
        downloader->Enqueue(id, url, entry->PartialPath(), entry->CachePath(), size);
    } else if (refused) {
        refused(NameOf(*entry) + " (" + entry->BestLabel + ") needs " + DeviceStorage::Format(need + SpareBytes) +
                " and this phone has " + DeviceStorage::Format(free) +
                " free. Free up space, or purge a downloaded trail, and try again.");
    }
}

// A blank header gives 0, "1000" gives 1000, and "0", "lots" or a value above MaxSize gives -1.
std::int64_t TrailCatalog::AnnouncedSize(const std::string& header) {
    if (platform::Text::IsBlank(header)) return 0;
    const std::optional<std::int64_t> size = VideoDownloader::ParseCount(header);
    return size && *size > 0 && *size <= VideoDownloader::MaxSize ? *size : -1;
}

void TrailCatalog::ResumeUnfinished() {
    for (const auto& entry : trails) {
        // A partial file without the finished video marks an interrupted download; videos never
        // started are left alone.
        if (entry->IsCached() || !Files::IsFile(entry->PartialPath())) continue;
        // The callback holds the entry itself, so the refusal can name it even if the list was
        // replaced during the check.
        StartDownload(entry, [this, entry](const std::string& reason) { ResumeRefused.Raise(entry, reason); }, true);
    }
}

void TrailCatalog::CancelDownload(const TrailEntry& entry) { downloader->Cancel(entry.Id()); }

void TrailCatalog::CancelAllDownloads() { downloader->CancelAll(); }

void TrailCatalog::Purge(const TrailEntry& entry) {
    std::error_code ec;
    // fs::remove doesn't treat a missing file as an error, so this works whether the finished
    // file, the partial one or both exist.
    fs::remove(entry.CachePath(), ec);
    fs::remove(entry.PartialPath(), ec);
    AppLog::Add("Purged " + entry.CachePath().string());
}

}  // namespace cadro
