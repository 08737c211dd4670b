/*
 * Merges the MP3 files in the phone's music folder with the list the rider's server sends into one
 * sorted track list, and moves tracks between the two sides. A change of login leads to a load,
 * whose reply or saved copy goes through a rebuild that reads the folder and keeps the track
 * objects still being transferred or deleted. Uploads and downloads each have a queue served one
 * at a time by a routine, and a track's state tells that routine, after each wait, whether its
 * work is still wanted. Serial numbers do the same for list loads and server deletes. Server names
 * are checked and picked names cleaned before they become paths.
 */
#include "music/MyMusic.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/AppLog.h"
#include "music/MusicAccount.h"
#include "music/MusicPicker.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/web/WebRequest.h"
#include "trails/CacheStorage.h"
#include "trails/DeviceStorage.h"

namespace cadro {

namespace fs = std::filesystem;
using platform::Files;
using platform::Text;
using platform::WebRequest;
using platform::WebResult;

namespace {

// In lower case because HasMp3Extension folds only the name's letters, not this side; CleanName
// also ends every name with it.
constexpr std::string_view Mp3 = ".mp3";

// Folds ASCII letters only, so "A.MP3" and "a.mp3" both match. A name shorter than four bytes
// returns early, which keeps the subtraction below from wrapping.
bool HasMp3Extension(std::string_view name) {
    if (name.size() < Mp3.size()) return false;
    const std::string_view tail = name.substr(name.size() - Mp3.size());
    return std::equal(tail.begin(), tail.end(), Mp3.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// Decodes the UTF-8 code point at `i` and moves past it; a malformed byte reads as U+FFFD (so it
// is never a control character) and moves one byte.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // such as 0x80 fits no pattern and gives 0, which the next check treats as malformed, like a
    // sequence cut off by the end of the text.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
        i += 1;
        return 0xFFFD;
    }
    // The mask strips the length bits from the lead byte: for two bytes 0x7F >> 2 is 0x1F. So 0xC3
    // 0xA9 starts as 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        // Only the lead byte is skipped when a continuation byte is missing. In 0xC3 followed by
        // '/', the '/' is then read on its own next time, so the name checks still see it.
        if ((byte(i + k) & 0xC0) != 0x80) {
            i += 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return cp;
}

// Unicode's control characters (general category Cc): C0, DEL and C1.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The first `units` UTF-16 units of `text`, never half a surrogate pair.
std::string KeepUtf16Units(const std::string& text, std::size_t units) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        // Code points above U+FFFF take two UTF-16 units. With one unit left, such a character
        // ends the loop instead of being split.
        const std::size_t width = NextCodePoint(text, next) > 0xFFFF ? 2 : 1;
        if (used + width > units) break;
        used += width;
        i = next;
    }
    return text.substr(0, i);
}

// The longest start of `text` that is at most `bytes` long and ends at a character's end.
std::string KeepBytes(const std::string& text, std::size_t bytes) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        NextCodePoint(text, next);
        // A character that would cross the limit is left out whole: with a limit of 4, "abc"
        // followed by a two-byte character gives "abc".
        if (next > bytes) break;
        i = next;
    }
    return text.substr(0, i);
}

// A missing member and one that is not an integer, such as "12" or 1.5, both read as 0, which the
// callers treat as unknown or as no limit.
std::int64_t IntOf(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    return it->get<std::int64_t>();
}

std::string CodeText(const WebRequest& request) { return std::to_string(request.ResponseCode()); }

// "<code> <error text>" for log lines.
std::string Outcome(const WebRequest& request) { return CodeText(request) + " " + request.Error(); }

