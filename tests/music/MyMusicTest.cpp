// My Music over the stepped host, a scripted web client, a scripted account and picker.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "MusicTestSupport.h"
#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "music/MusicPicker.h"
#include "music/MyMusic.h"
#include "platform/testing/LocaleScope.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "trails/DeviceStorage.h"

namespace {

namespace fs = std::filesystem;
using cadro::MusicPicker;
using cadro::MyMusic;
using music_test::FakeAccount;
using music_test::ScriptedPicker;
using platform::WebMethod;
using platform::testing::ReadFile;
using platform::testing::ScriptedAnswer;
using platform::testing::WriteFile;
using State = MyMusic::State;

// Decimal megabytes, while the size text the player sees counts in units of 1,048,576 bytes; 20 *
// MB therefore reads as "19 MB" in the limit message tested further down.
constexpr std::int64_t MB = 1000 * 1000;
const std::string Base = "https://localhost/api/music/";
const std::string ListUrl = Base + "list.php";
const std::string UploadUrl = Base + "upload.php?name=";
const std::string FileUrl = Base + "file.php?name=";
const std::string DeleteUrl = Base + "delete.php";

// The two characters pull the name limits apart: a Han character reaches a byte limit first, and a
// note counts as two units toward a UTF-16 limit, so a cut in the wrong place would split it.
const std::string Han = "\xE4\xB8\xAD";       // three bytes of UTF-8, one UTF-16 unit
const std::string Note = "\xF0\x9F\x8E\xB5";  // four bytes, two units

std::string Times(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// Builds the JSON text of a list reply. Equal arguments give equal text, because the library
// writes object keys in sorted order, so a test can compare a stored reply with a second call.
// Names must be valid UTF-8, or dump() throws.
std::string List(const std::vector<std::pair<std::string, std::int64_t>>& tracks, std::int64_t maxTrack = 0) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, size] : tracks) list.push_back({{"name", name}, {"size", size}});
    return nlohmann::json{{"tracks", list}, {"max_track_bytes", maxTrack}, {"quota_bytes", 1 << 30}, {"used_bytes", 0}}
        .dump();
}

// Each test puts files on the phone and scripts the web answers first, then calls Make, acts on
// the component and steps the host until the answers have been worked in. Shown, Find and Settle
// are the usual way to look at the result. Shown and Find read through the music pointer, so Make
// must have run before them.
class MusicLibrary : public ::testing::Test {
protected:
    // The pending log and the picker are reached through static calls and outlast a single test.
    // Without this, lines or a pick left by one test could satisfy or upset the next one.
    void SetUp() override {
        cadro::AppLog::pending().Clear();
        MusicPicker::Reset();
    }
    // Runs while the fixture's members still exist, which matters to the derived fixture that
    // installs the address of its own picker.
    void TearDown() override { MusicPicker::Reset(); }

    fs::path Dir() const { return MyMusic::MusicDir(); }
    // Writes straight into the music folder, behind the component's back. A file written after
    // Make shows up only once Load has run again. The default text is 8 bytes long, which the size
    // check in the merge test relies on.
    void Phone(const std::string& name, const std::string& bytes = "ID3 tune") { WriteFile(Dir() / name, bytes); }

    // The component as the root makes it, after its first frame.
    MyMusic& Make() {
        // The host's object owns the component; the fixture keeps a plain pointer that is valid as
        // long as the host is.
        music = &stepped.GetHost().CreateObject("CadroApp").AddComponent<MyMusic>();
        music->Init(account);
        music->Changed.Subscribe([this] { ++changed; });
        // Two frames are enough for a logged-in start to ask for the list and have its answer
        // applied, so tests can check the merged rows right after Make.
        stepped.Step();
        stepped.Step();
        return *music;
    }
    // Six frames cover the longer chains used here, such as an upload that ends, the next one
    // starting and that one ending too. Checks on what must happen at once are placed before this
    // call.
    void Settle() {
        for (int i = 0; i < 6; ++i) stepped.Step();
    }
    // Name and code of every track, in list order.
    std::vector<std::string> Shown() const {
        std::vector<std::string> out;
        for (const auto& t : music->Tracks()) out.push_back(t->Name + " " + std::string(MyMusic::Code(t->State)));
        return out;
    }
    // Matches the exact name, letter case included, and gives null when no row has it. Tests look
    // a track up again after each step instead of keeping the pointer, except where the identity
    // of the object is what they check.
    MyMusic::TrackPtr Find(const std::string& name) const {
        for (const auto& t : music->Tracks())
            if (t->Name == name) return t;
        return nullptr;
    }
    std::vector<std::string> Logged() { return applog_test::LoggedMessages(stepped); }
    // Compares whole messages. A test that knows just the start of a line searches the result of
    // the other overload itself.
    bool Logged(const std::string& line) {
        const auto lines = Logged();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Sets the fake's field directly and does not go through the account's own LogIn, so it
    // belongs before Make, whose first load then finds both the login and the answer. A change of
    // account under a living component uses account.LogIn instead.
    void LogIn(const std::string& list) {
        stepped.Web().Respond(ListUrl, 200, list);
        account.loggedIn = true;
    }

    FakeAccount account;  // outlives the component, which unsubscribes from it when destroyed
    platform::testing::SteppedHost stepped;
    MyMusic* music = nullptr;
    int changed = 0;
};

// The extension counts in any letter case, and a folder is no track even when its name ends in
// .mp3. The leftover partial file is deleted from the disk, not just kept out of the list.
TEST_F(MusicLibrary, LoggedOutListsThePhoneMp3sByNameWithoutAskingTheServer) {
    Phone("b.mp3");
    Phone("A.MP3");
    Phone("c.Mp3");
    Phone("notes.txt");
    fs::create_directories(Dir() / "folder.mp3");
    Phone("half.mp3.downloading");  // a crash's leftover
    Make();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"A.MP3 -C", "b.mp3 -C", "c.Mp3 -C"}));
    EXPECT_TRUE(stepped.Web().Requests().empty());
    EXPECT_FALSE(fs::exists(Dir() / "half.mp3.downloading"));
    EXPECT_FALSE(music->UsesServer());
    EXPECT_FALSE(music->Loading());
}

