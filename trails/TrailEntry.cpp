/*
 * Turns parsed trails into entries that hold ready-made URLs and phone paths. BuildAll passes each
 * trail to TryBuild, which picks the videos, cuts server-given names down to their last component
 * and checks them before the constructor joins them into paths. Those paths are worked out once,
 * while IsCached looks at the disk on every call, so PlaybackSource can change its answer during
 * an entry's life.
 */
#include "trails/TrailEntry.h"

#include <system_error>

#include "platform/Files.h"
#include "platform/Text.h"

namespace cadro {

namespace fs = std::filesystem;
using platform::Text;

namespace {
std::string FileNamePart(std::string_view value) { return std::string(Text::AfterLast(value, '/')); }

constexpr std::string_view MiddleDot = " \xC2\xB7 ";  // " · "
}  // namespace

bool TrailEntry::IsSafeName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::shared_ptr<TrailEntry> TrailEntry::TryBuild(std::shared_ptr<const Trail> data, std::string_view urlBase,
                                                 const fs::path& cacheDir) {
    if (!data || Text::IsNullOrBlank(data->id) || !data->videos) return nullptr;
    std::optional<FlatVideo> best = data->videos->BestFlat();
    std::optional<FlatVideo> preview = data->videos->PreviewFlat();
    if (!best || !preview) return nullptr;

    const std::string folder = FileNamePart(*data->id);
    // Cut before the check below, because IsSafeName does not look for '/' itself. "a/b/ride.mp4"
    // becomes "ride.mp4"; a value ending in '/' becomes empty and the trail is left out.
    best->value = FileNamePart(best->value);
    preview->value = FileNamePart(preview->value);
    // The preview is only streamed, but its URL must stay inside the trail's folder too.
    if (!IsSafeName(folder) || !IsSafeName(best->value) || !IsSafeName(preview->value)) return nullptr;

    std::optional<std::string> coverFile;
    if (!Text::IsNullOrBlank(data->cover)) {
        std::string name = FileNamePart(Text::Trim(*data->cover));
        if (IsSafeName(name)) coverFile = std::move(name);
    }

    std::string baseUrl;
    baseUrl.reserve(urlBase.size() + folder.size() + 1);
    // Nothing is put between the two, so urlBase has to bring its own final '/': "base/" and
    // "alps" give "base/alps/".
    baseUrl.append(urlBase).append(folder).append("/");
    return std::shared_ptr<TrailEntry>(new TrailEntry(std::move(data), std::move(baseUrl), cacheDir / folder,
                                                      std::move(*best), std::move(*preview), std::move(coverFile)));
}

std::vector<std::shared_ptr<TrailEntry>> TrailEntry::BuildAll(const TrailContents& contents, const fs::path& cacheDir) {
    std::vector<std::shared_ptr<TrailEntry>> entries;
    entries.reserve(contents.trails.size());
    for (const auto& trail : contents.trails) {
        if (auto entry = TryBuild(trail, contents.url_base, cacheDir)) entries.push_back(std::move(entry));
    }
    return entries;
}

// Members are initialised in the order the class declares them: cachePath needs LocalDir and
// BestVideo, partialPath needs cachePath, and Id() reads Data, so reordering the declarations can
// make one read another too early. The key takes the whole id: "x/alps" with "ride.mp4" gives
// "video_size:x/alps/ride.mp4", though the folder is only "alps".
TrailEntry::TrailEntry(std::shared_ptr<const Trail> data, std::string baseUrl, fs::path localDir, FlatVideo best,
                       FlatVideo preview, std::optional<std::string> coverFile)
    : Data(std::move(data)),
      BaseUrl(std::move(baseUrl)),
      LocalDir(std::move(localDir)),
      BestVideo(std::move(best.value)),
      BestLabel(std::move(best.label)),
      PreviewVideo(std::move(preview.value)),
      PreviewLabel(std::move(preview.label)),
      CoverFile(std::move(coverFile)),
      cachePath(LocalDir / BestVideo),
      partialPath(cachePath.native() + std::string(platform::Files::PartialSuffix)),
      coverPath(CoverFile ? std::optional<fs::path>(LocalDir / *CoverFile) : std::nullopt),
      videoSizeKey("video_size:" + Id() + "/" + BestVideo) {}

std::optional<std::string> TrailEntry::CoverUrl() const {
    if (!CoverFile) return std::nullopt;
    return BaseUrl + *CoverFile;
}

bool TrailEntry::IsCached() const { return platform::Files::IsFile(cachePath); }

std::string TrailEntry::Details() const {
    const std::string location = Text::Trim(Data->location.value_or(""));
    const std::string season = Text::Trim(Data->season.value_or(""));
    if (location.empty()) return season;
    if (season.empty()) return location;
    return location + std::string(MiddleDot) + season;
}

// The label goes with the file picked: a trail with HD and 4K plays the 4K file once it is on the
// phone, and streams HD until then.
RideSource TrailEntry::PlaybackSource() const {
    if (IsCached()) return RideSource{cachePath.string(), BestLabel, true};
    return RideSource{BaseUrl + PreviewVideo, PreviewLabel, false};
}

}  // namespace cadro