// Writes the name as a JSON string, so control characters show as escapes in the log, and
// malformed UTF-8 is replaced where the default handler would throw.
std::string Quoted(std::string_view name) {
    return nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// --- Names and codes ---

std::string MyMusic::Track::Title() const {
    // Cuts at the last dot only, so "a.b.mp3" gives "a.b"; a name without a dot is returned whole.
    const auto dot = Name.rfind('.');
    return dot == std::string::npos ? Name : Name.substr(0, dot);
}

// The first character is the server's side and the second the phone's. '-' means the track is not
// there, 'Q' that it waits to go there, and 'U' or 'D' that it is on its way. ServerOnly takes the
// default.
std::string_view MyMusic::Code(State state) {
    switch (state) {
        case State::PhoneOnly: return "-C";
        case State::UploadQueued: return "QC";
        case State::Uploading: return "UC";
        case State::Both: return "SC";
        case State::Downloading: return "SD";
        case State::DownloadQueued: return "SQ";
        default: return "S-";
    }
}

// The order matters: separators are replaced before trimming, leading dots go before the extension
// is taken off, and shortening comes before the extension is put back. "..My/Song.MP3" becomes
// "..My_Song.MP3", then "My_Song.MP3", then "My_Song", and ends as "My_Song.mp3".
std::string MyMusic::CleanName(std::string_view fileName) {
    const std::string composed = Text::Nfc(fileName);
    std::string replaced;
    replaced.reserve(composed.size());
    for (std::size_t i = 0; i < composed.size();) {
        const std::size_t start = i;
        const char32_t cp = NextCodePoint(composed, i);
        if (cp == '/' || cp == '\\' || IsControl(cp)) {
            replaced += '_';
        } else {
            replaced.append(composed, start, i - start);
        }
    }
    std::string name = Text::Trim(replaced);
    // For a name of dots alone, or an empty one, the search gives npos; the min turns that into
    // the full length, so everything is erased and the name later falls back to "music".
    name.erase(0, std::min(name.find_first_not_of('.'), name.size()));
    if (HasMp3Extension(name)) name.resize(name.size() - Mp3.size());
    // The UTF-16 limit is applied first, then the byte limit, which leaves four bytes for the
    // extension so that the finished name stays within MaxNameBytes.
    name = KeepBytes(KeepUtf16Units(name, MaxBaseLength), MaxNameBytes - Mp3.size());
    if (Text::IsBlank(name)) name = "music";
    return name + std::string(Mp3);
}

// Refuses a name where CleanName would repair it: a server track must be asked for under its exact
// name, so a changed one would no longer match. It does not ask for an MP3 extension.
bool MyMusic::IsPlainName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;  // also "." and ".."
    for (std::size_t i = 0; i < name.size();) {
        const char32_t cp = NextCodePoint(name, i);
        if (cp == '/' || cp == '\\' || IsControl(cp)) return false;
    }
    return true;
}

std::string MyMusic::EscapeUriData(std::string_view text) { return platform::PercentEncode(text); }

fs::path MyMusic::MusicDir() { return CacheStorage::MusicDir(); }

fs::path MyMusic::SavedListPath() { return platform::Services::GetPaths().CacheDir() / SavedListName; }

// --- Lifecycle ---

void MyMusic::Init(MusicAccount& musicAccount) {
    // Kept as a plain pointer, so the account must outlive this component; OnDestroy still uses it
    // to unsubscribe.
    account = &musicAccount;
    // Must run before a download starts, because it removes every partial file in the folder,
    // including one being written.
    DeleteLeftoverDownloads();
    accountSubscription = account->Changed().Subscribe([this] {
        // Changed can be raised while the server and user id stay the same; the list, queues and
        // transfers are then left alone.
        if (AccountKey() != loadedFor) Load();
    });
}

void MyMusic::Start() { Load(); }

// A finished pick reaches Add from here, on the main thread inside a frame, so Add needs no
// locking against the other methods.
void MyMusic::Update() { MusicPicker::Poll(); }

void MyMusic::OnDestroy() {
    // The subscription's callback holds `this`, so it must not stay registered after the component
    // is gone.
    if (account) account->Changed().Unsubscribe(accountSubscription);
}

void MyMusic::DeleteLeftoverDownloads() {
    const fs::path dir = MusicDir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(Files::PartialSuffix)) continue;
        // Kept apart from `ec`, which ends the loop: a file that cannot be removed is logged and
        // the rest are still tried.
        std::error_code removeError;
        fs::remove(it->path(), removeError);
        if (removeError) AppLog::Add("My music folder: " + removeError.message());
    }
    if (ec) AppLog::Add("My music folder: " + ec.message());
}

// Also false before Init. Base and Request use the account pointer unchecked, so their callers
// must have passed this test first.
bool MyMusic::UsesServer() const { return account && account->IsLoggedIn(); }

