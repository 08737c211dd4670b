/*
 * Checks how CacheStorage measures and empties the cache folder and the folder of picked music,
 * using real files under the stepped host's directories. Tests write files of known sizes, call
 * Measure or DeleteAll directly with no frame step, then compare the figures, what is left on disk
 * and the exact log lines. Where access rights matter, the work runs inside
 * RunWherePermissionsHold and comes back as one text, which is split and checked outside; without
 * a result the test is skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TrailsTestSupport.h"
#include "app/AppLog.h"
#include "platform/testing/SteppedHost.h"
#include "trails/CacheStorage.h"

namespace {

namespace fs = std::filesystem;
using cadro::CacheStorage;
using trails_test::LoggedMessages;
using trails_test::WriteFile;

class TrailsCacheStorage : public ::testing::Test {
protected:
    // Tests compare the whole log, or expect it empty, so messages still pending from earlier code
    // would fail them.
    void SetUp() override { cadro::AppLog::pending().Clear(); }

    fs::path Cache() const { return stepped.GetPaths().CacheDir(); }
    fs::path Temp() const { return stepped.GetPaths().TempDir(); }
    // The folder above both "data" and "tmp", so one walk or one permission run covers the cache
    // and the temporary files.
    fs::path Tree() const { return stepped.GetPaths().DataDir().parent_path(); }

    // Sizes are distinct powers of two so a file counted in the wrong field shows.
    void MakeTree() {
        WriteFile(Cache() / "stelvio" / "ride.mp4", 1);
        WriteFile(Cache() / "stelvio" / "cover.jpg", 2);
        WriteFile(Cache() / "gavia" / "ride.MOV.downloading", 4);  // partial video
        WriteFile(Cache() / "gavia" / "ride.MKV", 8);
        WriteFile(Cache() / "gavia" / "notes.downloading", 16);  // partial of something else
        WriteFile(Cache() / "contents-localhost.json", 32);
        WriteFile(Cache() / "music" / "song.mp3", 64);
        WriteFile(Cache() / "music" / "LOUD.MP3", 128);
        WriteFile(Cache() / "music" / "next.mp3.DOWNLOADING", 256);  // partial music
        WriteFile(Cache() / "music" / "clip.mp4", 512);  // any file of the music folder is music
        WriteFile(Cache() / "music" / "deeper" / "old.mp3", 1024);
        WriteFile(Cache() / "musicians" / "band.mp3", 2048);  // a name that merely starts like it
        WriteFile(Temp() / "picked_music" / "picked.mp3", 4096);
        WriteFile(Temp() / "picked_music" / "in" / "side.mp4", 8192);
        WriteFile(Temp() / "elsewhere.bin", 16384);  // outside the pick folder
    }

    platform::testing::SteppedHost stepped;
};

TEST_F(TrailsCacheStorage, MeasureSortsEveryFileIntoOneField) {
    MakeTree();
    const CacheStorage::Usage usage = CacheStorage::Measure();
    // A partial video adds its bytes but is not counted: 1 + 4 + 8 = 13 bytes, yet 2 videos. The
    // endings match in any case, as ride.MKV shows.
    EXPECT_EQ(usage.Videos, 1 + 4 + 8);
    EXPECT_EQ(usage.VideoCount, 2);
    // Bytes and count follow different rules here too: five files under music/ add up to 1984
    // bytes, four of them are complete, and the count is 3.
    EXPECT_EQ(usage.Music, 64 + 128 + 256 + 512 + 1024);
    EXPECT_EQ(usage.MusicCount, 3);
    EXPECT_EQ(usage.Other, 2 + 16 + 32 + 2048 + 4096 + 8192);
    // 16383 is 2^14 - 1, the sum of the powers from 1 to 8192, so each file in scope was added
    // exactly once and the 16384 bytes of elsewhere.bin were not.
    EXPECT_EQ(usage.Total(), 16383);
    EXPECT_TRUE(LoggedMessages(stepped).empty());
}

TEST_F(TrailsCacheStorage, MeasureOfMissingFoldersIsZeroAndQuiet) {
    // A folder that does not exist yet is a normal state, not an error: the figures are zero and
    // nothing is logged.
    fs::remove_all(Cache());
    fs::remove_all(Temp());
    const CacheStorage::Usage usage = CacheStorage::Measure();
    EXPECT_EQ(usage.Total(), 0);
    EXPECT_EQ(usage.VideoCount, 0);
    EXPECT_EQ(usage.MusicCount, 0);
    EXPECT_TRUE(LoggedMessages(stepped).empty());
}

TEST_F(TrailsCacheStorage, MeasureDoesNotFollowFolderLinks) {
    WriteFile(Temp() / "outside" / "big.mp4", 1000);
    WriteFile(Cache() / "t" / "v.mp4", 10);
    // Following this link would give 1010 bytes and 2 videos. The second link leads back to the
    // cache itself, so a walk that followed it would go round in a loop.
    fs::create_directory_symlink(Temp() / "outside", Cache() / "t" / "link");
    fs::create_directory_symlink(Cache(), Cache() / "t" / "loop");
    const CacheStorage::Usage usage = CacheStorage::Measure();
    EXPECT_EQ(usage.Videos, 10);
    EXPECT_EQ(usage.VideoCount, 1);
}

TEST_F(TrailsCacheStorage, MeasureLogsAnUnreadableFolderAndCountsTheRest) {
    MakeTree();
    const fs::path locked = Cache() / "gavia";
    const auto out = trails_test::RunWherePermissionsHold(Tree(), [&] {
        fs::permissions(locked, fs::perms::none);
        const CacheStorage::Usage usage = CacheStorage::Measure();
        // The rights come back before anything else runs, so that the tree can be walked and
        // removed again.
        fs::permissions(locked, fs::perms::owner_all);
        auto lines = LoggedMessages(stepped);
        lines.insert(lines.begin(), std::to_string(usage.Videos) + " " + std::to_string(usage.VideoCount) + " " +
                                        std::to_string(usage.Other));
        return trails_test::Join(lines);
    });
    if (!out) GTEST_SKIP() << "cannot run as an unprivileged user here";
    const auto lines = trails_test::Split(*out);
    ASSERT_EQ(lines.size(), 2u) << *out;
    // Without gavia the videos lose 4 + 8 and the other files lose 16, which leaves 1 byte, 1
    // video and 14370 bytes of other files.
    EXPECT_EQ(lines[0], "1 1 " + std::to_string(2 + 32 + 2048 + 4096 + 8192));
    EXPECT_EQ(lines[1], "Storage: " + locked.string() + ": Permission denied");
}

TEST_F(TrailsCacheStorage, DeleteAllEmptiesBothFoldersAndMakesThemAgain) {
    MakeTree();
    WriteFile(Temp() / "outside" / "keep.mp4", 5);
    fs::create_directory_symlink(Temp() / "outside", Cache() / "stelvio" / "link");
    EXPECT_TRUE(CacheStorage::DeleteAll());
    EXPECT_EQ(LoggedMessages(stepped), std::vector<std::string>{"Cache cleared"});
    EXPECT_TRUE(fs::is_directory(Cache()));
    EXPECT_TRUE(fs::is_directory(Cache() / "music"));
    EXPECT_TRUE(fs::is_empty(Cache() / "music"));
    // One entry is left in the cache folder, the new empty music folder; stelvio, gavia, musicians
    // and the saved list are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(Cache()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(Temp() / "picked_music"));
    // The pick folder is emptied, not the rest of the temporary folder, and links are not followed.
    EXPECT_TRUE(fs::exists(Temp() / "elsewhere.bin"));
    EXPECT_TRUE(fs::exists(Temp() / "outside" / "keep.mp4"));
    EXPECT_EQ(CacheStorage::Measure().Total(), 0);
}

TEST_F(TrailsCacheStorage, DeleteAllWithoutFoldersSucceedsAndMakesThem) {
    fs::remove_all(Cache());
    fs::remove_all(Temp());
    EXPECT_TRUE(CacheStorage::DeleteAll());
    EXPECT_TRUE(fs::is_directory(Cache() / "music"));
    EXPECT_EQ(LoggedMessages(stepped), std::vector<std::string>{"Cache cleared"});
}

TEST_F(TrailsCacheStorage, DeleteAllGoesOnPastAFileThatCannotBeDeleted) {
    MakeTree();
    const fs::path locked = Cache() / "stelvio";
    const auto out = trails_test::RunWherePermissionsHold(Tree(), [&] {
        // Read and execute without write lets the folder be listed but not changed. Removing a
        // file needs write permission on its folder, so both files are found and neither can be
        // deleted.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        const bool result = CacheStorage::DeleteAll();
        fs::permissions(locked, fs::perms::owner_all);
        auto lines = LoggedMessages(stepped);
        // Collects the files that survived, relative to the tree and sorted, because directory
        // order is not fixed.
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(Tree())) {
            if (!entry.is_directory()) left.push_back(fs::relative(entry.path(), Tree()).string());
        }
        std::sort(left.begin(), left.end());
        lines.insert(lines.begin(), result ? "true" : "false");
        lines.insert(lines.begin() + 1, "left:");
        lines.insert(lines.begin() + 2, left.begin(), left.end());
        return trails_test::Join(lines);
    });
    if (!out) GTEST_SKIP() << "cannot run as an unprivileged user here";
    // Index 0 is the result, 2 to 4 are the files left, 5 and 6 the failures and 7 the closing
    // message. The folder that stays because of its files gets no line of its own.
    const std::vector<std::string> expected = {
        "false",
        "left:",
        "data/local_cache/stelvio/cover.jpg",
        "data/local_cache/stelvio/ride.mp4",
        "tmp/elsewhere.bin",
        "Clear cache: " + (locked / "cover.jpg").string() + ": Permission denied",
        "Clear cache: " + (locked / "ride.mp4").string() + ": Permission denied",
        "Cache cleared, not completely",
    };
    auto lines = trails_test::Split(*out);
    // The two files of the locked folder may be tried in either order.
    std::sort(lines.begin() + 5, lines.begin() + std::min<std::ptrdiff_t>(7, static_cast<std::ptrdiff_t>(lines.size())));
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(fs::is_directory(Cache()));
    EXPECT_TRUE(fs::is_directory(Cache() / "music"));
}

TEST_F(TrailsCacheStorage, DeleteAllReportsFoldersThatCannotBeMadeAgain) {
    // The folder has to go first, as a file cannot be written under the name of an existing
    // folder.
    fs::remove_all(Cache());
    WriteFile(Cache(), 3);  // a file where the cache folder belongs
    EXPECT_FALSE(CacheStorage::DeleteAll());
    const auto messages = LoggedMessages(stepped);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Clear cache: " + Cache().string() + ": Not a directory");
    // Making the folder again fails as well and is logged separately. Just the start is compared,
    // since the rest is the system's own wording.
    EXPECT_EQ(messages[1].rfind("Clear cache: " + Cache().string() + ": ", 0), 0u) << messages[1];
    EXPECT_EQ(messages[2], "Cache cleared, not completely");
}

}  // namespace