TEST_F(MusicLibrary, MergesPhoneAndServerByExactNameAndSortsByStateThenName) {
    Phone("both.mp3", "12345");
    Phone("Song.mp3");
    Phone("zed.mp3");
    // Three rules meet in this reply: "song.mp3" must not merge with the phone's "Song.mp3",
    // "both.mp3" comes twice with sizes 99 and 100, and "Alpha.mp3" would lead the list if the
    // state did not sort before the name.
    LogIn(List({{"song.mp3", 40}, {"both.mp3", 99}, {"Alpha.mp3", 10}, {"both.mp3", 100}}, 20 * MB));
    Make();
    // Phone-only rows come first, then tracks on both sides, then server-only ones. Names are
    // compared only within a state, which is why "Alpha.mp3" stands below "zed.mp3".
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Song.mp3 -C", "zed.mp3 -C", "both.mp3 SC", "Alpha.mp3 S-",
                                                 "song.mp3 S-"}));
    EXPECT_EQ(Find("both.mp3")->Size, 100);  // the server's size, the later duplicate
    EXPECT_EQ(Find("Song.mp3")->Size, 8);    // the phone file's length
    EXPECT_EQ(music->MaxTrackBytes(), 20 * MB);
    const auto* sent = stepped.Web().LastTo(ListUrl);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->headers.Get("Authorization"), "Bearer t0ken");
    EXPECT_EQ(music->Status(), "");
}

// A server name becomes a file name in the music folder, so one that could leave the folder, hide
// the file or carry control characters must not become a track.
TEST_F(MusicLibrary, ServerNamesThatAreNoPlainFileNameAreLeftOutAndLogged) {
    // The cases are path separators of both kinds, a leading dot, the two dot folders, and control
    // characters: a bell, a NUL and U+0085, which takes two bytes in UTF-8. The NUL name needs its
    // length of 8 given, since a plain literal would end at "nul".
    LogIn(List({{"../evil.mp3", 1}, {"a/b.mp3", 1}, {"c\\d.mp3", 1}, {".hidden.mp3", 1}, {"..", 1}, {".", 1},
                {"bell\x07.mp3", 1}, {std::string("nul\0.mp3", 8), 1}, {"c1\xC2\x85.mp3", 1}, {"", 1},
                {"fine.mp3", 1}}));
    Make();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"fine.mp3 S-"}));
    const auto lines = Logged();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("My music list: left out"); }),
              9);  // the empty name is skipped silently
    EXPECT_TRUE(Logged("My music list: left out the server's track \"../evil.mp3\""));
}

// The saved list is tied to a server and a user. It stands in when the connection fails, is passed
// over for another user, is not used when the server does answer with an error, and is deleted at
// logout.
TEST_F(MusicLibrary, TheSavedListServesTheSameAccountOfflineAndNoOtherOne) {
    Phone("mine.mp3");
    LogIn(List({{"remote.mp3", 5}}));
    Make();
    const std::string saved = ReadFile(MyMusic::SavedListPath());
    ASSERT_TRUE(saved.starts_with("\xEF\xBB\xBF"));
    // The file opens with the three-byte UTF-8 mark, which is skipped before parsing. The reply is
    // stored as the server's text inside a JSON string, not as a nested object, so it compares
    // equal to what List returns.
    const auto object = nlohmann::json::parse(saved.substr(3));
    EXPECT_EQ(object["server"], "localhost");
    EXPECT_EQ(object["user_id"], 7);
    EXPECT_EQ(object["reply"], List({{"remote.mp3", 5}}));

    // Drops the good answer from the start of the test, so the failed connection is what the next
    // load meets.
    stepped.Web().ClearAnswers();
    stepped.Web().FailConnection(ListUrl);
    music->Load();
    Settle();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"mine.mp3 -C", "remote.mp3 S-"}));
    EXPECT_EQ(music->Status(), "Offline: the server's list from last time.");
    EXPECT_TRUE(Logged("My music list: 0 Cannot connect to destination host"));

    // No Load call follows: the account change alone makes the component load again. The
    // connection still fails, and the list saved for user 7 must not appear for user 8.
    account.LogIn("localhost", 8);  // another rider on this phone
    Settle();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"mine.mp3 -C"}));
    EXPECT_EQ(music->Status(), "Offline: phone tracks only.");

    stepped.Web().ClearAnswers();
    // An HTTP error is an answer, so this is not the offline case: the status names the code
    // instead of speaking of last time's list.
    stepped.Web().Respond(ListUrl, 503);
    music->Load();
    Settle();
    EXPECT_EQ(music->Status(), "The server's music list isn't available (503).");

    account.LogOut();
    Settle();
    EXPECT_FALSE(fs::exists(MyMusic::SavedListPath()));
    EXPECT_EQ(Shown(), (std::vector<std::string>{"mine.mp3 -C"}));
}

// The texts are an empty file, broken JSON, an array where an object belongs, a reply without a
// track list and an object with no reply. The last two name the right server and user, so a
// matching account is not enough to accept the file.
TEST_F(MusicLibrary, ASavedListThatIsNotOneIsNoList) {
    for (const std::string& text : {std::string(""), std::string("{"), std::string("[]"),
                                    std::string(R"({"server":"localhost","user_id":7,"reply":"{}"})"),
                                    std::string(R"({"server":"localhost","user_id":7})")}) {
        SCOPED_TRACE(text);
        WriteFile(MyMusic::SavedListPath(), text);
        stepped.Web().ClearAnswers();
        stepped.Web().FailConnection(ListUrl);
        account.loggedIn = true;
        // One component serves the whole loop. Later rounds rewrite the file under it, and Load
        // has to cope with the new text.
        if (!music) Make();
        music->Load();
        Settle();
        EXPECT_TRUE(music->Tracks().empty());
        EXPECT_EQ(music->Status(), "Offline: phone tracks only.");
    }
}

// Two loads overlap, and the earlier one's answer must not overwrite the later one's, nor may its
// end leave Loading stuck.
TEST_F(MusicLibrary, OnlyTheNewestOfTwoQuickLoadsApplies) {
    LogIn(List({{"first.mp3", 1}}));
    Make();
    stepped.Web().ClearAnswers();
    stepped.Web().Answer(ListUrl, {.body = List({{"old.mp3", 1}})});
    stepped.Web().Answer(ListUrl, {.body = List({{"new.mp3", 1}})});
    // Holding both answers keeps the first request open while the second is sent. The check for
    // two held requests makes sure the overlap really took place.
    stepped.Web().Hold(ListUrl);
    music->Load();
    stepped.Step();
    music->Load();
    stepped.Step();
    ASSERT_EQ(stepped.Web().HeldCount(), 2u);
    EXPECT_TRUE(music->Loading());
    stepped.Web().ReleaseAll();
    Settle();
    EXPECT_FALSE(music->Loading());
    // Answers go in order of sending: the first request got "old", the second "new".
    EXPECT_EQ(Shown(), (std::vector<std::string>{"new.mp3 S-"}));
}

