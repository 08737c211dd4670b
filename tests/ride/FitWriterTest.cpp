/*
 * Builds small rides in memory with the FIT writer and checks them twice: with the writer's own
 * Parse, and with the separate decoder that DecodeFit runs on files in a temporary folder. A ride
 * is the bytes of fit::Start followed by appended timer events and records; Finish turns such
 * bytes, complete or cut short, into a closed file. The tests cover the checksum, recovery from a
 * cut, and the trimming of long names. They write all their files first and decode them in one go,
 * because each DecodeFit call starts a node process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "ride/FitWriter.h"
#include "tests/ride/FitDecode.h"

namespace {

namespace fit = cadro::fit;

constexpr std::int64_t Start = 1798718400;  // 2027-01-01 00:00:00 UTC

// A ride of `seconds` records at 150 W, held (timer stopped) from second 3 to 5.
std::string SmallRide(std::uint32_t seconds, const fit::RideInfo& info = {Start, "t1", "Trail One"}) {
    std::string bytes = fit::Start(info);
    std::uint32_t distance = 0;
    for (std::uint32_t s = 1; s <= seconds; ++s) {
        const bool moving = s < 3 || s > 5;
        // Each timer event goes in before the first record it affects and carries the second
        // before it: the stop is stamped 2 ahead of record 3, the restart 5 ahead of record 6. A
        // ride of two seconds has neither.
        if (s == 3) fit::AppendTimer(bytes, Start, 2, false);
        if (s == 6) fit::AppendTimer(bytes, Start, 5, true);
        fit::Record r;
        r.elapsed = s;
        r.power = moving ? 150 : 0;
        r.heartRate = 130;
        r.cadence = 85;
        r.speedMms = moving ? 8000 : 0;
        // One record covers one second, so mm/s divided by 10 is the centimetres gained: 8000
        // gives 800. Eight seconds with three held end at 5 * 800 = 4000 cm.
        distance += r.speedMms / 10;
        r.distanceCm = distance;
        fit::AppendRecord(bytes, Start, r);
    }
    return bytes;
}

TEST(RideFit, ChecksumsFollowTheFormatsCrc) {
    EXPECT_EQ(fit::Crc("123456789"), 0xBB3D);  // the CRC-16 check value
    // Passing an earlier result as the second argument carries the checksum on, so data may be fed
    // in pieces.
    EXPECT_EQ(fit::Crc("56789", fit::Crc("1234")), 0xBB3D);
    const std::string start = fit::Start({Start, "", ""});
    // The header's checksum is in bytes 12 and 13, low byte first, and covers the 12 bytes before
    // it. The casts to uint8_t keep a negative char from spreading its sign into the high byte.
    const auto headerCrc = static_cast<std::uint16_t>(static_cast<std::uint8_t>(start[12]) |
                                                      static_cast<std::uint8_t>(start[13]) << 8);
    EXPECT_EQ(headerCrc, fit::Crc(std::string_view(start).substr(0, 12)));
}

// A file cut anywhere, as a crash can leave it, finishes into a file the decoder takes whole,
// holding every record written before the cut; finishing a finished file changes nothing.
TEST(RideFit, AFileCutAtAnyByteFinishesWithTheRecordsBeforeTheCut) {
    const std::string whole = SmallRide(8);
    // Must use the same info as SmallRide's default, or the first cut would not fall exactly
    // behind the start bytes.
    const std::size_t startSize = fit::Start({Start, "t1", "Trail One"}).size();
    constexpr std::size_t RecordSize = 1 + 4 + 2 + 1 + 1 + 2 + 4 + 2;
    platform::testing::TempFolder folder;
    std::vector<std::filesystem::path> files;
    std::vector<std::size_t> recordsBefore;
    // Runs from a start without any record up to the whole ride, so cuts fall inside records and
    // timer events as well as between them.
    for (std::size_t cut = startSize; cut <= whole.size(); ++cut) {
        const auto parsed = fit::Parse(std::string_view(whole).substr(0, cut));
        ASSERT_TRUE(parsed) << cut;
        const auto finished = fit::Finish(std::string_view(whole).substr(0, cut));
        ASSERT_TRUE(finished) << cut;
        const auto again = fit::Finish(*finished);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *finished) << cut;
        const auto reread = fit::Parse(*finished);
        ASSERT_TRUE(reread);
        EXPECT_TRUE(reread->finished);
        // Finishing may neither lose a complete record nor turn a partial one into a record.
        EXPECT_EQ(reread->records.size(), parsed->records.size()) << cut;
        files.push_back(folder.Path() / ("cut" + std::to_string(cut) + ".fit"));
        platform::testing::WriteFile(files.back(), *finished);
        recordsBefore.push_back(parsed->records.size());
    }
    // The last cut is the whole file: every record, with its held seconds.
    const auto full = fit::Parse(whole);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->records.size(), 8u);
    // Seconds 1, 2, 6, 7 and 8 move and 3 to 5 are held, while elapsed time counts all 8. Work is
    // 150 W over the 5 moving seconds, 750 J.
    EXPECT_EQ(full->totals.moving, 5u);
    EXPECT_EQ(full->totals.elapsed, 8u);
    EXPECT_EQ(full->totals.work, 5u * 150);
    EXPECT_EQ(full->info.trailName, "Trail One");
    // Bounds the growth of the file: RecordSize adds up to 17, so eight records and two timer
    // events of 7 bytes may take 8 * 17 + 14 = 150 bytes at most.
    EXPECT_LT(whole.size() - startSize, 8 * RecordSize + 2 * 7 + 1);

    const auto decoded = ride_test::DecodeFit(files);
    // DecodeFit returns an empty array when it fails, so the sizes are compared before indexing.
    ASSERT_EQ(decoded.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        const auto& messages = decoded[i]["messages"];
        // A file cut before its first full record may lack this key altogether, which counts as
        // zero.
        const std::size_t records = messages.contains("recordMesgs") ? messages["recordMesgs"].size() : 0;
        EXPECT_EQ(records, recordsBefore[i]);
        ASSERT_EQ(messages["sessionMesgs"].size(), 1u);
        // Records come once a second from second 1, so their number is also the elapsed time in
        // seconds.
        EXPECT_EQ(messages["sessionMesgs"][0]["totalElapsedTime"].get<double>(), static_cast<double>(records));
        EXPECT_EQ(messages["activityMesgs"].size(), 1u);
        EXPECT_EQ(messages["lapMesgs"].size(), 1u);
    }
}

// Text from outside is cut to the field's size on a character boundary, never inside one.
TEST(RideFit, LongTrailNamesAreCutWholeCharactersAndDecodeAsText) {
    struct Case {
        std::string name;
        std::string kept;
    };
    // The 40 characters take 80 bytes. The plain 'a' case shows room for 63 bytes; 63 would split
    // the 32nd of these characters, so 31 of them, 62 bytes, are kept.
    std::string umlauts;
    for (int i = 0; i < 40; ++i) umlauts += "\xC3\x96";  // Ö: two bytes each
    const Case cases[] = {
        {"", ""},
        {"Col du Galibier", "Col du Galibier"},
        {umlauts, umlauts.substr(0, 62)},
        {std::string(80, 'a'), std::string(63, 'a')},
        {"quote ' and \"back\\slash\"", "quote ' and \"back\\slash\""},
    };
    platform::testing::TempFolder folder;
    std::vector<std::filesystem::path> files;
    for (const Case& c : cases) {
        // The id is taken from the list's size before the file is added, so file i carries "id-i"
        // and the decoded order can be checked.
        const auto finished = fit::Finish(SmallRide(2, {Start, "id-" + std::to_string(files.size()), c.name}));
        ASSERT_TRUE(finished);
        const auto parsed = fit::Parse(*finished);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->info.trailName, c.kept);
        files.push_back(folder.Path() / (std::to_string(files.size()) + ".fit"));
        platform::testing::WriteFile(files.back(), *finished);
    }
    const auto decoded = ride_test::DecodeFit(files);
    ASSERT_EQ(decoded.size(), std::size(cases));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& session = decoded[i]["messages"]["sessionMesgs"][0];
        const auto& dev = session["developerFields"];
        // The decoder leaves an empty text out.
        EXPECT_EQ(dev.value("trail_name", std::string()), cases[i].kept) << i;
        EXPECT_EQ(dev.value("trail_id", std::string()), "id-" + std::to_string(i));
    }
}

}  // namespace
