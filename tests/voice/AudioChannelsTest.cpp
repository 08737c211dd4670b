/*
 * Covers the list of audio channels from its three sources: the built-in list, the copy saved on
 * disk and the server's reply. AudioChannels keeps its state in statics, so the fixture resets it
 * around each test. Fetches run as routines on a stepped host whose web answers are scripted, and
 * can be held back to make two of them overlap. The tests then look at the list, the saved file,
 * the Changed event and the log together, as a fetch can touch all four.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "platform/Host.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "voice/AudioChannels.h"

namespace {

using cadro::AppLog;
using cadro::AudioChannels;
using Channel = AudioChannels::Channel;
using Channels = std::vector<Channel>;

// The address that Fetch("cadro.test") requests; scripted answers and request counts are looked up
// by it.
constexpr const char* ListUrl = "https://cadro.test/api/channels/list.php";

class VoiceAudioChannels : public ::testing::Test {
protected:
    VoiceAudioChannels() {
        // The static state outlives a test, as do queued log lines, so both are emptied before the
        // test starts.
        AudioChannels::Reset();
        AppLog::pending().Clear();
        AudioChannels::Changed.Subscribe([this] { ++changed; });
    }
    // Members are destroyed after this body, so the host still exists while the state is reset.
    ~VoiceAudioChannels() override { AudioChannels::Reset(); }

    // Runs one fetch to its end.
    void Fetch() {
        // The scripted answers need no real network, so a fixed handful of frames replaces a wait.
        stepped.GetHost().StartRoutine(AudioChannels::Fetch("cadro.test"));
        for (int i = 0; i < 5; ++i) stepped.Step();
    }
    // Returns what was logged since the log was last cleared, not just the newest lines: a second
    // call after a silent fetch still gives the first fetch's line.
    std::vector<std::string> LogLines() { return applog_test::LoggedMessages(stepped); }
    std::string Saved() { return platform::testing::ReadFile(AudioChannels::SavedPath()); }
    void WriteSaved(const std::string& text) { platform::testing::WriteFile(AudioChannels::SavedPath(), text); }

    platform::testing::SteppedHost stepped;
    int changed = 0;
};

const Channels BuiltIn = {{"News", "9999"}, {"Song", "9998"}, {"Instrumental", "9997"}, {"Nature", "9996"}};

TEST_F(VoiceAudioChannels, FreshInstallListsTheBuiltInChannels) {
    EXPECT_EQ(AudioChannels::All(), BuiltIn);
    for (const char* group : {"9999", "9998", "9997", "9996"}) EXPECT_TRUE(AudioChannels::IsChannel(group));
    // The group "9999 " with its trailing space is refused: a lookup compares exactly, whereas
    // Parse trims what it reads.
    for (const char* group : {"-1", "alps/stelvio", "", "9999 "}) EXPECT_FALSE(AudioChannels::IsChannel(group));
    EXPECT_EQ(AudioChannels::GroupOf("Song"), "9998");
    EXPECT_EQ(AudioChannels::GroupOf("song"), std::nullopt) << "exact comparison";
    EXPECT_EQ(AudioChannels::NameOf("9996"), "Nature");
}

TEST(VoiceAudioChannelsParse, ReadsRepliesAndSkipsUnusableEntries) {
    struct Case {
        const char* json;
        std::optional<Channels> expected;
    };
    // An empty array is a valid, empty list, while a missing or non-array "channels", a top level
    // that is no object, or broken JSON gives nullopt. Single entries are dropped without failing
    // the rest: " Talk " with " 42 " becomes Talk/42, a blank name or group is skipped, and so is
    // the number 5 as a group, which is not converted to text. A leading UTF-8 byte order mark is
    // accepted.
    const Case cases[] = {
        {R"({"channels":[{"name":" Talk ","group":" 42 "},{"name":"Blank","group":"  "},{"name":"","group":"7"},
             {"name":"Rock","group":"43","extra":1}]})",
         Channels{{"Talk", "42"}, {"Rock", "43"}}},
        {"\xEF\xBB\xBF{\"channels\":[{\"name\":\"A\",\"group\":\"1\"}]}", Channels{{"A", "1"}}},
        {R"({"channels":[{"name":"Num","group":5},"not an object",{"name":"B","group":"2"}]})", Channels{{"B", "2"}}},
        {R"({"channels":[]})", Channels{}},
        {"{}", std::nullopt},
        {R"({"channels":"none"})", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(AudioChannels::Parse(c.json), c.expected) << c.json;
}

TEST(VoiceAudioChannelsParse, FirstMatchWinsForDuplicates) {
    const auto list = AudioChannels::Parse(R"({"channels":[{"name":"X","group":"1"},{"name":"X","group":"2"}]})");
    ASSERT_TRUE(list);
    EXPECT_TRUE(AudioChannels::Same(*list, *list));
    // Both entries named X count in the comparison: X/1, X/2 differs from a list with X/1 alone,
    // so Parse must have kept the duplicate.
    EXPECT_FALSE(AudioChannels::Same(*list, Channels{{"X", "1"}}));
}

TEST_F(VoiceAudioChannels, UnreadableSavedListIsLoggedAndTheBuiltInOneUsed) {
    // A folder at the file's path gives a read error, which is a different case from a file that
    // is not there.
    std::filesystem::create_directories(AudioChannels::SavedPath());
    EXPECT_EQ(AudioChannels::All(), BuiltIn);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Saved channels: Is a directory"}));
}

TEST_F(VoiceAudioChannels, SavedListIsUsedAtStartAndBadFilesFallBack) {
    WriteSaved(R"({"channels":[{"name":"Saved","group":"77"}]})");
    // The file was written after the fixture's Reset and is still used, so the list is loaded on
    // first use and not by Reset.
    EXPECT_EQ(AudioChannels::All(), (Channels{{"Saved", "77"}}));
    for (const char* bad : {"garbage", R"({"channels":[]})"}) {
        // Forgets the loaded list so that the next All reads the file again. An empty list parses
        // but still falls back to the built-in one.
        AudioChannels::Reset();
        WriteSaved(bad);
        EXPECT_EQ(AudioChannels::All(), BuiltIn) << bad;
    }
}

TEST_F(VoiceAudioChannels, FetchReplacesSavesAndRaisesOnlyOnChange) {
    const std::string reply = R"({"channels":[{"name":"Talk","group":"42"}]})";
    stepped.Web().Respond(ListUrl, 200, reply);
    Fetch();
    EXPECT_EQ(AudioChannels::All(), (Channels{{"Talk", "42"}}));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Saved(), reply) << "saved exactly as received";
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Channels: 1 from cadro.test"}));

    // With the file gone, its return proves that the second fetch saved again even though the list
    // was equal.
    std::filesystem::remove(AudioChannels::SavedPath());
    Fetch();
    EXPECT_EQ(changed, 1) << "an equal list raises nothing";
    EXPECT_EQ(Saved(), reply) << "but is still saved";
    EXPECT_EQ(LogLines().size(), 1u) << "and logs nothing";
}

TEST_F(VoiceAudioChannels, UnusableRepliesAndFailuresChangeNothing) {
    struct Case {
        platform::testing::ScriptedAnswer answer;
        std::string log;
    };
    // A 200 reply without a usable channel is logged as "none", and an empty list counts as such,
    // so a server cannot blank the list. Other failures log the status and its reason, with 0 as
    // the status when no connection was made.
    const Case cases[] = {
        {{.status = 200, .body = "{}"}, "Channels from cadro.test: none"},
        {{.status = 200, .body = R"({"channels":[]})"}, "Channels from cadro.test: none"},
        {{.status = 500, .body = "oops"}, "Channels from cadro.test: 500 Internal Server Error"},
        {{.connectionError = true, .error = "Could not connect"}, "Channels from cadro.test: 0 Could not connect"},
    };
    for (const Case& c : cases) {
        stepped.Web().ClearAnswers();
        stepped.Web().Answer(ListUrl, c.answer);
        // LogLines would otherwise return the lines of the earlier cases too.
        stepped.Log().Clear();
        Fetch();
        EXPECT_EQ(AudioChannels::All(), BuiltIn) << c.log;
        EXPECT_FALSE(std::filesystem::exists(AudioChannels::SavedPath())) << c.log;
        EXPECT_EQ(LogLines(), (std::vector<std::string>{c.log}));
    }
    // Checked after the loop, so it covers the four cases together.
    EXPECT_EQ(changed, 0);
}

TEST_F(VoiceAudioChannels, OneFetchAtATimeAndAStoppedFetchReleasesItsClaim) {
    stepped.Web().Respond(ListUrl, 200, R"({"channels":[{"name":"Talk","group":"42"}]})");
    // Keeps the first request unanswered, so the second Fetch starts while the first still holds
    // the claim and sends nothing.
    stepped.Web().Hold(ListUrl);
    auto& host = stepped.GetHost();
    const auto first = host.StartRoutine(AudioChannels::Fetch("cadro.test"));
    host.StartRoutine(AudioChannels::Fetch("cadro.test"));
    stepped.Step();
    EXPECT_EQ(stepped.Web().CountOf(ListUrl), 1u);

    host.StopRoutine(first);
    stepped.Web().Release(ListUrl);
    Fetch();
    // One request from the stopped fetch and one from the new one. The stopped fetch delivers
    // nothing, which is why Changed is raised once.
    EXPECT_EQ(stepped.Web().CountOf(ListUrl), 2u) << "a fetch can run again after one was stopped";
    EXPECT_EQ(changed, 1);
}

TEST_F(VoiceAudioChannels, AFetchForANewServerSupersedesTheOldOne) {
    const std::string oldUrl = "https://old.test/api/channels/list.php";
    const std::string newUrl = "https://new.test/api/channels/list.php";
    stepped.Web().Respond(oldUrl, 200, R"({"channels":[{"name":"Old","group":"1"}]})");
    stepped.Web().Respond(newUrl, 200, R"({"channels":[{"name":"New","group":"2"}]})");
    // Forces the order that matters: the new server answers first, the old one afterwards. Unlike
    // a second fetch for the same server, one for another server takes over.
    stepped.Web().Hold(oldUrl);
    auto& host = stepped.GetHost();
    host.StartRoutine(AudioChannels::Fetch("old.test"));
    host.StartRoutine(AudioChannels::Fetch("new.test"));
    for (int i = 0; i < 3; ++i) stepped.Step();
    EXPECT_EQ(AudioChannels::All(), (Channels{{"New", "2"}}));
    stepped.Web().Release(oldUrl);
    for (int i = 0; i < 3; ++i) stepped.Step();
    EXPECT_EQ(AudioChannels::All(), (Channels{{"New", "2"}})) << "the old server's late answer is dropped";
    EXPECT_EQ(changed, 1);
}

TEST_F(VoiceAudioChannels, UnwritableSaveIsLoggedAndTheListStillApplies) {
    // Loads the list before the folder exists. Loading later would log a read error as well,
    // giving three lines and not two.
    AudioChannels::All();
    std::filesystem::create_directories(AudioChannels::SavedPath());  // a folder where the file goes
    stepped.Web().Respond(ListUrl, 200, R"({"channels":[{"name":"Talk","group":"42"}]})");
    Fetch();
    EXPECT_EQ(AudioChannels::All(), (Channels{{"Talk", "42"}}));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 tests for a prefix; the system's error text after it is left open. The
    // save error comes before the summary line.
    EXPECT_EQ(lines[0].rfind("Saving channels: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Channels: 1 from cadro.test");
}

}  // namespace