// The 401 is passed to the account, which logs out, and the list is rebuilt from the phone. The
// request count of 1 shows that the rebuild does not ask again, which could otherwise go round in
// a loop.
TEST_F(MusicLibrary, AListAnswered401ExpiresTheLoginAndShowsThePhoneTracks) {
    Phone("mine.mp3");
    stepped.Web().Respond(ListUrl, 401);
    account.loggedIn = true;
    Make();
    Settle();
    EXPECT_EQ(account.expired, 1);
    EXPECT_FALSE(account.loggedIn);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"mine.mp3 -C"}));
    EXPECT_EQ(stepped.Web().CountOf(ListUrl), 1u);
}

// Names are matched byte for byte. Matching them without regard to case would show a single SC row
// here and hide the fact that the phone has no "tune.mp3".
TEST_F(MusicLibrary, OneNameInTwoLetterCasesIsTwoTracks) {
    Phone("Tune.mp3");
    LogIn(List({{"tune.mp3", 3}}));
    Make();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Tune.mp3 -C", "tune.mp3 S-"}));
}

// Names that differ only in case tie in the main comparison, so a second rule has to order them:
// the capital, with the lower byte value, goes first. The test needs a file system that keeps
// "a.mp3" and "A.mp3" apart.
TEST_F(MusicLibrary, NamesEqualButForLetterCaseKeepOneOrderAcrossRebuilds) {
    // Enough names that the sort is no insertion sort, which would keep the ties' input order.
    std::vector<std::string> expected;
    for (char lower = 'a'; lower <= 'z'; ++lower) {
        const std::string upper(1, static_cast<char>(lower - 'a' + 'A'));
        Phone(std::string(1, lower) + ".mp3");
        Phone(upper + ".mp3");
        expected.push_back(upper + ".mp3 -C");
        expected.push_back(std::string(1, lower) + ".mp3 -C");
    }
    Phone("\xC3\xA9.mp3");  // é
    Phone("\xC3\x89.mp3");  // É
    // Both accented letters start with the byte C3, above 'z', and so end the list. Their second
    // bytes, 89 and A9, put the capital first here too.
    expected.push_back("\xC3\x89.mp3 -C");
    expected.push_back("\xC3\xA9.mp3 -C");
    Make();
    EXPECT_EQ(Shown(), expected);
    Phone("extra.mp3");
    // Ten rows, A to e in both cases, come before it. "extra.mp3" follows "e.mp3" because '.'
    // sorts below 'x', and it comes before "F.mp3".
    expected.insert(expected.begin() + 10, "extra.mp3 -C");
    music->Load();
    Settle();
    EXPECT_EQ(Shown(), expected);
}

// Leading dots and outer spaces go first, separators and control characters become "_", and an
// .mp3 ending in any case is written as ".mp3". Another ending stays as part of the name. ".mp3"
// loses its dot, leaving "mp3" with no ending, and so becomes "mp3.mp3"; a name with nothing left
// becomes "music.mp3".
TEST(MusicNames, CleaningAPickedFileName) {
    // Two limits apply to the base name: 115 UTF-16 units and 239 bytes. The 239 is 255 less 4 for
    // ".mp3" and 12 for ".downloading". So 79 Han characters (237 bytes) fit and an 80th does not,
    // "ab" plus 79 of them fills the 239 exactly, and 70 Han plus 7 notes make 238 where an eighth
    // note would make 242.
    struct Case {
        std::string picked, cleaned;
    } cases[] = {
        {"Song.MP3", "Song.mp3"},
        {"Song.mp3", "Song.mp3"},
        {"...", "music.mp3"},
        {".mp3", "mp3.mp3"},
        {"  .hidden tune.mp3 ", "hidden tune.mp3"},
        {"a/b\\c.mp3", "a_b_c.mp3"},
        {"tab\there\x01.mp3", "tab_here_.mp3"},
        {"voice.wav", "voice.wav.mp3"},
        {"   ", "music.mp3"},
        {"Cafe\xCC\x81.mp3", "Caf\xC3\xA9.mp3"},  // e + combining acute composes to é
        {std::string(130, 'x') + ".mp3", std::string(115, 'x') + ".mp3"},
        // 114 letters and a character outside the BMP (two UTF-16 units): the pair is not split.
        {std::string(114, 'y') + "\xF0\x9F\x8E\xB5" + ".mp3", std::string(114, 'y') + ".mp3"},
        {std::string(113, 'y') + "\xF0\x9F\x8E\xB5" + ".mp3", std::string(113, 'y') + "\xF0\x9F\x8E\xB5.mp3"},
        {"trail .mp3", "trail .mp3"},  // not trimmed again after the cut
        // Within 115 units but over the 239 bytes left for a base name: cut before the character
        // that does not fit whole.
        {Times(Han, 83) + ".wav", Times(Han, 79) + ".mp3"},
        {"a" + Times(Han, 100) + ".mp3", "a" + Times(Han, 79) + ".mp3"},
        {"ab" + Times(Han, 100) + ".mp3", "ab" + Times(Han, 79) + ".mp3"},
        {Times(Han, 70) + Times(Note, 10) + ".mp3", Times(Han, 70) + Times(Note, 7) + ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked);
        EXPECT_EQ(MyMusic::CleanName(c.picked), c.cleaned);
    }
}

// The first character of a code speaks for the server and the second for the phone: QC is a phone
// track waiting to go up, SQ a server track waiting to come down.
TEST(MusicNames, CodesAndUriEscaping) {
    EXPECT_EQ(MyMusic::Code(State::PhoneOnly), "-C");
    EXPECT_EQ(MyMusic::Code(State::UploadQueued), "QC");
    EXPECT_EQ(MyMusic::Code(State::Uploading), "UC");
    EXPECT_EQ(MyMusic::Code(State::Both), "SC");
    EXPECT_EQ(MyMusic::Code(State::Downloading), "SD");
    EXPECT_EQ(MyMusic::Code(State::DownloadQueued), "SQ");
    EXPECT_EQ(MyMusic::Code(State::ServerOnly), "S-");
    // A value outside the named states falls back to the server-only code.
    EXPECT_EQ(MyMusic::Code(static_cast<State>(9)), "S-");
    // Letters, digits and "-._~" stay as they are. Other characters are escaped byte by byte in
    // UTF-8 with capital hex digits, so "é" gives two escapes, and a space gives %20, not "+".
    // Track names go into the upload and download addresses in this form.
    EXPECT_EQ(MyMusic::EscapeUriData("A z-._~/?&+%é"), "A%20z-._~%2F%3F%26%2B%25%C3%A9");
}

