#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ImageDecoder.h"
#include "trails/TrailContents.h"

namespace cadro {

// What a ride plays: a file on the phone, or a URL to stream.
struct RideSource {
    std::string source;
    std::string label;
    bool onPhone = false;
};

// One listed trail: where its folder, videos and cover live on the server and on the phone.
// Every field but Cover is fixed when the entry is built.
class TrailEntry {
public:
    // The entry of a listable trail, or null. Not listable: a blank id, no "videos", no flat
    // variant, or a folder or video file name that could leave the trail's folder (see
    // IsSafeName). A cover with such a name counts as no cover.
    static std::shared_ptr<TrailEntry> TryBuild(std::shared_ptr<const Trail> data, std::string_view urlBase,
                                                const std::filesystem::path& cacheDir);
    // The entries of a whole document, in document order, unlistable trails left out.
    static std::vector<std::shared_ptr<TrailEntry>> BuildAll(const TrailContents& contents,
                                                             const std::filesystem::path& cacheDir);

    // A name the server gives for one file or folder inside a trail's folder is used only when it
    // is a single plain component: not empty, "." or "..", and without a backslash or a NUL
    // (a '/' never remains, since only the text after the last one is taken).
    static bool IsSafeName(std::string_view name);

    const std::shared_ptr<const Trail> Data;
    const std::string BaseUrl;
    const std::filesystem::path LocalDir;
    const std::string BestVideo;
    const std::string BestLabel;
    const std::string PreviewVideo;
    const std::string PreviewLabel;
    const std::optional<std::string> CoverFile;
    // The decoded cover, set by the catalog once it is loaded.
    std::shared_ptr<const platform::Image> Cover;

    const std::string& Id() const { return *Data->id; }
    const std::optional<std::string>& Name() const { return Data->name; }
    std::string BestUrl() const { return BaseUrl + BestVideo; }
    const std::filesystem::path& CachePath() const { return cachePath; }
    const std::filesystem::path& PartialPath() const { return partialPath; }
    std::optional<std::string> CoverUrl() const;
    const std::optional<std::filesystem::path>& CoverPath() const { return coverPath; }
    // "video_size:" + id + "/" + BestVideo: the settings key of the best video's full size.
    // Built once, since the catalog reads it for every listed entry each frame.
    const std::string& VideoSizeKey() const { return videoSizeKey; }
    // A file (not a folder) exists at CachePath.
    bool IsCached() const;
    // "location · season", either one alone, or empty.
    std::string Details() const;
    // The downloaded video when it is on the phone, else the preview's URL.
    RideSource PlaybackSource() const;

private:
    TrailEntry(std::shared_ptr<const Trail> data, std::string baseUrl, std::filesystem::path localDir,
               FlatVideo best, FlatVideo preview, std::optional<std::string> coverFile);

    std::filesystem::path cachePath;
    std::filesystem::path partialPath;
    std::optional<std::filesystem::path> coverPath;  // compared for every listed entry per decoded cover
    std::string videoSizeKey;
};

}  // namespace cadro
