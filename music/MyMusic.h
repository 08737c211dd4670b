#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "music/MusicAccount.h"
#include "platform/Component.h"
#include "platform/Event.h"
#include "platform/Routine.h"

namespace platform {
class WebRequest;
}

namespace cadro {

class CadroAccount;

// The rider's MP3s: the files of the phone's music folder and, when logged in, the tracks of the
// rider's music space on the server, merged into one list. Uploads phone tracks and downloads
// server tracks (one of each at a time, beside any server deletes), deletes on either side and
// adds files picked from the phone. One per app, on the root object; main thread only: every
// server call is a frame routine of this component.
class MyMusic final : public platform::Component {
public:
    enum class State {
        PhoneOnly = 0,
        UploadQueued = 1,
        Uploading = 2,
        Both = 3,
        Downloading = 4,
        DownloadQueued = 5,
        ServerOnly = 6,
    };

    struct Track {
        std::string Name;  // the file name in the music folder and on the server; the key
        MyMusic::State State = MyMusic::State::PhoneOnly;
        std::int64_t Size = 0;  // the server's size when it lists the track, else the file's; 0 unknown
        bool Deleting = false;  // a server delete is under way

        // Name without its extension: how texts for the rider name a track.
        std::string Title() const;
    };
    using TrackPtr = std::shared_ptr<Track>;

    // Free space that must remain on the phone after a download: 50 MiB.
    static constexpr std::int64_t SpaceMargin = 52428800;
    // The longest base name (UTF-16 units, without ".mp3") given to an added track.
    static constexpr std::size_t MaxBaseLength = 115;
    // The longest name given to an added track, in UTF-8 bytes with ".mp3" and any " (n)": 255
    // (a file name's limit, and the server's) less ".downloading", so its partial download fits too.
    static constexpr std::size_t MaxNameBytes = 243;
    // The most a download may bring when neither its listed size nor the server's limit is known.
    static constexpr std::int64_t MaxUnlistedTrackBytes = std::int64_t{1} << 30;
    static constexpr std::string_view SavedListName = "my_music.json";

    // The two-letter code of a state; anything above DownloadQueued gives "S-".
    static std::string_view Code(State state);
    // The cleaned file name an added file gets (before numbering): `fileName` in composed form,
    // slashes and control characters as "_", no leading dots, cut to MaxBaseLength units and
    // MaxNameBytes bytes at a character's end, ".mp3" at the end.
    static std::string CleanName(std::string_view fileName);
    // True when a name from the server can be a file of the music folder: not empty, no slash,
    // backslash or control character, not starting with ".".
    static bool IsPlainName(std::string_view name);
    // `text` as URI data: every byte but the unreserved characters percent-encoded.
    static std::string EscapeUriData(std::string_view text);

    // The app passes its account; `account` must outlive the component.
    void Init(CadroAccount& account);
    void Init(MusicAccount& account);

    void Load();
    void AddFromFiles();
    // Called by the picker with the paths of its copies.
    void Add(const std::vector<std::string>& paths);
    void Upload(TrackPtr track);
    void Download(TrackPtr track);
    void Cancel(TrackPtr track);
    void StopTransfers();
    void DeleteFromPhone(TrackPtr track);
    void DeleteFromServer(TrackPtr track, bool alsoPhone);

    const std::vector<TrackPtr>& Tracks() const { return tracks; }
    bool Loading() const { return loading; }
    const std::string& Status() const { return status; }
    std::int64_t MaxTrackBytes() const { return maxTrackBytes; }
    bool UsesServer() const;
    int Transfers() const { return static_cast<int>(uploads.size() + downloads.size()); }

    // The cache folder's "music" and the saved server list.
    static std::filesystem::path MusicDir();
    static std::filesystem::path SavedListPath();

    // The list, a track's state, Loading or Status changed.
    platform::Event<> Changed;

    // A server's music list, as far as the app reads it.
    struct ServerList {
        // Name and size (0 when the server gave none above 0); plain names only.
        std::vector<std::pair<std::string, std::int64_t>> tracks;
        std::int64_t maxTrackBytes = 0;
    };
    // The body of a list answer; nullopt when it is not a JSON object with a "tracks" array.
    // Names that are not plain are left out, each logged.
    static std::optional<ServerList> ReadList(std::string_view json);

protected:
    void Start() override;
    void Update() override;
    void OnDestroy() override;

private:
    std::string AccountKey() const;
    std::string Base() const;
    std::shared_ptr<platform::WebRequest> Request(std::shared_ptr<platform::WebRequest> request) const;
    void Rebuild(const std::optional<ServerList>& list);
    void SaveList(const std::string& server, std::int64_t userId, const std::string& body);
    std::optional<ServerList> SavedList(const std::string& server, std::int64_t userId);
    std::string UniqueName(const std::string& name) const;
    void FailBack(Track& track, State state, std::string message);
    bool DeletePhoneFile(Track& track);
    void RemoveTrack(const TrackPtr& track);
    void DeleteLeftoverDownloads();
    static std::string Explain(const platform::WebRequest& request, const Track& track, std::string_view what);

    platform::Routine ListLoad(int serial);
    platform::Routine Runner(std::vector<TrackPtr>* queue, bool* running, State queued,
                             platform::Routine (MyMusic::*transfer)(TrackPtr));
    platform::Routine UploadOne(TrackPtr track);
    platform::Routine DownloadOne(TrackPtr track);
    platform::Routine ServerDelete(TrackPtr track, bool alsoPhone);

    MusicAccount* account = nullptr;
    std::unique_ptr<MusicAccount> ownedLink;  // the adapter over the app's account
    platform::Event<>::Token accountSubscription = 0;
    std::vector<TrackPtr> tracks;
    std::vector<TrackPtr> uploads;    // the first is the one being uploaded
    std::vector<TrackPtr> downloads;  // the first is the one being downloaded
    std::vector<TrackPtr> deletes;    // server deletes under way for the current account
    // Sizes the last server list gave (above 0), by name: what a download may bring.
    std::unordered_map<std::string, std::int64_t> listedSizes;
    std::shared_ptr<platform::WebRequest> upload;
    std::shared_ptr<platform::WebRequest> download;
    bool uploadsRunning = false;
    bool downloadsRunning = false;
    std::string loadedFor;
    int accountSerial = 0;  // changes of loadedFor: an answer sent for an older one is stale
    int loadSerial = 0;
    bool loading = false;
    std::string status;
    std::int64_t maxTrackBytes = 0;
};

}  // namespace cadro
