/*
 * Checks how a TrailEntry is derived from a Trail: which trails get an entry, what file names,
 * URLs and paths it works out, and which source it plays. The tests fill a Trail, usually through
 * MakeTrail, and pass it to TrailEntry::TryBuild, where a null result means the trail is not
 * listed. BuildAll is tested on a list parsed from JSON, where such trails drop out. The playback
 * test is the one that writes files, in a temporary folder; the others compare paths without
 * creating them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/testing/SteppedHost.h"
#include "trails/TrailEntry.h"
#include "TrailsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using cadro::Trail;
using cadro::TrailContents;
using cadro::TrailEntry;
using cadro::TrailVideo;

const fs::path CacheDir = "/data/local_cache";
constexpr const char* UrlBase = "https://h/trails/";

// Passing nullopt for best4K still leaves videos set, just without a 4K name, which is a different
// case from a Trail whose videos was never set. The result is const, so a test that needs more
// fields copies it into a new Trail first.
std::shared_ptr<const Trail> MakeTrail(std::optional<std::string> id, std::optional<std::string> best4K = "v.mp4",
                                       std::optional<std::string> cover = std::nullopt) {
    auto trail = std::make_shared<Trail>();
    trail->id = std::move(id);
    trail->cover = std::move(cover);
    // videos has to hold a value before the next line can write through it.
    trail->videos = TrailVideo{};
    trail->videos->V_4K = std::move(best4K);
    return trail;
}

std::shared_ptr<TrailEntry> Build(std::shared_ptr<const Trail> trail) {
    return TrailEntry::TryBuild(std::move(trail), UrlBase, CacheDir);
}

using namespace std::string_literals;

// The last component of the id becomes the folder name and the last component of the video becomes
// the file name, so both are tried with values that would leave the folder or name nothing.
TEST(TrailsEntry, ListsOnlyTrailsWithIdVideosAndSafeNames) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::optional<std::string> video;
        bool listed;
    };
    // The s suffix keeps the characters after an embedded NUL; as a plain literal "alps\0x" would
    // arrive as "alps" and be listed. "clips/ " fails because trimming leaves nothing after the
    // slash, while "../../v.mp4" passes because only v.mp4 is kept.
    const Case cases[] = {
        {"plain", "stelvio", "v.mp4", true},
        {"folder of two components", "alps/stelvio", "v.mp4", true},
        {"folder name with inner space", "alps/col du x", "v.mp4", true},
        {"no id", std::nullopt, "v.mp4", false},
        {"blank id", " \t", "v.mp4", false},
        {"no flat video", "stelvio", std::nullopt, false},
        {"blank flat video", "stelvio", "   ", false},
        // Names that would reach outside the trail's folder.
        {"id ends in a slash", "alps/", "v.mp4", false},
        {"folder is dot", "alps/.", "v.mp4", false},
        {"folder is dot dot", "alps/..", "v.mp4", false},
        {"id is dot dot", "..", "v.mp4", false},
        {"folder with backslash", "alps\\..\\x", "v.mp4", false},
        {"folder with NUL", "alps\0x"s, "v.mp4", false},
        {"video is dot dot", "stelvio", "../..", false},
        {"video ends in a slash", "stelvio", "clips/ ", false},
        {"video is dot", "stelvio", "clips/.", false},
        {"video with backslash", "stelvio", "..\\..\\evil.mp4", false},
        {"video with NUL", "stelvio", "v.mp4\0.txt"s, false},
        {"video under dot dot is only its last part", "stelvio", "../../v.mp4", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Build(MakeTrail(c.id, c.video)) != nullptr, c.listed);
    }

    // Here videos itself is unset, unlike the "no flat video" row above, where it is set but holds
    // no name.
    auto noVideos = std::make_shared<Trail>();
    noVideos->id = "stelvio";
    EXPECT_EQ(Build(noVideos), nullptr);
    // A 360 video alone does not list a trail, even with a good id and file name.
    auto only360 = std::make_shared<Trail>(*MakeTrail("stelvio", std::nullopt));
    only360->videos->V_360_8K = "round.mp4";
    EXPECT_EQ(Build(only360), nullptr);
    EXPECT_EQ(Build(nullptr), nullptr);
}

// With a 4K video present, V_HD supplies the preview. Its bad name rejects the whole trail
// although big.mp4 is fine, so a preview is never silently dropped.
TEST(TrailsEntry, UnsafePreviewMakesTheTrailUnlisted) {
    auto trail = std::make_shared<Trail>(*MakeTrail("stelvio", "big.mp4"));
    trail->videos->V_HD = "clips/..";
    EXPECT_EQ(Build(trail), nullptr);
}

// A bad cover name is milder than a bad video name: the entry is still built, and CoverFile,
// CoverUrl and CoverPath are all empty.
TEST(TrailsEntry, CoverNamesOutsideTheFolderCountAsNoCover) {
    struct Case {
        const char* name;
        std::optional<std::string> cover;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"plain", "cover.jpg", "cover.jpg"},
        {"path and spaces", "  img/big cover.jpg ", "big cover.jpg"},
        {"missing", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"spaces only", "   ", std::nullopt},
        {"dot dot", "../..", std::nullopt},
        {"ends in a slash", "img/", std::nullopt},
        {"backslash", "..\\c.jpg", std::nullopt},
        {"NUL", "c.jpg\0x"s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = Build(MakeTrail("alps/stelvio", "v.mp4", c.cover));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->CoverFile, c.file);
        if (c.file) {
            // The folder is "stelvio", not "alps/stelvio": the URL and the local path both use
            // just the last component of the id.
            EXPECT_EQ(entry->CoverUrl(), "https://h/trails/stelvio/" + *c.file);
            EXPECT_EQ(entry->CoverPath(), CacheDir / "stelvio" / *c.file);
        } else {
            EXPECT_FALSE(entry->CoverUrl());
            EXPECT_FALSE(entry->CoverPath());
        }
        // Building an entry leaves the image empty even when there is a cover name.
        EXPECT_FALSE(entry->Cover);
    }
}

TEST(TrailsEntry, DerivesWhereItsFilesLive) {
    // The video name is trimmed first and then loses its folder: "  clips/ride 4k.mp4 " becomes
    // "ride 4k.mp4". The inner space stays, also in BestUrl, which does not escape it.
    auto trail = std::make_shared<Trail>(*MakeTrail("alps/stelvio", "  clips/ride 4k.mp4 ", "c.png"));
    trail->name = "Stelvio";
    trail->videos->V_HD = "clips/small.mp4";
    const auto entry = Build(trail);
    ASSERT_NE(entry, nullptr);
    // Compares the pointers, so the entry must share this very Trail and not hold a copy.
    EXPECT_EQ(entry->Data, trail);
    EXPECT_EQ(entry->Id(), "alps/stelvio");
    EXPECT_EQ(entry->Name(), "Stelvio");
    EXPECT_EQ(entry->BaseUrl, "https://h/trails/stelvio/");
    EXPECT_EQ(entry->LocalDir, CacheDir / "stelvio");
    EXPECT_EQ(entry->BestVideo, "ride 4k.mp4");
    EXPECT_EQ(entry->BestLabel, "4K");
    EXPECT_EQ(entry->PreviewVideo, "small.mp4");
    EXPECT_EQ(entry->PreviewLabel, "HD");
    EXPECT_EQ(entry->BestUrl(), "https://h/trails/stelvio/ride 4k.mp4");
    EXPECT_EQ(entry->CachePath(), CacheDir / "stelvio" / "ride 4k.mp4");
    // The unfinished download sits beside the final file, under the same name with a suffix added.
    EXPECT_EQ(entry->PartialPath(), CacheDir / "stelvio" / "ride 4k.mp4.downloading");
}

TEST(TrailsEntry, BuildAllKeepsOrderAndSkipsUnlistedTrails) {
    // Three of the six drop out: "round" has just a 360 video, one id is empty, and "c/.." ends in
    // dot dot. The others show that HD, FHD or 8K alone is enough.
    const auto read = TrailContents::Read(R"({"url_base":"u/","trails":[
        {"id":"a/one","videos":{"V_HD":"1.mp4"}},
        {"id":"round","videos":{"V_360_4K":"r.mp4"}},
        {"id":"","videos":{"V_HD":"x.mp4"}},
        {"id":"b/one","videos":{"V_FHD":"2.mp4"}},
        {"id":"c/..","videos":{"V_HD":"3.mp4"}},
        {"id":"three","videos":{"V_8K":"3.mp4"}}
    ]})");
    ASSERT_TRUE(read.contents);
    const auto entries = TrailEntry::BuildAll(*read.contents, CacheDir);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->Id(), "a/one");
    EXPECT_EQ(entries[1]->Id(), "b/one");
    EXPECT_EQ(entries[2]->Id(), "three");
    // Ids ending in the same component share one folder on the phone.
    EXPECT_EQ(entries[0]->LocalDir, entries[1]->LocalDir);
    // The base comes from the list's own url_base, so "u/" and the folder "one" give "u/one/".
    EXPECT_EQ(entries[0]->BaseUrl, "u/one/");
}

// The separator, a UTF-8 middle dot, appears only when both parts still have text after trimming;
// a blank part counts as missing.
TEST(TrailsEntry, DetailsJoinTrimmedLocationAndSeason) {
    struct Case {
        std::optional<std::string> location;
        std::optional<std::string> season;
        const char* details;
    };
    const Case cases[] = {
        {"  Bormio ", std::nullopt, "Bormio"},
        {std::nullopt, "Summer", "Summer"},
        {"Bormio", "Summer", "Bormio \xC2\xB7 Summer"},
        {" Bormio", " Summer ", "Bormio \xC2\xB7 Summer"},
        {"   ", "Summer", "Summer"},
        {std::nullopt, std::nullopt, ""},
        {"", " ", ""},
    };
    for (const Case& c : cases) {
        auto trail = std::make_shared<Trail>(*MakeTrail("t"));
        trail->location = c.location;
        trail->season = c.season;
        EXPECT_EQ(Build(trail)->Details(), c.details)
            << c.location.value_or("(null)") << " / " << c.season.value_or("(null)");
    }
}

TEST(TrailsEntry, PlaysTheDownloadedVideoElseStreamsThePreview) {
    platform::testing::TempFolder folder;
    auto trail = std::make_shared<Trail>(*MakeTrail("alps/stelvio", "big.mp4"));
    trail->videos->V_HD = "small.mp4";
    // Calls TryBuild directly because the cache has to be a real temporary folder here, not
    // CacheDir.
    const auto entry = TrailEntry::TryBuild(trail, UrlBase, folder.Path());
    ASSERT_NE(entry, nullptr);

    // Streaming means the HD preview from the server, even though big.mp4 is the better video; the
    // 4K file is played only from the phone.
    auto expectStream = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(entry->IsCached());
        const auto source = entry->PlaybackSource();
        EXPECT_EQ(source.source, "https://h/trails/stelvio/small.mp4");
        EXPECT_EQ(source.label, "HD");
        EXPECT_FALSE(source.onPhone);
    };
    expectStream("nothing on the phone");
    trails_test::WriteFile(entry->PartialPath(), 10);
    expectStream("only the partial file");
    // Puts a directory at the video's path, so a check for mere existence would wrongly report the
    // trail as cached.
    fs::create_directories(entry->CachePath());
    expectStream("a folder where the video belongs");
    // The directory must go before a file of the same name can be written.
    fs::remove(entry->CachePath());

    trails_test::WriteFile(entry->CachePath(), 10);
    EXPECT_TRUE(entry->IsCached());
    const auto source = entry->PlaybackSource();
    EXPECT_EQ(source.source, (folder.Path() / "stelvio" / "big.mp4").string());
    EXPECT_EQ(source.label, "4K");
    EXPECT_TRUE(source.onPhone);
}

}  // namespace