// Empty when logged out, otherwise for example "eu.example/7". Comparing it with loadedFor
// therefore detects a login, a logout, another rider and another server alike.
std::string MyMusic::AccountKey() const {
    if (!UsesServer()) return {};
    return account->Server() + "/" + std::to_string(account->UserId());
}

std::string MyMusic::Base() const { return "https://" + account->Server() + "/api/music/"; }

std::shared_ptr<WebRequest> MyMusic::Request(std::shared_ptr<WebRequest> request) const {
    // Track names from the server go into the URL: never anything but the rider's server over TLS.
    request->RequireHttps();
    // The header is read anew for each request, so a new login's token is used from the next
    // request on.
    if (auto header = account->AuthorizationHeader()) request->SetHeader("Authorization", *header);
    return request;
}

// --- The list ---

void MyMusic::Load() {
    std::string key = AccountKey();
    if (key != loadedFor) {
        // Stopped before loadedFor changes and the new list is asked for, so that no transfer
        // queued under the old login goes on under the new one and the rebuild finds empty queues.
        StopTransfers();
        deletes.clear();  // they go on, but their answers no longer touch the list
        ++accountSerial;
        if (key.empty()) {
            // The saved list goes at logout only. After a direct switch of account it stays, and
            // SavedList refuses it because the server or user id differs.
            std::error_code ignored;
            fs::remove(SavedListPath(), ignored);
        }
        loadedFor = std::move(key);
    }
    // Raised on every load, also for the same account, so of several loads under way only the
    // newest may write the list.
    ++loadSerial;
    StartRoutine(ListLoad(loadSerial));
}

// Runs up to its wait for the reply, then checks its serial before touching any member. Each way
// out either sets the list and clears `loading`, or leaves both to a newer load.
platform::Routine MyMusic::ListLoad(int serial) {
    status.clear();
    loading = true;
    Changed.Raise();
    if (!UsesServer()) {
        Rebuild(std::nullopt);
        loading = false;
        Changed.Raise();
        co_return;
    }
    // Both are taken before the wait, because the account may change during it and the reply must
    // be saved under the login that asked for it.
    const std::string server = account->Server();
    const std::int64_t userId = account->UserId();
    auto request = Request(WebRequest::Get(Base() + "list.php"));
    request->Send();
    co_await platform::UntilDone(*request);

    if (serial != loadSerial) co_return;  // a newer load owns the list now
    if (request->ResponseCode() == 401) {
        // Cleared before Expire, which raises the account's Changed and so leads to a new Load;
        // clearing it afterwards could undo the flag that load has set.
        loading = false;
        request.reset();
        account->Expire();
        co_return;
    }
    std::optional<ServerList> list;
    // A 200 whose body ReadList refuses leaves `list` empty and takes the same way as a failed
    // request: it is logged and the saved list is tried.
    if (request->Succeeded() && request->ResponseCode() == 200) list = ReadList(request->Text());
    if (list) {
        SaveList(server, userId, request->Text());
    } else {
        AppLog::Add("My music list: " + Outcome(*request));
        list = SavedList(server, userId);
        if (request->GetResult() == WebResult::ConnectionError) {
            status = list ? "Offline: the server's list from last time." : "Offline: phone tracks only.";
        } else {
            status = "The server's music list isn't available (" + CodeText(*request) + ").";
        }
    }
    request.reset();
    // Without a list, phone tracks and transfers under way still show; an empty list from the
    // server would give the same tracks but counts as a success.
    Rebuild(list);
    loading = false;
    Changed.Raise();
}

std::optional<MyMusic::ServerList> MyMusic::ReadList(std::string_view json) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // ends at the next check.
    const nlohmann::json reply = nlohmann::json::parse(Text::SkipByteOrderMark(json), nullptr, false);
    if (!reply.is_object()) return std::nullopt;
    auto found = reply.find("tracks");
    if (found == reply.end() || !found->is_array()) return std::nullopt;
    ServerList list;
    // Stays 0 when the server names no limit; UploadOne then skips its size check and DownloadOne
    // uses MaxUnlistedTrackBytes.
    list.maxTrackBytes = IntOf(reply, "max_track_bytes");
    list.tracks.reserve(found->size());
    for (const nlohmann::json& entry : *found) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        // A bad entry is passed over by itself, so one broken track does not cost the rider the
        // whole list.
        if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        const std::string& text = name->get_ref<const std::string&>();
        // A server name becomes a path in the music folder: anything else could reach outside it.
        if (!IsPlainName(text)) {
            AppLog::Add("My music list: left out the server's track " + Quoted(text));
            continue;
        }
        // A missing or negative size becomes 0, meaning unknown; Rebuild then keeps it out of
        // listedSizes.
        list.tracks.emplace_back(text, std::max<std::int64_t>(IntOf(entry, "size"), 0));
    }
    return list;
}