// Adding compares names without regard to case, unlike the merge with the server: "tune.mp3"
// clashes with "Tune.mp3" and gets a number. A file that fails does not stop the rest of the
// batch.
TEST_F(MusicLibrary, AddingPickedFilesNumbersClashesAndKeepsThePickOrderOnTop) {
    Phone("old.mp3");
    Make();
    const fs::path pick = MusicPicker::PickDir();
    std::vector<std::string> paths;
    for (const std::string name : {"Tune.MP3", "tune.mp3", "TUNE.mp3", "...", "....", "gone.mp3"}) {
        // Each file gets a folder of its own, so the picked names reach Add unchanged, even those
        // that are equal but for case.
        paths.push_back((pick / ("x" + std::to_string(paths.size())) / name).string());
        if (name != std::string("gone.mp3")) WriteFile(paths.back(), "ID3 " + name);
    }
    // Forgets the notices from Make, so the count at the end shows that the whole batch raised
    // Changed once, not once for each file.
    changed = 0;
    music->Add(paths);
    // New rows stand in pick order above the old ones and are not sorted in yet. "..." and "...."
    // both clean to "music.mp3", so the second is numbered as well.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Tune.mp3 -C", "tune (2).mp3 -C", "TUNE (3).mp3 -C", "music.mp3 -C",
                                                 "music (2).mp3 -C", "old.mp3 -C"}));
    EXPECT_EQ(ReadFile(Dir() / "tune (2).mp3"), "ID3 tune.mp3");
    EXPECT_FALSE(fs::exists(paths[0]));  // moved, not copied
    EXPECT_EQ(music->Status(), "Couldn't add gone.");
    EXPECT_TRUE(Logged("My music: added TUNE (3).mp3"));
    const auto lines = Logged();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("My music: adding gone.mp3: "); }));
    EXPECT_FALSE(fs::exists(Dir() / "gone.mp3"));
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(stepped.Web().Requests().empty());  // a guest's tracks stay on the phone
}

TEST_F(MusicLibrary, ALongPickedNameIsCutByBytesAndNumberedWithinTheCut) {
    Make();
    // 253 bytes on the picker's side; with ".mp3" for ".wav" it would be longer than a file name.
    const std::string picked = Times(Han, 83) + ".wav";
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back((MusicPicker::PickDir() / ("x" + std::to_string(i)) / picked).string());
        WriteFile(paths.back(), "ID3 " + std::to_string(i));
    }
    music->Add(paths);
    // The number takes its room from the base name. " (2)" is 4 bytes, which leaves 235 of the
    // 239, enough for 78 Han characters at 234 bytes; adding the number after the cut would go
    // over the limit.
    const std::vector<std::string> names = {Times(Han, 79) + ".mp3", Times(Han, 78) + " (2).mp3",
                                            Times(Han, 78) + " (3).mp3"};
    EXPECT_EQ(Shown(), (std::vector<std::string>{names[0] + " -C", names[1] + " -C", names[2] + " -C"}));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The partial name used by a later download has to fit in 255 bytes as well: 237 + 4 + 12
        // is 253 for the first name and 234 + 4 + 4 + 12 is 254 for the numbered ones.
        EXPECT_LE(names[i].size() + std::string_view(".downloading").size(), 255u);
        EXPECT_EQ(ReadFile(Dir() / names[i]), "ID3 " + std::to_string(i));
    }
    EXPECT_EQ(music->Status(), "");
}

TEST_F(MusicLibrary, AddedTracksOfALoggedInRiderAreQueuedForUpload) {
    LogIn(List({}));
    Make();
    WriteFile(MusicPicker::PickDir() / "a.mp3", "ID3 a");
    WriteFile(MusicPicker::PickDir() / "b.mp3", "ID3 b");
    stepped.Web().Hold(UploadUrl + "a.mp3");
    music->Add({(MusicPicker::PickDir() / "a.mp3").string(), (MusicPicker::PickDir() / "b.mp3").string()});
    // Checked before any frame: Add itself starts the first upload and leaves the second waiting,
    // because uploads run one at a time. Transfers counts the waiting one too.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"a.mp3 UC", "b.mp3 QC"}));
    EXPECT_EQ(music->Transfers(), 2);
}

// The bound on a download is the size from the last server list if that is above zero, and
// otherwise the server's largest track, here 64 bytes.
TEST_F(MusicLibrary, ADownloadIsBoundedByTheListedSizeElseByTheServersLimit) {
    Phone("conflict.mp3", "ID3 c");  // the server has another copy under this name
    Phone("fresh.mp3", "ID3 f");
    LogIn(List({{"listed.mp3", 9}, {"zero.mp3", 0}, {"minus.mp3", -3}}, 64));
    Make();
    stepped.Web().Respond(UploadUrl + "conflict.mp3", 409);
    stepped.Web().Respond(UploadUrl + "fresh.mp3", 201);
    // Both uploads end as SC, though neither name was in the last list. Deleting the phone files
    // then leaves two server-only tracks whose known size, 5 bytes, comes from the phone and says
    // nothing certain about the server's copy.
    music->Upload(Find("conflict.mp3"));
    music->Upload(Find("fresh.mp3"));
    Settle();
    music->DeleteFromPhone(Find("conflict.mp3"));
    music->DeleteFromPhone(Find("fresh.mp3"));
    ASSERT_EQ(Find("conflict.mp3")->State, State::ServerOnly);
    ASSERT_EQ(Find("fresh.mp3")->State, State::ServerOnly);

    const std::string limit(64, 'w');   // the server's largest track
    const std::string over(65, 'o');
    // Each bound is tried at its edge. The listed size of 9 lets "ID3 list!" through and stops the
    // 10 bytes of "ID3 listed"; the limit lets 64 bytes through and stops 65.
    struct Case {
        std::string name, body;
        bool saved;
    } cases[] = {
        {"listed.mp3", "ID3 list!", true},
        {"listed.mp3", "ID3 listed", false},
        // Not in the last list: the phone's length is no bound on the server's copy.
        {"conflict.mp3", limit, true},
        {"conflict.mp3", over, false},
        {"fresh.mp3", limit, true},
        // A listed size that is none: the server's limit still holds.
        {"zero.mp3", limit, true},
        {"zero.mp3", over, false},
        {"minus.mp3", over, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.body.size()));
        stepped.Web().ClearAnswers();
        stepped.Web().Respond(FileUrl + c.name, 200, c.body);
        music->Download(Find(c.name));
        Settle();
        EXPECT_EQ(Find(c.name)->State, c.saved ? State::Both : State::ServerOnly);
        EXPECT_EQ(fs::exists(Dir() / c.name), c.saved);
        EXPECT_FALSE(fs::exists(Dir() / (c.name + ".downloading")));
        if (c.saved) {
            EXPECT_EQ(ReadFile(Dir() / c.name), c.body);
            // Puts the track back to server-only, so a later case with the same name can download
            // it again.
            music->DeleteFromPhone(Find(c.name));
        }
    }
}

