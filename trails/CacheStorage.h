#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace cadro {

// What the app keeps in its cache folder (and the pick folder), measured and cleared.
// The layout: one folder per trail, the saved lists and the music folder in the cache folder;
// the pick folder in the temporary folder.
class CacheStorage {
public:
    // Compared with the lower-cased extension.
    static constexpr std::array<std::string_view, 5> VideoExtensions{".mp4", ".mov", ".m4v", ".mkv", ".webm"};

    struct Usage {
        std::int64_t Videos = 0;  // video files outside the music folder, partial ones included
        std::int32_t VideoCount = 0;  // partial files not counted
        std::int64_t Music = 0;  // every file of the music folder
        std::int32_t MusicCount = 0;  // ".mp3" files, partial files not counted
        std::int64_t Other = 0;  // the rest of the cache folder and the whole pick folder
        std::int64_t Total() const { return Videos + Music + Other; }
    };

    // Never fails: an unreadable folder is logged and counts as empty, an unreadable file as 0.
    static Usage Measure();
    // Empties the cache folder and the pick folder, going on past each failure, then makes the
    // cache and music folders again. True when nothing failed.
    static bool DeleteAll();

    // cache folder / "music": the rider's MP3s and their partial files.
    static std::filesystem::path MusicDir();
    // temporary folder / "picked_music": picked files until My Music moves them.
    static std::filesystem::path PickDir();
};

}  // namespace cadro