void MyMusic::SaveList(const std::string& server, std::int64_t userId, const std::string& body) {
    // The reply is stored unparsed as a string beside its owner, so SavedList can put it through
    // ReadList and the name checks apply to it again.
    const nlohmann::json saved{{"server", server}, {"user_id", userId}, {"reply", body}};
    std::string text(Text::ByteOrderMark);
    text += saved.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::error_code ec;
    if (!Files::WriteAtomically(SavedListPath(), text, ec)) AppLog::Add("Saving my music list: " + ec.message());
}

std::optional<MyMusic::ServerList> MyMusic::SavedList(const std::string& server, std::int64_t userId) {
    const fs::path path = SavedListPath();
    // No saved file is the normal case for a first login, so it returns without the log line that
    // a failed read gets.
    if (!Files::IsFile(path)) return std::nullopt;
    std::string text;
    std::error_code ec;
    if (!Files::Read(path, text, ec)) {
        AppLog::Add("Saved my music list: " + ec.message());
        return std::nullopt;
    }
    const nlohmann::json saved = nlohmann::json::parse(Text::SkipByteOrderMark(text), nullptr, false);
    if (!saved.is_object()) return std::nullopt;
    auto savedServer = saved.find("server");
    auto reply = saved.find("reply");
    // Server and user id must both match, or one rider would be shown another's tracks while
    // offline.
    if (savedServer == saved.end() || !savedServer->is_string() || *savedServer != server) return std::nullopt;
    if (IntOf(saved, "user_id") != userId) return std::nullopt;
    if (reply == saved.end() || !reply->is_string()) return std::nullopt;
    return ReadList(reply->get_ref<const std::string&>());
}

void MyMusic::Rebuild(const std::optional<ServerList>& list) {
    std::unordered_map<std::string, std::int64_t> serverSizes;
    if (list) {
        serverSizes.reserve(list->tracks.size());
        for (const auto& [name, size] : list->tracks) serverSizes[name] = size;  // later duplicates win
    }
    maxTrackBytes = list ? list->maxTrackBytes : 0;
    listedSizes.clear();
    for (const auto& [name, size] : serverSizes) {
        // A size of 0 is unknown and left out; as an entry it would become a download limit of 0
        // instead of giving way to the general limit.
        if (size > 0) listedSizes.emplace(name, size);
    }

    std::unordered_map<std::string, std::int64_t> phoneSizes;
    const fs::path dir = MusicDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) {
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            std::error_code typeError;
            if (!HasMp3Extension(name) || it->is_directory(typeError)) continue;
            std::error_code sizeError;
            const auto size = it->file_size(sizeError);
            // A file whose size cannot be read is still listed, with size 0, because it is there
            // and can be deleted.
            phoneSizes.emplace(std::move(name), sizeError ? 0 : static_cast<std::int64_t>(size));
        }
    }
    if (ec) AppLog::Add("My music folder: " + ec.message());

    // Tracks with work under way keep their objects. The routines hold pointers to them, so a
    // fresh object of the same name would stay in its old state while the transfer updated one
    // that is no longer listed. Later loops overwrite earlier ones.
    std::unordered_map<std::string, TrackPtr> inFlight;
    for (const auto& track : deletes) inFlight[track->Name] = track;
    for (const auto& track : uploads) inFlight[track->Name] = track;
    for (const auto& track : downloads) inFlight[track->Name] = track;  // a download wins a clash

    std::set<std::string> names;
    for (const auto& entry : phoneSizes) names.insert(entry.first);
    for (const auto& entry : serverSizes) names.insert(entry.first);
    for (const auto& entry : inFlight) names.insert(entry.first);

    std::vector<TrackPtr> built;
    built.reserve(names.size());
    for (const std::string& name : names) {
        if (auto flying = inFlight.find(name); flying != inFlight.end()) {
            built.push_back(flying->second);
            continue;
        }
        auto track = std::make_shared<Track>();
        track->Name = name;
        const auto onServer = serverSizes.find(name);
        const auto onPhone = phoneSizes.find(name);
        const bool server = onServer != serverSizes.end();
        const bool phone = onPhone != phoneSizes.end();
        track->State = server && phone ? State::Both : phone ? State::PhoneOnly : State::ServerOnly;
        // The server's size wins when both sides have the track: 500 there and 480 on the phone
        // shows 500.
        track->Size = server ? onServer->second : phone ? onPhone->second : 0;
        built.push_back(std::move(track));
    }
    std::sort(built.begin(), built.end(), [](const TrackPtr& a, const TrackPtr& b) {
        // Groups follow the order of the State enumerators, so reordering those reorders the list
        // on screen.
        if (a->State != b->State) return a->State < b->State;
        if (const int order = Text::CompareIgnoreCase(a->Name, b->Name); order != 0) return order < 0;
        return a->Name < b->Name;  // names differ exactly, so the order is total
    });
    tracks = std::move(built);
}