// Starts with two phone-only tracks, one on both sides and two on the server, with the login and
// the first load already done.
class MusicTransfers : public MusicLibrary {
protected:
    void SetUp() override {
        MusicLibrary::SetUp();
        Phone("one.mp3", "ID3 one");
        Phone("two.mp3", "ID3 two");
        Phone("both.mp3", "ID3 both");
        LogIn(ServerList);
        Make();
    }
    // The size of "other.mp3" is the exact length of "ID3 other", the body the download tests
    // send, so that body just fits the listed bound. The answer with this list stays scripted for
    // reloads until a test clears it.
    const std::string ServerList = List({{"both.mp3", 8}, {"far away.mp3", 10 * MB}, {"other.mp3", 9}}, 20 * MB);
};

// A 409 means the server already holds that name, so it counts as success, and only the log line
// tells the two outcomes apart.
TEST_F(MusicTransfers, UploadsSendTheFileAndEndAsBothFor201And409) {
    stepped.Web().Respond(UploadUrl + "one.mp3", 201, R"({"used_bytes": 7})");
    stepped.Web().Respond(UploadUrl + "two.mp3", 409);
    music->Upload(Find("one.mp3"));
    music->Upload(Find("two.mp3"));
    // The states change inside the Upload calls, before any frame: the first track takes the one
    // upload slot and the second waits for it.
    EXPECT_EQ(Find("one.mp3")->State, State::Uploading);
    EXPECT_EQ(Find("two.mp3")->State, State::UploadQueued);
    Settle();
    EXPECT_EQ(Find("one.mp3")->State, State::Both);
    EXPECT_EQ(Find("two.mp3")->State, State::Both);
    EXPECT_EQ(Find("one.mp3")->Size, 7);
    const auto* sent = stepped.Web().LastTo(UploadUrl + "one.mp3");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->method, WebMethod::Post);
    EXPECT_EQ(sent->body, "ID3 one");
    EXPECT_EQ(sent->headers.Get("Content-Type"), "audio/mpeg");
    EXPECT_EQ(sent->headers.Get("Authorization"), "Bearer t0ken");
    EXPECT_TRUE(Logged("My music: uploaded one.mp3"));
    EXPECT_TRUE(Logged("My music: uploaded two.mp3 (already there)"));
    EXPECT_EQ(music->Transfers(), 0);
}

