/*
 * Checks how trail listings in JSON text are turned into data and how a video is picked from the
 * result. TrailContents::Read returns optional contents together with an error text, and the tests
 * look at the contents only after asserting that they are there. Structural faults at the top
 * level reject the whole text, while a wrong type deeper down only leaves that field empty. The
 * last test skips the JSON step, fills TrailVideo values directly and compares what BestFlat and
 * PreviewFlat choose.
 */
#include <gtest/gtest.h>

#include <string>

#include "trails/TrailContents.h"

namespace {

using cadro::FlatVideo;
using cadro::Trail;
using cadro::TrailContents;
using cadro::TrailVideo;

// Each row is one input text with its expected outcome. Unknown keys and a leading byte-order mark
// are tolerated, but a mark with nothing after it still fails as a parse error.
TEST(TrailsContents, AcceptsOnlyAnObjectWithUrlBaseAndTrailsArray) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        std::string error;  // the start of the reason; every rejection has one
    };
    // Parse failures are matched by the prefix that nlohmann::json puts on its exception text, so
    // the rest of that message may vary. A missing, null, empty, numeric or differently cased
    // url_base gives the same reason in every case.
    const Case cases[] = {
        {"minimal", R"({"url_base":"https://h/trails/","trails":[]})", true, ""},
        {"byte-order mark", "\xEF\xBB\xBF" R"({"url_base":"u/","trails":[]})", true, ""},
        {"unknown keys", R"({"url_base":"u/","trails":[],"version":3,"extra":{"a":[1]}})", true, ""},
        {"not json", "<html>502 Bad Gateway</html>", false, "[json.exception.parse_error"},
        {"empty text", "", false, "[json.exception.parse_error"},
        {"only a byte-order mark", "\xEF\xBB\xBF", false, "[json.exception.parse_error"},
        {"cut short", R"({"url_base":"u/","trails":[{"id":"a")", false, "[json.exception.parse_error"},
        {"top level array", R"([{"url_base":"u/","trails":[]}])", false, "not a JSON object"},
        {"top level string", R"("u/")", false, "not a JSON object"},
        {"url_base missing", R"({"trails":[]})", false, "no \"url_base\" text"},
        {"url_base null", R"({"url_base":null,"trails":[]})", false, "no \"url_base\" text"},
        {"url_base empty", R"({"url_base":"","trails":[]})", false, "no \"url_base\" text"},
        {"url_base not a string", R"({"url_base":7,"trails":[]})", false, "no \"url_base\" text"},
        {"url_base key in other case", R"({"URL_BASE":"u/","trails":[]})", false, "no \"url_base\" text"},
        {"trails missing", R"({"url_base":"u/"})", false, "no \"trails\" array"},
        {"trails null", R"({"url_base":"u/","trails":null})", false, "no \"trails\" array"},
        {"trails an object", R"({"url_base":"u/","trails":{"id":"a"}})", false, "no \"trails\" array"},
    };
    for (const Case& c : cases) {
        // Names the row in failure output, since all rows share the same expectations below.
        SCOPED_TRACE(c.name);
        const auto read = TrailContents::Read(c.text);
        EXPECT_EQ(read.contents.has_value(), c.accepted);
        // An empty prefix matches any string, so the prefix test alone would let an accepted row
        // carry an error. Comparing emptiness closes that gap: with c.error "" and read.error "x",
        // starts_with is true but false == true fails.
        EXPECT_TRUE(read.error.starts_with(c.error) && read.error.empty() == c.error.empty()) << read.error;
    }
}