// --- Adding picked files ---

void MyMusic::AddFromFiles() {
    if (MusicPicker::Pick([this](const std::vector<std::string>& paths) { Add(paths); })) return;
    status = "Can't open the phone's files.";
    Changed.Raise();
}

// Compares without regard to case, against the folder and the listed tracks. With "song.mp3" on
// either side, "Song.mp3" becomes "Song (2).mp3", so a new file is not taken for a server track
// that is not on the phone.
std::string MyMusic::UniqueName(const std::string& name) const {
    std::vector<std::string> onPhone;
    std::error_code ec;
    for (fs::directory_iterator it(MusicDir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        onPhone.push_back(it->path().filename().string());
    }
    const auto taken = [&](const std::string& candidate) {
        const auto same = [&](const std::string& other) { return Text::EqualsIgnoreCase(candidate, other); };
        return std::any_of(onPhone.begin(), onPhone.end(), same) ||
               std::any_of(tracks.begin(), tracks.end(), [&](const TrackPtr& t) { return same(t->Name); });
    };
    // Relies on the name ending in ".mp3", as CleanName leaves it; a shorter name would make the
    // length wrap.
    const std::string base = name.substr(0, name.size() - Mp3.size());
    std::string candidate = name;
    for (int n = 2; taken(candidate); ++n) {
        const std::string number = " (" + std::to_string(n) + ")" + std::string(Mp3);
        // Each try starts again from the base, shortened to fit its number: " (2).mp3" takes 8
        // bytes, " (10).mp3" takes 9.
        candidate = KeepBytes(base, MaxNameBytes - number.size()) + number;
    }
    return candidate;
}

void MyMusic::Add(const std::vector<std::string>& paths) {
    std::size_t index = 0;
    const fs::path dir = MusicDir();
    for (const std::string& path : paths) {
        // Earlier files of the same pick are already in the folder and in `tracks`, so two picked
        // files with equal names get different ones.
        const std::string name = UniqueName(CleanName(fs::path(path).filename().string()));
        const fs::path target = dir / name;
        std::error_code ec;
        fs::create_directories(dir, ec);
        // With no overwrite option, an existing target is reported as an error and keeps its
        // content.
        if (!ec) fs::copy_file(path, target, fs::copy_options::none, ec);
        if (ec) {
            // A copy cut short must not stay behind as a track; a clash was never ours.
            std::error_code ignored;
            if (ec != std::errc::file_exists) fs::remove(target, ignored);
            AppLog::Add("My music: adding " + name + ": " + ec.message());
            status = "Couldn't add " + name.substr(0, name.size() - Mp3.size()) + ".";
            continue;
        }
        std::error_code ignored;
        fs::remove(path, ignored);  // the next pick empties the folder anyway
        auto track = std::make_shared<Track>();
        track->Name = name;
        track->Size = Files::Length(target).value_or(0);
        // Picked files go to the top in the order they were picked. The index is capped because
        // Upload raises Changed inside this loop, and a listener could have shortened the list.
        tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(std::min(index, tracks.size())), track);
        ++index;
        AppLog::Add("My music: added " + name);
        if (UsesServer()) Upload(track);
    }
    // Raised even when every copy failed, so the status text is shown.
    Changed.Raise();
}

