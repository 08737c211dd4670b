#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Event.h"
#include "platform/Routine.h"

namespace cadro {

// The audio channels: groups on the communication server that play audio to their members.
// One list for the whole app: built in, replaced by the server's list, which is saved so it
// survives restarts. Main thread only.
class AudioChannels {
public:
    struct Channel {
        std::string name;   // shown to the rider
        std::string group;  // joined on the communication server
        bool operator==(const Channel&) const = default;
    };

    static const std::array<Channel, 4> BuiltIn;
    // Raised when the current list was replaced by a different one.
    static platform::Event<> Changed;

    // The current list, in server order: the saved list or the built-in one until a fetch.
    static const std::vector<Channel>& All();
    static std::optional<std::string> GroupOf(std::string_view name);
    static std::optional<std::string> NameOf(std::string_view group);
    static bool IsChannel(std::string_view group) { return NameOf(group).has_value(); }

    // Refreshes the list from `server` (a bare host). A fetch started while one for the same server
    // runs does nothing; one for another server supersedes it (the older answer is dropped).
    static platform::Routine Fetch(std::string server);

    // The channels of a server reply or saved file; none when it is not such a reply.
    static std::optional<std::vector<Channel>> Parse(std::string_view json);
    static bool Same(const std::vector<Channel>& a, const std::vector<Channel>& b) { return a == b; }

    // "channels.json" in the cache folder.
    static std::filesystem::path SavedPath();

    // Forgets the current list and any running fetch's claim, so a test starts fresh.
    static void Reset();

private:
    static std::optional<std::vector<Channel>> LoadSaved();
    static void Save(std::string_view text);

    static std::optional<std::vector<Channel>> all;
    // The server of the running fetch, if any, and the number of the newest fetch.
    static std::optional<std::string> fetching;
    static unsigned fetchNumber;
};

}  // namespace cadro
