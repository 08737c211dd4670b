/*
 * Runs one file pick at a time through the picker plug-in. Pick empties the pick folder, opens the
 * plug-in on it and keeps the callback in `pending`, which also marks the pick as under way. Poll
 * later splits the plug-in's text into paths, one per line, and hands them to that callback.
 */
#include "music/MusicPicker.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/AppLog.h"
#include "platform/picker/CadroMusicPicker.h"
#include "trails/CacheStorage.h"

namespace cadro {

namespace fs = std::filesystem;

void MusicPicker::Install(platform::android::CadroMusicPicker* installed) { plugin = installed; }

void MusicPicker::Reset() {
    plugin = nullptr;
    pending = nullptr;
}

fs::path MusicPicker::PickDir() { return CacheStorage::PickDir(); }

bool MusicPicker::Pick(Done done) {
    if (pending) return false;
    try {
        if (!plugin) throw std::runtime_error("the picker plug-in is not installed");
        const fs::path dir = PickDir();
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!plugin->pick(dir.string())) return false;
        // Stored only once the picker has opened, so a failed Pick leaves nothing pending.
        pending = std::move(done);
        return true;
    } catch (const std::exception& e) {
        AppLog::Add(std::string("Music picker: ") + e.what());
        return false;
    }
}

void MusicPicker::Poll() {
    if (!pending || !plugin) return;
    const std::optional<std::string> text = plugin->poll();
    if (!text) return;
    // Cleared before the call, so the callback can start another pick.
    Done done = std::exchange(pending, nullptr);
    std::vector<std::string> paths;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view piece = rest.substr(0, end);
        if (!piece.empty()) paths.emplace_back(piece);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    done(paths);
}

}  // namespace cadro
