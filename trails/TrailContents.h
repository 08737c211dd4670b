#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cadro {

// Every leaf of the trail list is a JSON string; a leaf that is missing, null or of another JSON
// type is left empty. Field names are the JSON keys.

// One flat video chosen from a trail's variants: the trimmed value and the label of its key.
struct FlatVideo {
    std::string value;
    std::string label;
};

// The "videos" object: one file per variant.
struct TrailVideo {
    std::optional<std::string> V_HD;
    std::optional<std::string> V_FHD;
    std::optional<std::string> V_QHD;
    std::optional<std::string> V_4K;
    std::optional<std::string> V_8K;
    // 360 degree variants: kept, never chosen.
    std::optional<std::string> V_360_4K;
    std::optional<std::string> V_360_4K_3D;
    std::optional<std::string> V_360_6K;
    std::optional<std::string> V_360_6K_3D;
    std::optional<std::string> V_360_8K;
    std::optional<std::string> V_360_8K_3D;
    std::optional<std::string> V_360_11K;
    std::optional<std::string> V_360_11K_3D;
    std::optional<std::string> V_360_12K;
    std::optional<std::string> V_360_12K_3D;

    // The video to download: 4K, then downwards, and 8K only when nothing else is there.
    std::optional<FlatVideo> BestFlat() const;
    // The video to stream: the smallest one there is.
    std::optional<FlatVideo> PreviewFlat() const;

    static TrailVideo FromJson(const nlohmann::json& object);
};

// One element of "trails".
struct Trail {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> location;
    std::optional<std::string> season;
    std::optional<std::string> category;
    std::optional<std::string> condition;
    std::optional<std::string> cover;
    std::optional<TrailVideo> videos;

    // A value that is not an object reads as a trail with every field empty.
    static Trail FromJson(const nlohmann::json& value);
};

struct TrailContentsRead;

// The server's trail list ("contents.json").
struct TrailContents {

    std::string url_base;  // never empty in an accepted document
    std::vector<std::shared_ptr<const Trail>> trails;

    // Reads a whole document; one UTF-8 byte-order mark at the start is skipped.
    static TrailContentsRead Read(std::string_view text);
};

// The outcome of TrailContents::Read: `contents` when the document was accepted; otherwise
// `error` says why: the parser's message when the text is not JSON at all, or what the JSON
// lacks (a top-level object, a non-empty "url_base", a "trails" array).
struct TrailContentsRead {
    std::optional<TrailContents> contents;
    std::string error;
};

}  // namespace cadro