TEST(TrailsContents, ReadsTrailsInOrderWithEveryField) {
    // V_16K has no counterpart in the expected list below; its presence shows that an extra video
    // key does not cause rejection. The second trail has only an id, to show that absent keys stay
    // empty.
    const auto read = TrailContents::Read(R"({
      "url_base": "https://h/trails/",
      "trails": [
        {"id": "alps/stelvio", "name": "Stelvio", "description": "d", "location": "Bormio", "season": "Summer",
         "category": "climb", "condition": "dry", "cover": "c.jpg", "rating": 5,
         "videos": {"V_HD": "hd.mp4", "V_FHD": "fhd.mp4", "V_QHD": "qhd.mp4", "V_4K": "4k.mp4", "V_8K": "8k.mp4",
                    "V_360_4K": "a", "V_360_4K_3D": "b", "V_360_6K": "c", "V_360_6K_3D": "d", "V_360_8K": "e",
                    "V_360_8K_3D": "f", "V_360_11K": "g", "V_360_11K_3D": "h", "V_360_12K": "i",
                    "V_360_12K_3D": "j", "V_16K": "k"}},
        {"id": "second"}
      ]})");
    // ASSERT leaves the test here on failure, which keeps the dereference below from touching an
    // empty optional.
    ASSERT_TRUE(read.contents) << read.error;
    const TrailContents& contents = *read.contents;
    EXPECT_EQ(contents.url_base, "https://h/trails/");
    ASSERT_EQ(contents.trails.size(), 2u);
    const Trail& t = *contents.trails[0];
    EXPECT_EQ(t.id, "alps/stelvio");
    EXPECT_EQ(t.name, "Stelvio");
    EXPECT_EQ(t.description, "d");
    EXPECT_EQ(t.location, "Bormio");
    EXPECT_EQ(t.season, "Summer");
    EXPECT_EQ(t.category, "climb");
    EXPECT_EQ(t.condition, "dry");
    EXPECT_EQ(t.cover, "c.jpg");
    ASSERT_TRUE(t.videos);
    const TrailVideo& v = *t.videos;
    // Paired by index with the list that follows, so a new variant must go at the same position in
    // both. The letters differ from one another so that swapped fields show up.
    const std::optional<std::string> expected[] = {"hd.mp4", "fhd.mp4", "qhd.mp4", "4k.mp4", "8k.mp4", "a", "b", "c",
                                                   "d", "e", "f", "g", "h", "i", "j"};
    const std::optional<std::string> actual[] = {v.V_HD,        v.V_FHD,    v.V_QHD,        v.V_4K,      v.V_8K,
                                                 v.V_360_4K,    v.V_360_4K_3D, v.V_360_6K,  v.V_360_6K_3D,
                                                 v.V_360_8K,    v.V_360_8K_3D, v.V_360_11K, v.V_360_11K_3D,
                                                 v.V_360_12K,   v.V_360_12K_3D};
    // The index is printed on failure because the compared values do not name the field.
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(actual[i], expected[i]) << i;

    EXPECT_EQ(contents.trails[1]->id, "second");
    EXPECT_FALSE(contents.trails[1]->name);
    EXPECT_FALSE(contents.trails[1]->videos);
}

// Numbers, null, arrays, objects and booleans are not converted to text. The key "Name" does not
// fill name, as keys are case sensitive.
TEST(TrailsContents, LeavesAreEmptyUnlessTheyAreStrings) {
    const auto read = TrailContents::Read(R"({"url_base":"u/","trails":[
        {"id": 12, "name": null, "location": ["x"], "season": {"s": 1}, "cover": true, "Name": "upper",
         "videos": {"V_4K": 4, "V_HD": null, "V_FHD": "f.mp4"}},
        {"id": "b", "videos": "not an object"},
        null,
        "just a string"
    ]})");
    ASSERT_TRUE(read.contents) << read.error;
    // The null and the bare string still take up a slot each, so positions in the result match
    // positions in the JSON array.
    ASSERT_EQ(read.contents->trails.size(), 4u);
    const Trail& first = *read.contents->trails[0];
    EXPECT_FALSE(first.id);
    EXPECT_FALSE(first.name);
    EXPECT_FALSE(first.location);
    EXPECT_FALSE(first.season);
    EXPECT_FALSE(first.cover);
    // A videos object is kept even when some of its values are unusable; V_FHD survives beside the
    // rejected V_4K and V_HD. A videos value that is itself not an object leaves the field empty.
    ASSERT_TRUE(first.videos);
    EXPECT_FALSE(first.videos->V_4K);
    EXPECT_FALSE(first.videos->V_HD);
    EXPECT_EQ(first.videos->V_FHD, "f.mp4");
    EXPECT_FALSE(read.contents->trails[1]->videos);
    for (int i : {2, 3}) {
        EXPECT_FALSE(read.contents->trails[i]->id) << i;
        EXPECT_FALSE(read.contents->trails[i]->videos) << i;
    }
}