// --- Transfers ---

void MyMusic::FailBack(Track& track, State state, std::string message) {
    track.State = state;
    status = std::move(message);
    Changed.Raise();
}

void MyMusic::Upload(TrackPtr track) {
    // The state check makes a repeated call harmless: once queued, the track is no longer
    // PhoneOnly and cannot enter the queue twice.
    if (!track || !UsesServer() || track->State != State::PhoneOnly) return;
    track->State = State::UploadQueued;
    uploads.push_back(track);
    Changed.Raise();
    // The track is queued before this test, so a runner already at work finds it when its current
    // transfer ends.
    if (!uploadsRunning) StartRoutine(Runner(&uploads, &uploadsRunning, State::UploadQueued, &MyMusic::UploadOne));
}

void MyMusic::Download(TrackPtr track) {
    if (!track || !UsesServer() || track->State != State::ServerOnly) return;
    track->State = State::DownloadQueued;
    downloads.push_back(track);
    Changed.Raise();
    if (!downloadsRunning) {
        StartRoutine(Runner(&downloads, &downloadsRunning, State::DownloadQueued, &MyMusic::DownloadOne));
    }
}

// The upload and the download runner: one transfer at a time from the front of `queue`. The
// pointers are to this component's own fields, which outlive its routines.
platform::Routine MyMusic::Runner(std::vector<TrackPtr>* queue, bool* running, State queued,
                                  platform::Routine (MyMusic::*transfer)(TrackPtr)) {
    *running = true;
    while (!queue->empty()) {
        // The local pointer keeps the track alive if Cancel or StopTransfers empties the queue
        // during the transfer. The track stays at the front meanwhile, where Rebuild and those two
        // can find it.
        TrackPtr track = queue->front();
        co_await (this->*transfer)(track);
        // It leaves the queue unless it was cancelled and queued again meanwhile: then it waits
        // for a new turn.
        if (!queue->empty() && queue->front() == track && track->State != queued) queue->erase(queue->begin());
    }
    *running = false;
}

platform::Routine MyMusic::UploadOne(TrackPtr track) {
    const fs::path file = MusicDir() / track->Name;
    const std::int64_t size = Files::Length(file).value_or(0);
    // A missing file and an empty one both give 0 and get the same message.
    if (size <= 0) {
        FailBack(*track, State::PhoneOnly, track->Title() + " isn't on the phone any more.");
        co_return;
    }
    if (maxTrackBytes > 0 && size > maxTrackBytes) {
        FailBack(*track, State::PhoneOnly,
                 track->Title() + " is over the server's " + DeviceStorage::Format(maxTrackBytes) + " limit.");
        co_return;
    }
    track->State = State::Uploading;
    Changed.Raise();
    auto request = Request(WebRequest::Create(WebRequest::Method::Post, Base() + "upload.php?name=" + EscapeUriData(track->Name)));
    request->SetBodyFile(file).SetHeader("Content-Type", "audio/mpeg");
    // Shared with the member so that Cancel and StopTransfers can abort it; the local pointer
    // keeps the request alive for reading the result afterwards.
    upload = request;
    request->Send();
    co_await platform::UntilDone(*request);
    upload.reset();

    if (track->State != State::Uploading) co_return;  // cancelled or stopped meanwhile
    const long code = request->ResponseCode();
    // A 409 counts as success, since the server already holds a track of that name. Size becomes
    // the phone's length in both cases.
    if (code == 201 || code == 409) {
        track->State = State::Both;
        track->Size = size;
        AppLog::Add("My music: uploaded " + track->Name + (code == 409 ? " (already there)" : ""));
        Changed.Raise();
    } else if (code == 401) {
        // Set before Expire, whose Changed can lead to Load and StopTransfers while this routine
        // is still running.
        track->State = State::PhoneOnly;
        request.reset();
        account->Expire();
    } else {
        AppLog::Add("My music: upload " + track->Name + ": " + Outcome(*request));
        FailBack(*track, State::PhoneOnly, Explain(*request, *track, "upload"));
    }
}

