/*
 * Keeps one shared list of channel names and groups, answers lookups in both directions, and
 * refreshes the list from a server. It is filled on first use, from the cached file if that yields
 * channels and otherwise from the built-in table. Fetch parses the reply, compares it with the
 * list in use, caches its text, and raises Changed only once a different list is in place. The
 * state is static and has no lock, so callers must stay on one thread.
 */
#include "voice/AudioChannels.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "app/AppLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/web/WebRequest.h"

namespace cadro {

namespace fs = std::filesystem;
using platform::Text;

const std::array<AudioChannels::Channel, 4> AudioChannels::BuiltIn = {{
    {"News", "9999"},
    {"Song", "9998"},
    {"Instrumental", "9997"},
    {"Nature", "9996"},
}};

platform::Event<> AudioChannels::Changed;
std::optional<std::vector<AudioChannels::Channel>> AudioChannels::all;
std::optional<std::string> AudioChannels::fetching;
unsigned AudioChannels::fetchNumber = 0;

namespace {
std::string TextOf(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

// The first call may read the disk. The reference points into the shared list: do not keep it or
// its elements across a Fetch that replaces the list, or a Reset.
const std::vector<AudioChannels::Channel>& AudioChannels::All() {
    if (!all) {
        all = LoadSaved();
        if (!all) all.emplace(BuiltIn.begin(), BuiltIn.end());
    }
    return *all;
}

std::optional<std::string> AudioChannels::GroupOf(std::string_view name) {
    for (const Channel& channel : All()) {
        if (channel.name == name) return channel.group;
    }
    return std::nullopt;
}

std::optional<std::string> AudioChannels::NameOf(std::string_view group) {
    for (const Channel& channel : All()) {
        if (channel.group == group) return channel.name;
    }
    return std::nullopt;
}

std::optional<std::vector<AudioChannels::Channel>> AudioChannels::Parse(std::string_view json) {
    const auto reply = nlohmann::json::parse(Text::SkipByteOrderMark(json), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    auto channels = reply.find("channels");
    if (channels == reply.end() || !channels->is_array()) return std::nullopt;
    std::vector<Channel> list;
    for (const auto& element : *channels) {
        if (!element.is_object()) continue;
        const std::string name = TextOf(element, "name");
        const std::string group = TextOf(element, "group");
        // One bad entry costs only itself. The name " Jazz " with the group "9000" is kept as
        // "Jazz" and "9000"; a group sent as the number 9000 comes back empty from TextOf and is
        // dropped.
        if (Text::IsBlank(name) || Text::IsBlank(group)) continue;
        list.push_back({Text::Trim(name), Text::Trim(group)});
    }
    return list;
}

fs::path AudioChannels::SavedPath() { return platform::Services::GetPaths().CacheDir() / "channels.json"; }

std::optional<std::vector<AudioChannels::Channel>> AudioChannels::LoadSaved() {
    const fs::path path = SavedPath();
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    std::string text;
    if (!platform::Files::Read(path, text, ec)) {
        AppLog::Add("Saved channels: " + ec.message());
        return std::nullopt;
    }
    auto list = Parse(text);
    if (!list || list->empty()) return std::nullopt;
    return list;
}

void AudioChannels::Save(std::string_view text) {
    std::error_code ec;
    if (!platform::Files::WriteAtomically(SavedPath(), text, ec)) AppLog::Add("Saving channels: " + ec.message());
}

platform::Routine AudioChannels::Fetch(std::string server) {
    if (fetching == server) co_return;
    // A fetch for another server (the rider switched) supersedes the running one, whose answer
    // would otherwise bring the old server's channels.
    fetching = server;
    // Tells this run from later ones, which the server name alone cannot do once the rider has
    // switched away and back.
    const unsigned number = ++fetchNumber;
    // Released however the routine ends, also when its owner stops it mid-request.
    struct Claim {
        unsigned number;
        ~Claim() {
            // A superseded run must leave the newer run's claim alone. The same test protects a
            // fetch begun by a Changed handler while this one is finishing.
            if (number == fetchNumber) fetching.reset();
        }
    } claim{number};

    auto request = platform::WebRequest::Get("https://" + server + "/api/channels/list.php");
    // A real list is a few KB; 1 MiB is far past any.
    request->RequireHttps().SetMaxBytes(1024 * 1024);
    request->Send();
    co_await platform::UntilDone(*request);
    if (number != fetchNumber) co_return;
    // Released before the reply is handled, so a Changed handler can start another fetch for the
    // same server.
    fetching.reset();

    if (!request->Succeeded()) {
        AppLog::Add("Channels from " + server + ": " + std::to_string(request->ResponseCode()) + " " +
                    request->Error());
        co_return;
    }
    const std::string text = request->Text();
    auto list = Parse(text);
    if (!list || list->empty()) {
        AppLog::Add("Channels from " + server + ": none");
        co_return;
    }
    // Compared before saving: a list not read yet would otherwise load the reply just saved and
    // the change would never be announced.
    const bool different = !Same(*list, All());
    // Stores the reply's own text, which goes through Parse again on loading. It is written even
    // when the list is unchanged, so the file follows the last usable reply.
    Save(text);
    if (different) {
        const std::size_t count = list->size();
        all = std::move(list);
        AppLog::Add("Channels: " + std::to_string(count) + " from " + server);
        Changed.Raise();
    }
}

void AudioChannels::Reset() {
    all.reset();
    fetching.reset();
    Changed.UnsubscribeAll();
}

}  // namespace cadro