// The same track goes through each failure in turn, so each one must also leave it ready to be
// uploaded again. The player's text names the track without ".mp3", while the log keeps the full
// name, the code and the reason.
TEST_F(MusicTransfers, AFailedUploadFallsBackWithTheExplanation) {
    struct Case {
        ScriptedAnswer answer;
        std::string status;
    } cases[] = {
        {{.connectionError = true}, "Can't reach the server to upload one."},
        {{.status = 400}, "The server doesn't accept the name one."},
        {{.status = 404}, "My Music isn't on this server yet."},
        {{.status = 413}, "one is too large for the server."},
        {{.status = 415}, "one isn't an MP3."},
        {{.status = 507}, "Your music space on the server is full."},
        {{.status = 500}, "Couldn't upload one (500)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        stepped.Web().ClearAnswers();
        stepped.Web().Answer(UploadUrl + "one.mp3", c.answer);
        music->Upload(Find("one.mp3"));
        Settle();
        EXPECT_EQ(Find("one.mp3")->State, State::PhoneOnly);
        EXPECT_EQ(music->Status(), c.status);
    }
    EXPECT_TRUE(Logged("My music: upload one.mp3: 500 Internal Server Error"));
}

TEST_F(MusicTransfers, ATrackOverTheServersLimitIsNotSent) {
    Phone("big.mp3");
    // Gives the file its length without writing 30 million bytes of content. The Load after it
    // lets the list see the file.
    fs::resize_file(Dir() / "big.mp3", 30 * MB);
    music->Load();
    Settle();
    // The size text depends on the locale, so it is fixed before the literal comparison.
    // 20,000,000 / 1,048,576 is about 19.07, shown as "19 MB".
    platform::testing::LocaleScope locale("en_US");
    music->Upload(Find("big.mp3"));
    Settle();
    EXPECT_EQ(Find("big.mp3")->State, State::PhoneOnly);
    EXPECT_EQ(music->Status(), "big is over the server's " + cadro::DeviceStorage::Format(20 * MB) + " limit.");
    EXPECT_EQ(music->Status(), "big is over the server's 19 MB limit.");
    EXPECT_EQ(stepped.Web().CountOf(UploadUrl + "big.mp3"), 0u);

    // Removed without telling the component, whose row still says phone-only. The upload has to
    // notice the missing file itself.
    fs::remove(Dir() / "one.mp3");
    music->Upload(Find("one.mp3"));
    Settle();
    EXPECT_EQ(music->Status(), "one isn't on the phone any more.");
}

// Cancel splits in two: the track's state goes back at once, while the slot stays taken until the
// request has really ended. That is why no request for "two.mp3" exists right after the call.
TEST_F(MusicTransfers, CancellingTheUploadInFlightFreesTheTrackAtOnceAndTheNextStartsAfterTheAbort) {
    stepped.Web().Hold(UploadUrl + "one.mp3");
    stepped.Web().Respond(UploadUrl + "one.mp3", 201);
    stepped.Web().Respond(UploadUrl + "two.mp3", 201);
    music->Upload(Find("one.mp3"));
    music->Upload(Find("two.mp3"));
    stepped.Step();
    music->Cancel(Find("one.mp3"));
    EXPECT_EQ(Find("one.mp3")->State, State::PhoneOnly);
    EXPECT_EQ(stepped.Web().CountOf(UploadUrl + "two.mp3"), 0u);
    Settle();
    EXPECT_TRUE(stepped.Web().LastTo(UploadUrl + "one.mp3")->aborted);
    EXPECT_EQ(Find("one.mp3")->State, State::PhoneOnly);
    EXPECT_EQ(Find("two.mp3")->State, State::Both);
}

// The new upload has to wait behind the old request of the same track. The end of the old one must
// not be taken for the end of the new one, or the track would be marked as uploaded after a
// cancelled request.
TEST_F(MusicTransfers, ATrackCancelledAndQueuedAgainWhileItsUploadEndsIsUploadedAgain) {
    stepped.Web().Hold(UploadUrl + "one.mp3");
    stepped.Web().Respond(UploadUrl + "one.mp3", 201);
    music->Upload(Find("one.mp3"));
    stepped.Step();
    music->Cancel(Find("one.mp3"));
    music->Upload(Find("one.mp3"));
    EXPECT_EQ(Find("one.mp3")->State, State::UploadQueued);
    stepped.Web().Release(UploadUrl + "one.mp3");
    Settle();
    EXPECT_EQ(Find("one.mp3")->State, State::Both);
    EXPECT_EQ(stepped.Web().CountOf(UploadUrl + "one.mp3"), 2u);
    EXPECT_EQ(music->Transfers(), 0);
}

// The held download does not block the upload, so the 401 arrives while one transfer is running
// and another is waiting. Losing the login ends them both: the download is aborted, its partial
// file goes, and "two.mp3" is never sent.
TEST_F(MusicTransfers, AnUpload401ExpiresTheLoginAndAnAccountChangeStopsEveryTransfer) {
    stepped.Web().Respond(UploadUrl + "one.mp3", 401);
    stepped.Web().Hold(FileUrl + "other.mp3");
    stepped.Web().Respond(FileUrl + "other.mp3", 200, "ID3 other");
    music->Download(Find("other.mp3"));
    music->Upload(Find("one.mp3"));
    music->Upload(Find("two.mp3"));
    Settle();
    EXPECT_EQ(account.expired, 1);
    EXPECT_EQ(music->Transfers(), 0);
    // With the login gone the server's rows go too, and "both.mp3" falls back to phone-only.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"both.mp3 -C", "one.mp3 -C", "two.mp3 -C"}));
    EXPECT_TRUE(stepped.Web().LastTo(FileUrl + "other.mp3")->aborted);
    EXPECT_FALSE(fs::exists(Dir() / "other.mp3.downloading"));
    EXPECT_EQ(stepped.Web().CountOf(UploadUrl + "two.mp3"), 0u);
}

TEST_F(MusicTransfers, ADownloadLandsUnderItsNameThroughAPartialFile) {
    // Lets 3 bytes through and then waits, so the test can look at the disk in the middle of a
    // download.
    stepped.Web().Hold(FileUrl + "other.mp3", 3);
    stepped.Web().Respond(FileUrl + "other.mp3", 200, "ID3 other");
    music->Download(Find("other.mp3"));
    Settle();
    EXPECT_EQ(Find("other.mp3")->State, State::Downloading);
    EXPECT_EQ(ReadFile(Dir() / "other.mp3.downloading"), "ID3");
    // The final name must not exist before the last byte has arrived, or a reload in between would
    // list half a track as a whole one.
    EXPECT_FALSE(fs::exists(Dir() / "other.mp3"));
    stepped.Web().Release(FileUrl + "other.mp3");
    Settle();
    EXPECT_EQ(Find("other.mp3")->State, State::Both);
    EXPECT_EQ(ReadFile(Dir() / "other.mp3"), "ID3 other");
    EXPECT_FALSE(fs::exists(Dir() / "other.mp3.downloading"));
    EXPECT_TRUE(Logged("My music: downloaded other.mp3"));
    EXPECT_EQ(stepped.Web().LastTo(FileUrl + "other.mp3")->headers.Get("Authorization"), "Bearer t0ken");
}

TEST_F(MusicTransfers, ADownloadNeedsTheTrackAndTheMarginFreeUnlessTheSpaceIsUnknown) {
    // The track of 10 MB would fit in 40 MB by itself; it is refused because the margin has to
    // stay free as well.
    stepped.System().defaultFreeBytes = 40 * MB;
    music->Download(Find("far away.mp3"));
    Settle();
    EXPECT_EQ(Find("far away.mp3")->State, State::ServerOnly);
    EXPECT_EQ(music->Status(), "Not enough space on the phone for far away.");
    EXPECT_EQ(stepped.Web().CountOf(FileUrl + "far%20away.mp3"), 0u);

    // Exactly the track plus the margin is enough, so the bound is inclusive.
    stepped.System().defaultFreeBytes = 10 * MB + MyMusic::SpaceMargin;
    stepped.Web().Respond(FileUrl + "far%20away.mp3", 200, "ID3 far");
    music->Download(Find("far away.mp3"));
    Settle();
    EXPECT_EQ(Find("far away.mp3")->State, State::Both);

    // When the free space can't be read, the download goes ahead rather than being refused.
    stepped.System().freeSpaceError = "no statfs";
    stepped.Web().Respond(FileUrl + "other.mp3", 200, "ID3 other");
    music->Download(Find("other.mp3"));
    Settle();
    EXPECT_EQ(Find("other.mp3")->State, State::Both);
}

// A connection cut after 4 of 9 bytes is reported as an unreachable server although the status was
// 200. A body that outgrows the listed size is stopped, and its message still shows the server's
// 200.
TEST_F(MusicTransfers, AFailedOrCancelledDownloadLeavesNoFile) {
    struct Case {
        ScriptedAnswer answer;
        std::string status;
    } cases[] = {
        {{.status = 404}, "other isn't on the server any more."},
        {{.status = 200, .body = "ID3 other", .cutAfter = 4}, "Can't reach the server to download other."},
        {{.status = 500}, "Couldn't download other (500)."},
        // More than the 9 bytes the list gave: the space check was made for 9.
        {{.status = 200, .body = "ID3 other, and then some"}, "Couldn't download other (200)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        stepped.Web().ClearAnswers();
        stepped.Web().Answer(FileUrl + "other.mp3", c.answer);
        music->Download(Find("other.mp3"));
        Settle();
        EXPECT_EQ(Find("other.mp3")->State, State::ServerOnly);
        EXPECT_EQ(music->Status(), c.status);
        EXPECT_FALSE(fs::exists(Dir() / "other.mp3"));
        EXPECT_FALSE(fs::exists(Dir() / "other.mp3.downloading"));
    }
    EXPECT_TRUE(Logged("My music: download other.mp3: 404 Not Found"));

    stepped.Web().ClearAnswers();
    stepped.Web().Hold(FileUrl + "other.mp3", 3);
    stepped.Web().Respond(FileUrl + "other.mp3", 200, "ID3 other");
    music->Download(Find("other.mp3"));
    Settle();
    music->Cancel(Find("other.mp3"));
    // The state is back before any frame, while the files are checked only after the aborted
    // request has had time to end.
    EXPECT_EQ(Find("other.mp3")->State, State::ServerOnly);
    Settle();
    EXPECT_FALSE(fs::exists(Dir() / "other.mp3.downloading"));
    EXPECT_FALSE(fs::exists(Dir() / "other.mp3"));
    EXPECT_EQ(music->Transfers(), 0);
}

// Unlike the failures above, a 401 goes to the account, and the partial file still has to be
// cleared away.
TEST_F(MusicTransfers, ADownload401ExpiresTheLoginAndDropsThePartialFile) {
    stepped.Web().Respond(FileUrl + "other.mp3", 401);
    music->Download(Find("other.mp3"));
    Settle();
    EXPECT_EQ(account.expired, 1);
    EXPECT_FALSE(fs::exists(Dir() / "other.mp3.downloading"));
}

// A 404 says the track is already gone, which is what the delete was for, so it counts as success.
TEST_F(MusicTransfers, ServerDeletesTreat404AsGoneAndKeepThePhoneFileUnlessAsked) {
    stepped.Web().Answer(WebMethod::Post, DeleteUrl, {.status = 404});
    music->DeleteFromServer(Find("other.mp3"), false);
    // The flag is set during the call and guards the track: the second call finds it set and sends
    // nothing, hence the single request.
    EXPECT_TRUE(Find("other.mp3")->Deleting);
    music->DeleteFromServer(Find("other.mp3"), false);  // one per track
    Settle();
    EXPECT_EQ(Find("other.mp3"), nullptr);
    EXPECT_EQ(stepped.Web().CountOf(DeleteUrl), 1u);
    EXPECT_EQ(stepped.Web().LastTo(DeleteUrl)->body, R"({"name":"other.mp3"})");
    EXPECT_EQ(stepped.Web().LastTo(DeleteUrl)->headers.Get("Content-Type"), "application/json");
    EXPECT_TRUE(Logged("My music: deleted other.mp3 from the server"));

    stepped.Web().ClearAnswers();
    stepped.Web().Respond(DeleteUrl, 204);
    music->DeleteFromServer(Find("both.mp3"), false);
    Settle();
    EXPECT_EQ(Find("both.mp3")->State, State::PhoneOnly);
    EXPECT_TRUE(fs::exists(Dir() / "both.mp3"));

    // Puts the track back on both sides without a new list, ready for the delete that takes the
    // phone file along.
    stepped.Web().Respond(UploadUrl + "both.mp3", 201);
    music->Upload(Find("both.mp3"));
    Settle();
    music->DeleteFromServer(Find("both.mp3"), true);
    Settle();
    EXPECT_EQ(Find("both.mp3"), nullptr);
    EXPECT_FALSE(fs::exists(Dir() / "both.mp3"));
}

// The call asks for the phone copy to go as well, yet after the 500 the track still counts as
// being on both sides. The phone part has to wait for the server's success, and the flag is
// cleared so that the delete can be tried again.
TEST_F(MusicTransfers, AFailedServerDeleteKeepsTheTrack) {
    stepped.Web().Respond(DeleteUrl, 500);
    music->DeleteFromServer(Find("both.mp3"), true);
    Settle();
    EXPECT_EQ(Find("both.mp3")->State, State::Both);
    EXPECT_FALSE(Find("both.mp3")->Deleting);
    EXPECT_EQ(music->Status(), "Couldn't delete both (500).");
    EXPECT_TRUE(Logged("My music: delete both.mp3: 500 Internal Server Error"));

    stepped.Web().ClearAnswers();
    stepped.Web().Respond(DeleteUrl, 401);
    music->DeleteFromServer(Find("both.mp3"), false);
    Settle();
    EXPECT_EQ(account.expired, 1);
}

// A reload during a delete must keep the same track object. A new one would have lost the Deleting
// flag, allowing a second request, and the end of the delete would act on an object no longer in
// the list.
TEST_F(MusicTransfers, ATrackBeingDeletedOnTheServerStaysTheSameTrackAcrossARebuild) {
    struct Case {
        std::string name;
        bool alsoPhone;
        std::string after;  // its row once the delete is done, "" when gone
    } cases[] = {
        {"other.mp3", false, ""},
        {"both.mp3", false, "both.mp3 -C"},
        {"both.mp3", true, ""},
    };
    stepped.Web().Respond(DeleteUrl, 204);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.alsoPhone ? " from both" : ""));
        // The scripted list still names both tracks, so this load brings back a row that the
        // previous case removed from the server side.
        music->Load();
        Settle();
        const auto track = Find(c.name);
        ASSERT_NE(track, nullptr);
        stepped.Web().Hold(DeleteUrl);
        music->DeleteFromServer(track, c.alsoPhone);
        stepped.Step();
        music->Load();  // a pull to refresh, answered while the delete waits
        Settle();
        EXPECT_EQ(Find(c.name), track);
        EXPECT_TRUE(track->Deleting);
        music->DeleteFromServer(Find(c.name), c.alsoPhone);  // still one per track
        stepped.Web().Release(DeleteUrl);
        Settle();
        const auto now = Find(c.name);
        EXPECT_EQ(now ? now->Name + " " + std::string(MyMusic::Code(now->State)) : "", c.after);
        // True in the second case alone: "other.mp3" was never on the phone, and the last case
        // deletes the file together with the row.
        EXPECT_EQ(fs::exists(Dir() / c.name), c.after != "" || (c.name == "both.mp3" && !c.alsoPhone));
    }
    EXPECT_EQ(stepped.Web().CountOf(DeleteUrl), 3u);
}