TEST(TrailsContents, KeepsNonAsciiAndEscapedText) {
    // The id uses JSON escapes and the name raw UTF-8 bytes, behind a byte-order mark.
    const auto read = TrailContents::Read(
        "\xEF\xBB\xBF{\"url_base\":\"u/\",\"trails\":[{\"id\":\"col\\/d\\u00e9part\",\"name\":\"Col d\xC3\xA9part\"}]}");
    ASSERT_TRUE(read.contents) << read.error;
    EXPECT_EQ(read.contents->trails[0]->id, "col/d\xC3\xA9part");
    EXPECT_EQ(read.contents->trails[0]->name, "Col d\xC3\xA9part");
}

// With all five flat variants set, best is 4K and preview is HD. 8K is a last resort for both: it
// loses to HD and to 4K, and is chosen when it stands alone.
TEST(TrailsVideo, BestAndPreviewFollowTheirRanks) {
    struct Case {
        const char* name;
        TrailVideo videos;
        // Empty means that no flat variant is usable, as when only 360 variants are filled.
        std::optional<FlatVideo> best;
        std::optional<FlatVideo> preview;
    };
    // Starts from a default TrailVideo, so a row needs to name only the variants it fills.
    auto set = [](auto fill) {
        TrailVideo v;
        fill(v);
        return v;
    };
    // Blank values count as absent: HD " \t " and 4K "" are skipped, leaving FHD for both picks. A
    // chosen value loses its outer whitespace but keeps inner spaces and its folder.
    const Case cases[] = {
        {"4K and 8K", set([](TrailVideo& v) { v.V_4K = "a4k.mp4"; v.V_8K = "a8k.mp4"; }),
         FlatVideo{"a4k.mp4", "4K"}, FlatVideo{"a4k.mp4", "4K"}},
        {"8K only", set([](TrailVideo& v) { v.V_8K = "e.mp4"; }), FlatVideo{"e.mp4", "8K"}, FlatVideo{"e.mp4", "8K"}},
        {"8K comes after HD for the best",
         set([](TrailVideo& v) { v.V_8K = "e.mp4"; v.V_HD = "h.mp4"; }), FlatVideo{"h.mp4", "HD"},
         FlatVideo{"h.mp4", "HD"}},
        {"every flat variant",
         set([](TrailVideo& v) { v.V_HD = "h"; v.V_FHD = "f"; v.V_QHD = "q"; v.V_4K = "k"; v.V_8K = "e"; }),
         FlatVideo{"k", "4K"}, FlatVideo{"h", "HD"}},
        {"QHD and FHD", set([](TrailVideo& v) { v.V_QHD = "q"; v.V_FHD = "f"; }), FlatVideo{"q", "QHD"},
         FlatVideo{"f", "FHD"}},
        {"blank HD is passed over", set([](TrailVideo& v) { v.V_HD = " \t "; v.V_FHD = "f.mp4"; v.V_4K = ""; }),
         FlatVideo{"f.mp4", "FHD"}, FlatVideo{"f.mp4", "FHD"}},
        {"value trimmed, path kept",
         set([](TrailVideo& v) { v.V_4K = "  clips/ride 4.mp4 \n"; }), FlatVideo{"clips/ride 4.mp4", "4K"},
         FlatVideo{"clips/ride 4.mp4", "4K"}},
        {"label from the key, not the file", set([](TrailVideo& v) { v.V_HD = "movie_4K.mp4"; }),
         FlatVideo{"movie_4K.mp4", "HD"}, FlatVideo{"movie_4K.mp4", "HD"}},
        {"only 360 variants",
         set([](TrailVideo& v) { v.V_360_4K = "a"; v.V_360_8K_3D = "b"; v.V_360_12K = "c"; }), std::nullopt,
         std::nullopt},
        {"nothing", TrailVideo{}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto best = c.videos.BestFlat();
        const auto preview = c.videos.PreviewFlat();
        // Presence is asserted before any dereference; a mismatch ends the whole test, so later
        // rows are not run.
        ASSERT_EQ(best.has_value(), c.best.has_value());
        ASSERT_EQ(preview.has_value(), c.preview.has_value());
        // Testing best alone is enough because in every row best and preview are either both set
        // or both empty. A row with only one of them would need separate checks.
        if (best) {
            EXPECT_EQ(best->value, c.best->value);
            EXPECT_EQ(best->label, c.best->label);
            EXPECT_EQ(preview->value, c.preview->value);
            EXPECT_EQ(preview->label, c.preview->label);
        }
    }
}

}  // namespace