platform::Routine MyMusic::DownloadOne(TrackPtr track) {
    const fs::path dir = MusicDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::int64_t free = DeviceStorage::AvailableBytes(dir.string());
    // A negative value means the free space is unknown, and the download is tried anyway.
    if (free >= 0 && free < track->Size + SpaceMargin) {
        FailBack(*track, State::ServerOnly, "Not enough space on the phone for " + track->Title() + ".");
        co_return;
    }
    track->State = State::Downloading;
    Changed.Raise();
    const fs::path final = dir / track->Name;
    // In the same folder as the final file, so the later rename does not cross file systems. If
    // the app ends midway, DeleteLeftoverDownloads finds it by its suffix.
    const fs::path partial = dir / (track->Name + std::string(Files::PartialSuffix));
    auto request = Request(WebRequest::Get(Base() + "file.php?name=" + EscapeUriData(track->Name)));
    request->SetTargetFile(partial, platform::FileMode::Replace, true);
    // Never more than the server said it holds. Size may be the phone's length of a copy the
    // server already had (409), so only the list's size counts, else the server's limit.
    std::int64_t most = maxTrackBytes > 0 ? maxTrackBytes : MaxUnlistedTrackBytes;
    // With a limit of 20,000,000 and a listed size of 5,000,000, at most 5,000,000 bytes are
    // accepted.
    if (const auto listed = listedSizes.find(track->Name); listed != listedSizes.end()) most = listed->second;
    request->SetMaxBytes(static_cast<std::uint64_t>(most));
    download = request;
    request->Send();
    co_await platform::UntilDone(*request);
    download.reset();

    const bool ok = request->Succeeded() && request->ResponseCode() == 200;
    std::string message;
    if (!ok) {
        // Built here because Explain reads the request, which is released before the message is
        // used.
        message = Explain(*request, *track, "download");
        AppLog::Add("My music: download " + track->Name + ": " + Outcome(*request));
    }
    std::error_code ignored;
    // A 401 logs the rider out only if the download is still wanted; after a cancel or a change of
    // login, it may concern a login no longer in use.
    if (request->ResponseCode() == 401 && track->State == State::Downloading) {
        fs::remove(partial, ignored);
        track->State = State::ServerOnly;
        request.reset();
        account->Expire();
        co_return;
    }
    request.reset();
    // Checked even after a complete download: a track cancelled at the last moment must not turn
    // up on the phone.
    if (track->State != State::Downloading) {
        fs::remove(partial, ignored);
        co_return;
    }
    if (!ok) {
        fs::remove(partial, ignored);
        FailBack(*track, State::ServerOnly, message);
        co_return;
    }
    // rename replaces an existing file in one step, so the track is never missing meanwhile.
    fs::rename(partial, final, ec);
    if (ec) {
        fs::remove(partial, ignored);
        FailBack(*track, State::ServerOnly, "Couldn't save " + track->Title() + ": " + ec.message());
        co_return;
    }
    track->State = State::Both;
    AppLog::Add("My music: downloaded " + track->Name);
    Changed.Raise();
}

void MyMusic::Cancel(TrackPtr track) {
    if (!track) return;
    // Out of its queue and back to where it is; its request is aborted when it is the one moving.
    const auto stop = [&](std::vector<TrackPtr>& queue, State back, State moving, WebRequest* request) {
        // Read before the state is overwritten below; a track that was only queued must not abort
        // the request of another one.
        const bool inFlight = track->State == moving;
        // With A and B queued and A moving, cancelling A leaves B at the front. When A's transfer
        // returns, Runner sees that the front is not A and does not remove B.
        std::erase(queue, track);
        track->State = back;
        // Aborted last, so the waiting routine finds the changed state and reports no failure to
        // the rider.
        if (inFlight && request) request->Abort();
    };
    switch (track->State) {
        case State::UploadQueued:
        case State::Uploading: stop(uploads, State::PhoneOnly, State::Uploading, upload.get()); break;
        case State::Downloading:
        case State::DownloadQueued: stop(downloads, State::ServerOnly, State::Downloading, download.get()); break;
        default: return;
    }
    Changed.Raise();
}

void MyMusic::StopTransfers() {
    // States are set before the aborts for the same reason as in Cancel, and before the queues are
    // cleared, since the loops find the tracks through them.
    for (const auto& track : uploads) track->State = State::PhoneOnly;
    for (const auto& track : downloads) track->State = State::ServerOnly;
    uploads.clear();
    downloads.clear();
    if (upload) upload->Abort();
    if (download) download->Abort();
}