// The answer to a delete belongs to the login that sent it. Logging in again starts a new one,
// even for the same rider, so a late 401 must not expire it and a late 204 must not remove its row
// or the phone file.
TEST_F(MusicTransfers, AServerDeleteEndingAfterAnotherLoginLeavesThatLoginAndItsListAlone) {
    struct Case {
        std::string what;
        std::int64_t userId;
        long answer;
    } cases[] = {
        {"the same rider again, 401", 7, 401},
        {"another rider, 401", 8, 401},
        {"the same rider again, 204", 7, 204},
        {"another rider, 204", 8, 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Later rounds begin with whatever login the round before left, so each goes back to user
        // 7 first.
        account.LogIn("localhost", 7);
        stepped.Web().ClearAnswers();
        stepped.Web().Respond(ListUrl, 200, ServerList);
        stepped.Web().Respond(DeleteUrl, c.answer);
        Settle();
        stepped.Web().Hold(DeleteUrl);
        // Asking for the phone copy too makes the test stricter: a late success applied by mistake
        // would delete the file, which is checked at the end.
        music->DeleteFromServer(Find("both.mp3"), true);
        stepped.Step();
        account.LogOut();
        account.LogIn("localhost", c.userId);
        Settle();
        stepped.Web().Release(DeleteUrl);
        Settle();
        EXPECT_EQ(account.expired, 0);
        EXPECT_TRUE(account.loggedIn);
        ASSERT_NE(Find("both.mp3"), nullptr);
        EXPECT_EQ(Find("both.mp3")->State, State::Both);
        EXPECT_FALSE(Find("both.mp3")->Deleting);
        EXPECT_TRUE(fs::exists(Dir() / "both.mp3"));
    }
}

TEST_F(MusicTransfers, PhoneDeletesTurnBothIntoServerOnlyAndRemovePhoneOnlyTracks) {
    music->DeleteFromPhone(Find("both.mp3"));
    EXPECT_EQ(Find("both.mp3")->State, State::ServerOnly);
    music->DeleteFromPhone(Find("one.mp3"));
    EXPECT_EQ(Find("one.mp3"), nullptr);
    EXPECT_FALSE(fs::exists(Dir() / "one.mp3"));
    EXPECT_TRUE(Logged("My music: deleted one.mp3 from the phone"));
    // A delete that has nothing to remove raises no Changed either.
    const int before = changed;
    music->DeleteFromPhone(Find("other.mp3"));  // not on the phone: nothing
    EXPECT_EQ(changed, before);
}

// --- The picker ---

class MusicPicking : public MusicLibrary {
protected:
    // The install comes after the base SetUp, which resets the picker.
    void SetUp() override {
        MusicLibrary::SetUp();
        MusicPicker::Install(&picker);
    }
    ScriptedPicker picker;
};

// The picker under way puts its copies into the pick folder, so a refused second pick must leave
// the files there and the first callback untouched. AddFromFiles meets the same refusal and turns
// it into a status.
TEST_F(MusicPicking, APickWhileOneIsUnderWayIsRefusedAndLeavesTheFolderAlone) {
    Make();
    int calls = 0;
    ASSERT_TRUE(MusicPicker::Pick([&](const std::vector<std::string>&) { ++calls; }));
    EXPECT_EQ(picker.picks, (std::vector<std::string>{MusicPicker::PickDir().string()}));
    WriteFile(MusicPicker::PickDir() / "copy.mp3", "ID3");
    EXPECT_FALSE(MusicPicker::Pick([&](const std::vector<std::string>&) { ++calls; }));
    EXPECT_TRUE(fs::exists(MusicPicker::PickDir() / "copy.mp3"));
    music->AddFromFiles();
    EXPECT_EQ(music->Status(), "Can't open the phone's files.");
    EXPECT_EQ(picker.picks.size(), 1u);
    EXPECT_EQ(calls, 0);
}

// An empty optional from the picker means it is still open, while an empty string means it closed
// without a choice and still reaches the callback, with no paths. Paths are split at line ends
// only, blank lines are dropped and the last line end may be missing. No component is made here,
// so the test does the polling itself.
TEST_F(MusicPicking, PollAnswersReachTheCallbackAsPaths) {
    struct Case {
        std::string answer;
        std::vector<std::string> paths;
    } cases[] = {
        {"", {}},
        {"/p/a.mp3\n/p/b.mp3\n", {"/p/a.mp3", "/p/b.mp3"}},
        {"/p/a.mp3\n\n/p/b c.mp3", {"/p/a.mp3", "/p/b c.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Being optional, it tells a callback that has not run from one that ran with an empty
        // list.
        std::optional<std::vector<std::string>> got;
        ASSERT_TRUE(MusicPicker::Pick([&](const std::vector<std::string>& paths) { got = paths; }));
        picker.answers = {std::nullopt, std::nullopt, c.answer};
        MusicPicker::Poll();
        MusicPicker::Poll();
        EXPECT_FALSE(got);
        EXPECT_TRUE(MusicPicker::Picking());
        MusicPicker::Poll();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.paths);
        EXPECT_FALSE(MusicPicker::Picking());
    }
}

TEST_F(MusicPicking, PickedFilesAreAddedAtTheFrameThePickerAnswers) {
    Make();
    music->AddFromFiles();
    // The test plays the picker's part and puts the copy into the pick folder before the answer
    // names it.
    const fs::path copy = MusicPicker::PickDir() / "Picked.mp3";
    WriteFile(copy, "ID3 picked");
    picker.answers = {std::nullopt, copy.string() + "\n"};
    // This frame takes the first answer, "still open", and the next one takes the path. The
    // component polls once a frame, so the track appears in the second.
    stepped.Step();
    EXPECT_TRUE(music->Tracks().empty());
    stepped.Step();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Picked.mp3 -C"}));
    EXPECT_EQ(music->Status(), "");
}

// A failed opening must not leave the pick marked as under way, or later picks would be refused.
// With no picker installed, the call fails softly and leaves a log line.
TEST_F(MusicPicking, APickerThatDoesNotOpenOrIsMissingGivesTheStatus) {
    Make();
    picker.opens = false;
    music->AddFromFiles();
    EXPECT_EQ(music->Status(), "Can't open the phone's files.");
    EXPECT_FALSE(MusicPicker::Picking());

    MusicPicker::Install(nullptr);
    music->AddFromFiles();
    EXPECT_TRUE(Logged("Music picker: the picker plug-in is not installed"));
}

}  // namespace
