/*
 * Turns the text of a trail list into plain structs and picks one flat video out of a trail's
 * variants. Read checks the top level and stops with an error text there; it then hands each array
 * element to Trail::FromJson, which passes a videos object on to TrailVideo::FromJson. Below the
 * top level nothing is rejected: a leaf that is no string just stays empty. BestFlat and
 * PreviewFlat run the same search over two orders of the same keys.
 */
#include "trails/TrailContents.h"

#include <nlohmann/json.hpp>

#include "platform/Text.h"

namespace cadro {

using nlohmann::json;

namespace {

struct Candidate {
    std::optional<std::string> TrailVideo::*key;
    const char* label;
};

// Earlier entries win. Both tables hold the same five keys, so BestFlat and PreviewFlat either
// both find a video or both find none; a key added to one table alone would break that.
constexpr Candidate BestRank[] = {
    {&TrailVideo::V_4K, "4K"}, {&TrailVideo::V_QHD, "QHD"}, {&TrailVideo::V_FHD, "FHD"},
    {&TrailVideo::V_HD, "HD"}, {&TrailVideo::V_8K, "8K"},
};
constexpr Candidate PreviewRank[] = {
    {&TrailVideo::V_HD, "HD"}, {&TrailVideo::V_FHD, "FHD"}, {&TrailVideo::V_QHD, "QHD"},
    {&TrailVideo::V_4K, "4K"}, {&TrailVideo::V_8K, "8K"},
};

// Stops at the first value that is not blank, so a key holding only spaces counts as missing. With
// V_4K " " and V_QHD "q.mp4 ", BestRank gives "q.mp4" labelled "QHD".
template <std::size_t N>
std::optional<FlatVideo> FirstSet(const TrailVideo& videos, const Candidate (&rank)[N]) {
    for (const Candidate& candidate : rank) {
        const std::optional<std::string>& value = videos.*candidate.key;
        if (!platform::Text::IsNullOrBlank(value)) return FlatVideo{platform::Text::Trim(*value), candidate.label};
    }
    return std::nullopt;
}

// An id sent as the number 7 comes back empty, not as "7"; testing the type first also keeps get
// from throwing.
std::optional<std::string> Leaf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<FlatVideo> TrailVideo::BestFlat() const { return FirstSet(*this, BestRank); }

std::optional<FlatVideo> TrailVideo::PreviewFlat() const { return FirstSet(*this, PreviewRank); }

TrailVideo TrailVideo::FromJson(const json& object) {
    TrailVideo v;
    v.V_HD = Leaf(object, "V_HD");
    v.V_FHD = Leaf(object, "V_FHD");
    v.V_QHD = Leaf(object, "V_QHD");
    v.V_4K = Leaf(object, "V_4K");
    v.V_8K = Leaf(object, "V_8K");
    v.V_360_4K = Leaf(object, "V_360_4K");
    v.V_360_4K_3D = Leaf(object, "V_360_4K_3D");
    v.V_360_6K = Leaf(object, "V_360_6K");
    v.V_360_6K_3D = Leaf(object, "V_360_6K_3D");
    v.V_360_8K = Leaf(object, "V_360_8K");
    v.V_360_8K_3D = Leaf(object, "V_360_8K_3D");
    v.V_360_11K = Leaf(object, "V_360_11K");
    v.V_360_11K_3D = Leaf(object, "V_360_11K_3D");
    v.V_360_12K = Leaf(object, "V_360_12K");
    v.V_360_12K_3D = Leaf(object, "V_360_12K_3D");
    return v;
}

Trail Trail::FromJson(const json& value) {
    Trail t;
    if (!value.is_object()) return t;
    t.id = Leaf(value, "id");
    t.name = Leaf(value, "name");
    t.description = Leaf(value, "description");
    t.location = Leaf(value, "location");
    t.season = Leaf(value, "season");
    t.category = Leaf(value, "category");
    t.condition = Leaf(value, "condition");
    t.cover = Leaf(value, "cover");
    if (auto it = value.find("videos"); it != value.end() && it->is_object()) t.videos = TrailVideo::FromJson(*it);
    return t;
}

TrailContentsRead TrailContents::Read(std::string_view text) {
    text = platform::Text::SkipByteOrderMark(text);
    TrailContentsRead result;
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& e) {
        result.error = e.what();
        return result;
    }
    if (!document.is_object()) {
        result.error = "not a JSON object";
        return result;
    }
    std::optional<std::string> urlBase = Leaf(document, "url_base");
    auto trails = document.find("trails");
    if (!urlBase || urlBase->empty()) {
        result.error = "no \"url_base\" text";
        return result;
    }
    if (trails == document.end() || !trails->is_array()) {
        result.error = "no \"trails\" array";
        return result;
    }

    TrailContents contents;
    contents.url_base = std::move(*urlBase);
    contents.trails.reserve(trails->size());
    // An element that is no object still adds a Trail, with every field empty, so positions here
    // match those in the array.
    for (const json& element : *trails) contents.trails.push_back(std::make_shared<const Trail>(Trail::FromJson(element)));
    result.contents = std::move(contents);
    return result;
}

}  // namespace cadro