// --- Deleting ---

void MyMusic::RemoveTrack(const TrackPtr& track) { std::erase(tracks, track); }

bool MyMusic::DeletePhoneFile(Track& track) {
    std::error_code ec;
    // A file that is already gone is no error for remove, so it counts as deleted. Changing the
    // state and raising Changed is left to the callers.
    fs::remove(MusicDir() / track.Name, ec);
    if (ec) {
        AppLog::Add("My music: deleting " + track.Name + ": " + ec.message());
        status = "Couldn't delete " + track.Title() + " from the phone.";
        return false;
    }
    AppLog::Add("My music: deleted " + track.Name + " from the phone");
    return true;
}

void MyMusic::DeleteFromPhone(TrackPtr track) {
    // Queued and moving tracks are refused, so a file is not deleted while it is being uploaded.
    if (!track || (track->State != State::Both && track->State != State::PhoneOnly)) return;
    if (DeletePhoneFile(*track)) {
        if (track->State == State::Both) {
            track->State = State::ServerOnly;
        } else {
            RemoveTrack(track);
        }
    }
    Changed.Raise();
}

void MyMusic::DeleteFromServer(TrackPtr track, bool alsoPhone) {
    // Deleting is separate from State, so the track keeps its place in the list while a second
    // request for it is held off.
    if (!track || track->Deleting || !UsesServer()) return;
    if (track->State != State::ServerOnly && track->State != State::Both) return;
    StartRoutine(ServerDelete(std::move(track), alsoPhone));
}

platform::Routine MyMusic::ServerDelete(TrackPtr track, bool alsoPhone) {
    track->Deleting = true;
    // Being in `deletes` makes a Rebuild during the wait keep this object, so the answer changes
    // the track that is on screen.
    deletes.push_back(track);
    Changed.Raise();
    const int sentFor = accountSerial;
    auto request = Request(WebRequest::Post(Base() + "delete.php", nlohmann::json{{"name", track->Name}}.dump(),
                                            "application/json"));
    request->Send();
    co_await platform::UntilDone(*request);
    track->Deleting = false;
    std::erase(deletes, track);

    const long code = request->ResponseCode();
    // A 404 means the server no longer has it, which is what was asked for.
    const bool gone = code == 204 || code == 404;
    if (sentFor != accountSerial) {
        // Another login (or the same one again) owns the list and the phone's files now: a 401
        // was about the old token, and a track of the new list is not this one.
        if (gone) AppLog::Add("My music: deleted " + track->Name + " from the server");
        co_return;
    }
    if (gone) {
        AppLog::Add("My music: deleted " + track->Name + " from the server");
        if (track->State == State::Both) {
            // When the phone's file should go too but cannot be deleted, the track stays as
            // PhoneOnly and the status from DeletePhoneFile tells why.
            if (alsoPhone && DeletePhoneFile(*track)) {
                RemoveTrack(track);
            } else {
                track->State = State::PhoneOnly;
            }
        } else {
            RemoveTrack(track);
        }
    } else if (code == 401) {
        request.reset();
        account->Expire();
        co_return;
    } else {
        AppLog::Add("My music: delete " + track->Name + ": " + Outcome(*request));
        status = Explain(*request, *track, "delete");
    }
    request.reset();
    Changed.Raise();
}

// `what` is both the verb in the text and the test for 404, so it must be spelled "download" for
// the missing-track message.
std::string MyMusic::Explain(const WebRequest& request, const Track& track, std::string_view what) {
    const std::string title = track.Title();
    // Comes first because without a connection there is no answer whose code could be explained.
    if (request.GetResult() == WebResult::ConnectionError) {
        return "Can't reach the server to " + std::string(what) + " " + title + ".";
    }
    switch (request.ResponseCode()) {
        case 400: return "The server doesn't accept the name " + title + ".";
        case 404: return what == "download" ? title + " isn't on the server any more." : "My Music isn't on this server yet.";
        case 413: return title + " is too large for the server.";
        case 415: return title + " isn't an MP3.";
        case 507: return "Your music space on the server is full.";
        default: return "Couldn't " + std::string(what) + " " + title + " (" + CodeText(request) + ").";
    }
}

}  // namespace cadro
