/*
 * Drives a TrailCatalog on a stepped host with a scripted web client, from fetching and saving the
 * trail list through loading covers to checking, running and cancelling video downloads. A test
 * scripts answers by URL, creates the catalog with Make or StartWith, and steps frames; requests
 * and answers move with those frames, so counts of requests and events are exact. Hold keeps an
 * answer back and Release lets it through, which freezes the catalog in a middle state. Files on
 * disk, saved settings and log lines are checked along with the catalog's own state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TrailsTestSupport.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "platform/testing/LocaleScope.h"
#include "platform/testing/SteppedHost.h"
#include "trails/DeviceStorage.h"
#include "trails/TrailCatalog.h"
#include "trails/VideoDownloader.h"
#include "voice/AudioChannels.h"

namespace {

namespace fs = std::filesystem;
using cadro::CadroPrefs;
using cadro::DeviceStorage;
using cadro::TrailCatalog;
using cadro::TrailEntry;
using platform::WebMethod;
using platform::testing::ReadFile;
using platform::testing::ScriptedAnswer;
using platform::testing::WriteFile;
using trails_test::LoggedMessages;
using LoadState = TrailCatalog::LoadState;
using CacheState = TrailCatalog::VideoCacheState;
using platform::testing::LocaleScope;

// The mark put in front of a fetched list when it is saved. As a string_view it has to be turned
// into a string before it can be joined to one.
constexpr std::string_view Bom = "\xEF\xBB\xBF";
constexpr std::int64_t MiB = DeviceStorage::MiB;
constexpr std::int64_t GiB = DeviceStorage::GiB;

// A trail with one HD video. Without a name it is called "Trail " plus its id, which is the text
// the messages about refused downloads show.
nlohmann::json Trail(const std::string& id, const std::string& cover = "", const std::string& name = "") {
    return {{"id", id},
            {"name", name.empty() ? "Trail " + id : name},
            {"cover", cover},
            {"videos", {{"V_HD", "ride.mp4"}}}};
}

// The text is indented, so a saved copy that had been parsed and written out again in compact form
// would not compare equal.
std::string Doc(const std::string& host, std::vector<nlohmann::json> trails) {
    return nlohmann::json{{"url_base", "https://" + host + "/trails/"}, {"trails", std::move(trails)}}.dump(2);
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

class TrailsCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        cadro::AppLog::pending().Clear();
        // Channel data is shared state outside the catalog, and each refresh fetches it too, so it
        // is reset before and after a test to keep tests apart.
        cadro::AudioChannels::Reset();
    }
    void TearDown() override { cadro::AudioChannels::Reset(); }

    static const std::string& HostA() { return CadroPrefs::ServerHosts()[0]; }
    static const std::string& HostB() { return CadroPrefs::ServerHosts()[1]; }
    static std::string ListUrl(const std::string& host) { return "https://" + host + "/trails/contents.json"; }
    static std::string ChannelsUrl(const std::string& host) { return "https://" + host + "/api/channels/list.php"; }
    static std::string FileUrl(const std::string& folder, const std::string& file) {
        return "https://" + HostA() + "/trails/" + folder + "/" + file;
    }
    fs::path Cache() const { return stepped.GetPaths().CacheDir(); }
    fs::path SavedList(const std::string& host) const { return Cache() / ("contents-" + host + ".json"); }

    // The handlers are added after the component exists, so events raised while it is created are
    // not counted. The first requests go out with the first frame, which leaves time to add more
    // handlers after this call.
    TrailCatalog& Make() {
        catalog = &stepped.GetHost().CreateObject("CadroApp").AddComponent<TrailCatalog>();
        catalog->Changed.Subscribe([this] { ++changed; });
        catalog->ResumeRefused.Subscribe([this](std::shared_ptr<TrailEntry> entry, std::string reason) {
            resumeRefused.push_back(entry->Id() + ": " + reason);
        });
        return *catalog;
    }
    void Frames(int count = 1) {
        for (int i = 0; i < count; ++i) stepped.Step();
    }
    std::vector<std::string> Ids() const {
        std::vector<std::string> ids;
        for (const auto& entry : catalog->Trails()) ids.push_back(entry->Id());
        return ids;
    }
    // A load builds new entries, so an entry taken before a reload belongs to the old list and has
    // to be looked up again by id.
    std::shared_ptr<TrailEntry> Entry(const std::string& id) const {
        for (const auto& entry : catalog->Trails()) {
            if (entry->Id() == id) return entry;
        }
        ADD_FAILURE() << "no trail " << id;
        return nullptr;
    }
    // Counts by method as well as URL, since the size check (HEAD) and the download (GET) of a
    // video go to the same address.
    std::size_t Sent(WebMethod method, const std::string& url) const {
        const auto& all = web.Requests();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.method == method && r.url == url; }));
    }
    // Starts the catalog with this list fetched from the first server, and lets everything settle.
    TrailCatalog& StartWith(const std::string& doc, int frames = 3) {
        // The answer must be scripted before the catalog is made, because the first frame already
        // asks for the list.
        web.Respond(ListUrl(HostA()), 200, doc);
        Make();
        Frames(frames);
        return *catalog;
    }

    LocaleScope locale{"en_US"};
    platform::testing::SteppedHost stepped;
    // Refers into the stepped host, so it has to be declared after it.
    platform::testing::ScriptedWebClient& web = stepped.Web();
    TrailCatalog* catalog = nullptr;
    int changed = 0;
    std::vector<std::string> resumeRefused;
};

// --- The list ---

TEST_F(TrailsCatalog, FirstStartOfflineIsLoadingThenFailedThenLoadedAfterAPull) {
    // Nothing is scripted for the list, so the request fails as it would offline. The first fetch
    // takes two frames, one to send it and one to end it; a later Refresh sends at once and needs
    // one frame.
    Make();
    EXPECT_TRUE(web.Requests().empty());  // nothing before the first frame
    Frames();
    EXPECT_EQ(catalog->Server(), HostA());
    EXPECT_TRUE(catalog->Fetching());
    EXPECT_EQ(catalog->State(), LoadState::Loading);
    EXPECT_TRUE(catalog->Trails().empty());
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(web.CountOf(ChannelsUrl(HostA())), 1u);  // the channel list comes with each refresh

    Frames();
    EXPECT_FALSE(catalog->Fetching());
    EXPECT_EQ(catalog->State(), LoadState::Failed);
    EXPECT_EQ(changed, 2);
    // A connection that fails has no HTTP status and is logged with 0.
    EXPECT_TRUE(AnyStartsWith(LoggedMessages(stepped), "Trail list: " + ListUrl(HostA()) + ": 0 "));

    web.Respond(ListUrl(HostA()), 200, Doc(HostA(), {Trail("stelvio")}));
    catalog->Refresh();
    Frames();
    EXPECT_EQ(catalog->State(), LoadState::Loaded);
    EXPECT_EQ(Ids(), std::vector<std::string>{"stelvio"});
    EXPECT_EQ(web.CountOf(ChannelsUrl(HostA())), 2u);
}

TEST_F(TrailsCatalog, ASavedListIsShownAtStartAndKeptWhenOffline) {
    // Saved with the mark in front, as the catalog writes it, so reading must skip the mark.
    WriteFile(SavedList(HostA()), std::string(Bom) + Doc(HostA(), {Trail("stelvio"), Trail("gavia")}));
    Make();
    Frames();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"stelvio", "gavia"}));
    // The state tells of the fetch, not of the list: it stays Loading while saved trails are
    // already shown. When the fetch fails it becomes Saved, where a start without a saved list
    // ends in Failed.
    EXPECT_EQ(catalog->State(), LoadState::Loading);
    EXPECT_TRUE(catalog->Fetching());
    Frames();
    EXPECT_EQ(catalog->State(), LoadState::Saved);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"stelvio", "gavia"}));
}

TEST_F(TrailsCatalog, AnAcceptedFetchIsSavedAsReceivedAfterAByteOrderMarkAndSkipsUnlistableTrails) {
    nlohmann::json only360 = Trail("only360");
    only360["videos"] = {{"V_360_8K", "pano.mp4"}};
    nlohmann::json noVideos = Trail("novideos");
    noVideos.erase("videos");
    // Six trails go in and two come out. A blank id, an id of two dots, a trail without videos and
    // one with just a 360 video are left out; an id with a slash is kept.
    const std::string doc =
        Doc(HostA(), {Trail("stelvio"), Trail("  "), only360, noVideos, Trail(".."), Trail("alps/gavia")});
    StartWith(doc);
    EXPECT_EQ(catalog->State(), LoadState::Loaded);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"stelvio", "alps/gavia"}));
    // The whole received text is saved, including the trails that were left out of the list.
    EXPECT_EQ(ReadFile(SavedList(HostA())), std::string(Bom) + doc);
    EXPECT_EQ(changed, 3);  // the empty list while loading, the load, the end of the fetch

    // A server text that carries its own mark is saved with one mark, not two, and reads back.
    web.ClearAnswers();
    const std::string marked = std::string(Bom) + Doc(HostA(), {Trail("tourmalet")});
    web.Respond(ListUrl(HostA()), 200, marked);
    catalog->Refresh();
    Frames();
    EXPECT_EQ(ReadFile(SavedList(HostA())), marked);
}

TEST_F(TrailsCatalog, RejectedDocumentsLeaveTheListAndTheSavedCopyAlone) {
    // With no earlier list to fall back on, an unreadable answer ends in Failed, while the same
    // kind of error after a good load ends in Saved.
    web.Respond(ListUrl(HostA()), 200, "<html>busy</html>");
    Make();
    Frames(2);
    EXPECT_EQ(catalog->State(), LoadState::Failed);
    EXPECT_TRUE(AnyStartsWith(LoggedMessages(stepped), "Trail list unreadable: "));

    const std::string good = Doc(HostA(), {Trail("stelvio")});
    web.ClearAnswers();
    web.Respond(ListUrl(HostA()), 200, good);
    catalog->Refresh();
    Frames();
    ASSERT_EQ(catalog->State(), LoadState::Loaded);

    struct Case {
        const char* name;
        long status;
        std::string body;
    };
    // The last case carries a valid document with another trail, so it is the status alone that
    // rejects it. The other bodies arrive with status 200 and fail on their content.
    const std::vector<Case> rejected = {
        {"not JSON", 200, "{\"url_base\": "},
        {"no url_base", 200, R"({"trails": []})"},
        {"empty url_base", 200, R"({"url_base": "", "trails": []})"},
        {"no trails array", 200, R"({"url_base": "https://x/trails/", "trails": {}})"},
        {"not an object", 200, "[1, 2]"},
        {"an HTTP error", 500, Doc(HostA(), {Trail("other")})},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.name);
        // Removes the earlier script, so that the answer set next is the one this refresh gets.
        web.ClearAnswers();
        web.Respond(ListUrl(HostA()), c.status, c.body);
        catalog->Refresh();
        Frames();
        EXPECT_FALSE(catalog->Fetching());
        EXPECT_EQ(catalog->State(), LoadState::Saved);
        EXPECT_EQ(Ids(), std::vector<std::string>{"stelvio"});
        // The saved copy must still hold the last accepted list, or the next start offline would
        // have nothing to show.
        EXPECT_EQ(ReadFile(SavedList(HostA())), std::string(Bom) + good);
    }

    // Valid but with nothing listable: taken, and the list becomes empty.
    const std::string none = Doc(HostA(), {Trail("")});
    web.ClearAnswers();
    web.Respond(ListUrl(HostA()), 200, none);
    catalog->Refresh();
    Frames();
    EXPECT_EQ(catalog->State(), LoadState::Loaded);
    EXPECT_TRUE(catalog->Trails().empty());
    EXPECT_EQ(ReadFile(SavedList(HostA())), std::string(Bom) + none);
}

TEST_F(TrailsCatalog, AListThatCannotBeSavedIsStillUsedAndTheFetchEnds) {
    // Creates a folder with the name of the saved list, so writing the file must fail.
    WriteFile(SavedList(HostA()) / "blocker", "x");  // a folder where the file belongs
    StartWith(Doc(HostA(), {Trail("stelvio")}));
    EXPECT_FALSE(catalog->Fetching());
    EXPECT_EQ(catalog->State(), LoadState::Loaded);
    EXPECT_EQ(Ids(), std::vector<std::string>{"stelvio"});
    // The same three events as for a load that could be saved: the failed write neither cuts the
    // fetch short nor adds an event.
    EXPECT_EQ(changed, 3);
    EXPECT_TRUE(AnyStartsWith(LoggedMessages(stepped), "Trail list not saved: "));
}

TEST_F(TrailsCatalog, TheLegacyListBecomesTheFirstServersSavedList) {
    const std::string legacy = Doc(HostA(), {Trail("legacy")});
    WriteFile(Cache() / "contents.json", legacy);
    Make();
    // The move happens while the catalog is created, before any frame, so the first frame already
    // finds the list under its new name. The text is taken over unchanged, without a mark being
    // added.
    EXPECT_FALSE(fs::exists(Cache() / "contents.json"));
    EXPECT_EQ(ReadFile(SavedList(HostA())), legacy);
    Frames();
    EXPECT_EQ(Ids(), std::vector<std::string>{"legacy"});
}

TEST_F(TrailsCatalog, TheLegacyListNeverReplacesASavedList) {
    const std::string saved = Doc(HostA(), {Trail("saved")});
    WriteFile(SavedList(HostA()), saved);
    WriteFile(Cache() / "contents.json", Doc(HostA(), {Trail("legacy")}));
    Make();
    // With a saved list present the old file is neither used nor deleted.
    EXPECT_TRUE(fs::exists(Cache() / "contents.json"));
    EXPECT_EQ(ReadFile(SavedList(HostA())), saved);
}

TEST_F(TrailsCatalog, AServerChangeMidFetchDropsTheOldAnswerAndFetchesTheNewServer) {
    if (HostA() == HostB()) GTEST_SKIP() << "this build lists one server only";
    web.Respond(ListUrl(HostA()), 200, Doc(HostA(), {Trail("old")}));
    // Keeps the first server's answer back, so that the change of server falls in the middle of
    // the fetch.
    web.Hold(ListUrl(HostA()));
    WriteFile(SavedList(HostB()), Doc(HostB(), {Trail("b-saved")}));
    Make();
    Frames();
    ASSERT_TRUE(catalog->Fetching());
    const int before = changed;

    CadroPrefs::SetServerHost(HostB());
    // The change takes effect inside the call above, with no frame in between: the new server's
    // saved list is shown at once, while its fetch waits for the old one to end.
    EXPECT_EQ(catalog->Server(), HostB());
    EXPECT_EQ(Ids(), std::vector<std::string>{"b-saved"});
    EXPECT_EQ(catalog->State(), LoadState::Loading);
    EXPECT_EQ(changed, before + 2);  // the saved list's load, then the change itself
    EXPECT_EQ(web.CountOf(ListUrl(HostB())), 0u);  // one fetch at a time

    // Scripted and held before the old answer is released, because the new fetch starts in the
    // same frame in which the old one ends. Without the hold, the middle state checked below could
    // be gone.
    web.Respond(ListUrl(HostB()), 200, Doc(HostB(), {Trail("b1"), Trail("b2")}));
    web.Hold(ListUrl(HostB()));
    Frames();  // the old server's channel list ends first
    web.Release(ListUrl(HostA()));
    Frames();
    // The old answer is neither shown nor saved, and no event tells of it.
    EXPECT_EQ(Ids(), std::vector<std::string>{"b-saved"});
    EXPECT_FALSE(fs::exists(SavedList(HostA())));
    EXPECT_EQ(changed, before + 2);
    EXPECT_EQ(web.CountOf(ListUrl(HostB())), 1u);
    EXPECT_EQ(web.CountOf(ChannelsUrl(HostB())), 1u);
    EXPECT_TRUE(catalog->Fetching());

    web.Release(ListUrl(HostB()));
    Frames();
    EXPECT_EQ(catalog->State(), LoadState::Loaded);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_FALSE(catalog->Fetching());
}

TEST_F(TrailsCatalog, RefreshWhileFetchingDoesNothing) {
    // The held list keeps the first fetch open for the whole test, so the one request counted at
    // the end is the first frame's and both calls to Refresh added nothing, for the channel list
    // either.
    web.Hold(ListUrl(HostA()));
    Make();
    Frames();
    catalog->Refresh();
    Frames();
    catalog->Refresh();
    EXPECT_EQ(web.CountOf(ListUrl(HostA())), 1u);
    EXPECT_EQ(web.CountOf(ChannelsUrl(HostA())), 1u);
}

TEST_F(TrailsCatalog, DestroyingTheCatalogUnsubscribesFromServerChanges) {
    Make();
    Frames();
    EXPECT_FALSE(CadroPrefs::ServerHostChanged.Empty());
    // Destruction is completed by the next frame, hence the step before the check. The event is
    // static and outlives the catalog, so a handler left in it would be called on a destroyed
    // object.
    stepped.GetHost().Destroy(catalog->Object());
    Frames();
    EXPECT_TRUE(CadroPrefs::ServerHostChanged.Empty());
    CadroPrefs::SetServerHost(HostB());  // must not reach the destroyed catalog
}

// --- Covers ---

TEST_F(TrailsCatalog, ACoverOnThePhoneIsDecodedOnceForEveryTrailSharingIt) {
    // Both ids end in "stelvio": one folder on the phone, one cover path.
    WriteFile(Cache() / "stelvio" / "cover.jpg", "IMG on the phone");
    // Subscribed between Make and the first frame, so that no cover event is missed.
    std::vector<std::string> loaded;
    web.Respond(ListUrl(HostA()), 200, Doc(HostA(), {Trail("a/stelvio", "cover.jpg"), Trail("b/stelvio", "cover.jpg")}));
    Make();
    catalog->CoverLoaded.Subscribe([&](std::shared_ptr<TrailEntry> entry) { loaded.push_back(entry->Id()); });
    Frames(3);
    EXPECT_EQ(stepped.Images().decodes, 1);
    // One event for two trails: the first decodes the picture and announces it, the second takes
    // the same decoded object silently.
    EXPECT_EQ(loaded, std::vector<std::string>{"a/stelvio"});
    ASSERT_NE(Entry("a/stelvio")->Cover, nullptr);
    EXPECT_EQ(Entry("b/stelvio")->Cover, Entry("a/stelvio")->Cover);
    EXPECT_EQ(web.CountOf(FileUrl("stelvio", "cover.jpg")), 0u);

    // A refetch builds new entries, which take the decoded cover without decoding or an event.
    catalog->Refresh();
    // One frame is enough, as the new entries get their cover during the load itself.
    Frames();
    EXPECT_EQ(stepped.Images().decodes, 1);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_NE(Entry("b/stelvio")->Cover, nullptr);
}

TEST_F(TrailsCatalog, ADownloadedCoverIsSavedThenGivenToEveryTrailSharingIt) {
    std::vector<std::string> loaded;
    web.Respond(FileUrl("stelvio", "cover.jpg"), 200, "IMG from the server");
    // Both covers have the same address on the server, because the folder is the last part of the
    // id there too. The requests run side by side, so neither can use a file that the other has
    // saved.
    web.Respond(ListUrl(HostA()), 200, Doc(HostA(), {Trail("a/stelvio", "cover.jpg"), Trail("b/stelvio", "cover.jpg")}));
    Make();
    catalog->CoverLoaded.Subscribe([&](std::shared_ptr<TrailEntry> entry) { loaded.push_back(entry->Id()); });
    Frames(4);
    // Each of the two requests decodes what it got and announces it for both.
    EXPECT_EQ(web.CountOf(FileUrl("stelvio", "cover.jpg")), 2u);
    EXPECT_EQ(stepped.Images().decodes, 2);
    EXPECT_EQ(loaded, (std::vector<std::string>{"a/stelvio", "b/stelvio", "a/stelvio", "b/stelvio"}));
    EXPECT_EQ(ReadFile(Cache() / "stelvio" / "cover.jpg"), "IMG from the server");
    EXPECT_NE(Entry("b/stelvio")->Cover, nullptr);
}

TEST_F(TrailsCatalog, ACoverThatFailsLeavesTheCardWithoutOne) {
    std::vector<std::string> loaded;
    web.Respond(FileUrl("gone", "cover.jpg"), 404);
    // Arrives with status 200 but cannot be decoded, so the failure comes after the download and
    // not from it.
    web.Respond(FileUrl("junk", "cover.jpg"), 200, "not a picture");
    web.Respond(ListUrl(HostA()), 200, Doc(HostA(), {Trail("gone", "cover.jpg"), Trail("junk", "cover.jpg")}));
    Make();
    catalog->CoverLoaded.Subscribe([&](std::shared_ptr<TrailEntry> entry) { loaded.push_back(entry->Id()); });
    Frames(4);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(Entry("gone")->Cover, nullptr);
    EXPECT_EQ(Entry("junk")->Cover, nullptr);
    const auto logged = LoggedMessages(stepped);
    EXPECT_TRUE(AnyStartsWith(logged, "Cover: " + FileUrl("gone", "cover.jpg") + ": Not Found"))
        << trails_test::Join(logged);
    // The body of an error answer must not end up as the cover file, or the next load would take
    // it for a cover already on the phone.
    EXPECT_FALSE(fs::exists(Cache() / "gone" / "cover.jpg"));
}

TEST_F(TrailsCatalog, CoversDownloadAFewAtATimeInListOrderAndAReloadDropsTheWaitingOnes) {
    std::vector<nlohmann::json> trails;
    for (int i = 0; i < 10; ++i) {
        const std::string id = "t" + std::to_string(i);
        trails.push_back(Trail(id, "cover.jpg"));
        web.Respond(FileUrl(id, "cover.jpg"), 200, "IMG " + id);
        // Held, so the downloads that have started stay open and can be counted.
        web.Hold(FileUrl(id, "cover.jpg"));
    }
    const std::string doc = Doc(HostA(), trails);
    StartWith(doc);
    // The addresses in the order they were asked for, which shows the order of the queue as well
    // as its length.
    auto coversAsked = [&] {
        std::vector<std::string> urls;
        for (const auto& request : web.Requests()) {
            if (request.url.ends_with("/cover.jpg")) urls.push_back(request.url);
        }
        return urls;
    };
    // The list and the channel list have ended by now, so the covers are all that is running.
    EXPECT_EQ(web.RunningCount(), static_cast<std::size_t>(TrailCatalog::MaxCoverDownloads));
    EXPECT_EQ(coversAsked(), (std::vector<std::string>{FileUrl("t0", "cover.jpg"), FileUrl("t1", "cover.jpg"),
                                                       FileUrl("t2", "cover.jpg"), FileUrl("t3", "cover.jpg")}));

    // Each that ends makes room for the next, in list order.
    web.Release(FileUrl("t1", "cover.jpg"));
    // With t1 finished and t4 started, t0, t2, t3 and t4 are under way and t5 to t9 wait. The
    // reload below meets the queue in this state.
    Frames();
    EXPECT_EQ(coversAsked().back(), FileUrl("t4", "cover.jpg"));
    EXPECT_EQ(web.RunningCount(), static_cast<std::size_t>(TrailCatalog::MaxCoverDownloads));
    EXPECT_NE(Entry("t1")->Cover, nullptr);

    // A reload queues its own covers: what the old list still had waiting is not fetched twice
    // (those under way are, as the next load tries every cover not on the phone again).
    catalog->Refresh();
    Frames();
    web.ReleaseAll();
    Frames(6);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Those four are asked for again by the new list, which makes 2 requests each. t1 is on
        // the phone already and t5 to t9 had not started for the old list, so they stay at 1.
        const bool underWay = i == 0 || (i >= 2 && i <= 4);
        EXPECT_EQ(web.CountOf(FileUrl("t" + std::to_string(i), "cover.jpg")), underWay ? 2u : 1u);
        EXPECT_NE(Entry("t" + std::to_string(i))->Cover, nullptr);
    }
    EXPECT_EQ(web.RunningCount(), 0u);
}

TEST_F(TrailsCatalog, ServerDataIsFetchedOnlyOverHttpsAndWithinLimits) {
    // A saved list from before the check, now refused: nothing is fetched for it.
    WriteFile(SavedList(HostA()), nlohmann::json{{"url_base", "file:///etc/"},
                                                 {"trails", {Trail("stelvio", "passwd")}}}.dump());
    web.Respond(ListUrl(HostA()), 200, Doc(HostA(), {Trail("stelvio", "cover.jpg")}));
    // One byte over the limit, the smallest answer that must be refused.
    web.Respond(FileUrl("stelvio", "cover.jpg"), 200, std::string(TrailCatalog::MaxCoverBytes + 1, 'c'));
    Make();
    Frames(3);
    const auto logged = LoggedMessages(stepped);
    EXPECT_TRUE(AnyStartsWith(logged, "Trail list refused: url_base file:///etc/ is not an https:// URL"))
        << trails_test::Join(logged);
    EXPECT_TRUE(AnyStartsWith(logged, "Cover: " + FileUrl("stelvio", "cover.jpg") + ": Answer too large: more than " +
                                          std::to_string(TrailCatalog::MaxCoverBytes) + " bytes"))
        << trails_test::Join(logged);
    // Covers every request of the test, the channel list included, so an address built from the
    // refused list would show up here.
    for (const auto& request : web.Requests()) EXPECT_TRUE(request.url.starts_with("https://")) << request.url;
    EXPECT_FALSE(fs::exists(Cache() / "stelvio" / "cover.jpg"));
    EXPECT_FALSE(fs::exists(Cache() / "stelvio" / "passwd"));
}

// --- Downloads ---

TEST_F(TrailsCatalog, TheSizeAndSpaceCheckQueuesOrRefusesWithTheNumbers) {
    // A download needs what is still missing of the video plus 500 MiB to spare, and as much free
    // space as that is enough. For partenough: 2 GiB - 1.5 GiB = 512 MiB, plus 500 MiB gives 1012
    // MiB. The cases with one byte less are refused, though both rounded numbers in their text
    // look the same.
    struct Case {
        std::string id;
        ScriptedAnswer head;
        std::int64_t have;  // bytes already in the partial file
        std::int64_t free;
        std::string refused;  // "" when queued
    };
    const std::string offline = "Couldn't reach the server to check the video's size. Try again when online.";
    auto length = [](std::int64_t bytes) { return ScriptedAnswer{200, {{"Content-Length", std::to_string(bytes)}}}; };
    auto needs = [](const std::string& id, const std::string& need, const std::string& free) {
        return "Trail " + id + " (HD) needs " + need + " and this phone has " + free +
               " free. Free up space, or purge a downloaded trail, and try again.";
    };
    ScriptedAnswer unreachable;
    unreachable.connectionError = true;
    // An answer without a length is treated like no connection: the size is unknown, so the
    // download is refused whatever space there is.
    const std::vector<Case> cases = {
        {"nolength", {200, {}}, 0, 64 * GiB, offline},
        {"unreachable", unreachable, 0, 64 * GiB, offline},
        {"short", length(2 * GiB), 0, 2 * GiB + 500 * MiB - 1, needs("short", "2.5 GB", "2.5 GB")},
        {"enough", length(2 * GiB), 0, 2 * GiB + 500 * MiB, ""},
        {"partshort", length(2 * GiB), 3 * GiB / 2, 1012 * MiB - 1, needs("partshort", "1012 MB", "1012 MB")},
        {"partenough", length(2 * GiB), 3 * GiB / 2, 1012 * MiB, ""},
        // A partial file as large as the video needs nothing more, but the spare space still.
        {"wholeshort", length(100 * MiB), 100 * MiB, 500 * MiB - 1, needs("wholeshort", "500 MB", "500 MB")},
        {"wholeenough", length(100 * MiB), 100 * MiB, 500 * MiB, ""},
    };
    std::vector<nlohmann::json> trails;
    for (const Case& c : cases) trails.push_back(Trail(c.id));
    StartWith(Doc(HostA(), trails));
    for (const Case& c : cases) {
        const auto entry = Entry(c.id);
        web.Answer(WebMethod::Head, entry->BestUrl(), c.head);
        web.Hold(entry->BestUrl());  // keeps the queued downloads from running
        stepped.System().freeBytes[entry->LocalDir.string()] = c.free;
    }
    // Partial files are made after the load, so the automatic resume does not check them first.
    for (const Case& c : cases) {
        if (c.have == 0) continue;
        const auto entry = Entry(c.id);
        // Resizing needs a file that exists, hence the empty write. It sets the length without the
        // test having to write 1.5 GiB of data.
        WriteFile(entry->PartialPath(), "");
        fs::resize_file(entry->PartialPath(), static_cast<std::uintmax_t>(c.have));
    }
    std::map<std::string, std::vector<std::string>> refused;
    for (const Case& c : cases) {
        // The answer comes in a later frame, after this round of the loop, so the callback keeps
        // its own copy of the id.
        catalog->Download(Entry(c.id), [&, id = c.id](const std::string& text) { refused[id].push_back(text); });
        EXPECT_EQ(catalog->CacheState(*Entry(c.id)), CacheState::Checking) << c.id;
    }
    // The hold applies to the address and so stops the size check too. Releasing lets the checks
    // through, and holding again at once catches the downloads that follow at the same address.
    for (const Case& c : cases) web.Release(Entry(c.id)->BestUrl());
    for (const Case& c : cases) web.Hold(Entry(c.id)->BestUrl());
    Frames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto entry = Entry(c.id);
        if (c.refused.empty()) {
            EXPECT_TRUE(catalog->Downloader().IsQueued(c.id));
            EXPECT_TRUE(refused[c.id].empty());
        } else {
            EXPECT_FALSE(catalog->Downloader().IsQueued(c.id));
            // A refusal is told exactly once, with the complete text for the user.
            EXPECT_EQ(refused[c.id], std::vector<std::string>{c.refused});
        }
        // Only answers with a length have a header here. The size is saved for refused downloads
        // too, and where it is unknown nothing is saved.
        const bool sized = c.head.headers.size() == 1;
        EXPECT_EQ(stepped.Settings().GetString(entry->VideoSizeKey()),
                  sized ? c.head.headers[0].second : "");
    }
    const auto logged = LoggedMessages(stepped);
    EXPECT_TRUE(AnyStartsWith(logged, "Trail short HD: 2.0 GB to download, 2.5 GB free")) << trails_test::Join(logged);
    // The log gives the missing bytes alone, 512 MB, while the text shown to the user includes the
    // spare space and says 1012 MB.
    EXPECT_TRUE(AnyStartsWith(logged, "Trail partshort HD: 512 MB to download, 1012 MB free"));
    EXPECT_TRUE(AnyStartsWith(logged, "Video size: " + Entry("unreachable")->BestUrl() + ": "));
}

TEST_F(TrailsCatalog, UnknownFreeSpaceQueuesWithoutACheck) {
    StartWith(Doc(HostA(), {Trail("stelvio")}));
    const auto entry = Entry("stelvio");
    // The query fails and gives -1. That must count as unknown, not as too little space, or no
    // video could be downloaded on a phone where the query fails.
    stepped.System().freeSpaceError = "statfs failed";
    web.Answer(WebMethod::Head, entry->BestUrl(), {200, {{"Content-Length", "1000"}}});
    web.Answer(WebMethod::Get, entry->BestUrl(), {200, {{"Content-Length", "4"}}, "tiny"});
    bool refused = false;
    catalog->Download(entry, [&](const std::string&) { refused = true; });
    Frames(3);
    EXPECT_FALSE(refused);
    const auto logged = LoggedMessages(stepped);
    // 1000 bytes round to 0 MB.
    EXPECT_TRUE(AnyStartsWith(logged, "Trail stelvio HD: 0 MB to download, unknown free")) << trails_test::Join(logged);
    // The last request being a GET shows that the check was followed by the download itself.
    EXPECT_EQ(web.LastTo(entry->BestUrl())->method, WebMethod::Get);
}

TEST_F(TrailsCatalog, CacheStateAndProgressFollowADownloadThroughItsSteps) {
    StartWith(Doc(HostA(), {Trail("a"), Trail("b"), Trail("c")}));
    const auto a = Entry("a"), b = Entry("b"), c = Entry("c");
    const std::string video(100, 'v');
    for (const auto& e : {a, b}) {
        web.Answer(WebMethod::Head, e->BestUrl(), {200, {{"Content-Length", "100"}}});
        web.Answer(WebMethod::Get, e->BestUrl(), {200, {{"Content-Length", "100"}}, video});
    }
    int refusals = 0;
    auto refused = [&](const std::string&) { ++refusals; };
    EXPECT_EQ(catalog->CacheState(*a), CacheState::NotCached);
    // Minus one stands for no known progress, as opposed to 0 for a download that has not received
    // anything yet.
    EXPECT_EQ(catalog->Progress(*a), -1.0f);

    // The number is how many bytes of the body are let through before the answer stops. Here the
    // hold stops the size check; set again below for the download, it leaves 25 of 100 bytes, a
    // progress of 0.25.
    web.Hold(a->BestUrl(), 25);
    catalog->Download(a, refused);
    catalog->Download(a, refused);  // being checked
    EXPECT_EQ(catalog->CacheState(*a), CacheState::Checking);
    web.Release(a->BestUrl());
    web.Hold(a->BestUrl(), 25);
    Frames(2);
    EXPECT_EQ(catalog->CacheState(*a), CacheState::Downloading);
    EXPECT_FLOAT_EQ(catalog->Progress(*a), 0.25f);

    catalog->Download(b, refused);
    Frames();
    // One video is downloaded at a time, so b has passed its check but waits for a.
    EXPECT_EQ(catalog->CacheState(*b), CacheState::Queued);
    EXPECT_FLOAT_EQ(catalog->Progress(*b), 0.0f);  // its size was saved by the check
    catalog->Download(a, refused);  // downloading
    catalog->Download(b, refused);  // queued
    // One size check per trail, whether Download was called again while checking, queued or
    // downloading.
    EXPECT_EQ(Sent(WebMethod::Head, a->BestUrl()), 1u);
    EXPECT_EQ(Sent(WebMethod::Head, b->BestUrl()), 1u);

    web.ReleaseAll();
    Frames(4);
    EXPECT_EQ(catalog->CacheState(*a), CacheState::Cached);
    EXPECT_EQ(catalog->CacheState(*b), CacheState::Cached);
    // A video already on the phone needs no check, so the count of HEAD requests stays at 1.
    catalog->Download(a, refused);  // on the phone
    Frames();
    EXPECT_EQ(Sent(WebMethod::Head, a->BestUrl()), 1u);
    EXPECT_EQ(refusals, 0);

    // A partial file with nothing under way: paused; its progress needs a saved size.
    WriteFile(c->PartialPath(), std::string(30, 'x'));
    EXPECT_EQ(catalog->CacheState(*c), CacheState::Paused);
    EXPECT_EQ(catalog->Progress(*c), -1.0f);
    // 30 of 120 bytes give 0.25. The size is saved as text: one that is not a number counts as
    // unknown, and one smaller than the file, 30 of 20, is limited to 1.
    stepped.Settings().SetString(c->VideoSizeKey(), "120");
    EXPECT_FLOAT_EQ(catalog->Progress(*c), 0.25f);
    stepped.Settings().SetString(c->VideoSizeKey(), "lots");
    EXPECT_EQ(catalog->Progress(*c), -1.0f);
    stepped.Settings().SetString(c->VideoSizeKey(), "20");
    EXPECT_FLOAT_EQ(catalog->Progress(*c), 1.0f);  // clamped
}

TEST_F(TrailsCatalog, UnfinishedDownloadsResumeAfterEachLoadAndOnReturnFromPause) {
    const std::string video(100, 'v');
    const std::string doc = Doc(HostA(), {Trail("stelvio")});
    // With the list saved, the resume can start in the first frame, before the fetched list
    // arrives.
    WriteFile(SavedList(HostA()), doc);
    const fs::path dir = Cache() / "stelvio";
    WriteFile(dir / "ride.mp4.downloading", video.substr(0, 10));
    const std::string url = FileUrl("stelvio", "ride.mp4");
    web.Answer(WebMethod::Head, url, {200, {{"Content-Length", "100"}}});
    // The first resume is cut after 20 more bytes.
    web.Answer(WebMethod::Get, url, {206, {{"Content-Range", "bytes 10-99/100"}}, video.substr(10), false, 20});
    web.Answer(WebMethod::Get, url, {206, {{"Content-Range", "bytes 30-99/100"}}, video.substr(30)});
    web.Respond(ListUrl(HostA()), 200, doc);
    Make();
    Frames();  // the saved list's load resumes, and so does the fetched one's, without a second check
    Frames(3);
    EXPECT_EQ(Sent(WebMethod::Head, url), 1u);
    // A download that was cut off is not tried again by itself, although frames go by. It waits
    // for the next load or the return from pause.
    ASSERT_EQ(Sent(WebMethod::Get, url), 1u);
    EXPECT_EQ(web.LastTo(url)->headers.Get("Range"), "bytes=10-");
    // The 10 bytes from before and the 20 that arrived are kept, so the next request can go on
    // from byte 30.
    EXPECT_EQ(ReadFile(dir / "ride.mp4.downloading").size(), 30u);
    EXPECT_EQ(catalog->CacheState(*Entry("stelvio")), CacheState::Paused);

    stepped.GetHost().SetPaused(true);
    Frames(2);
    // The pause alone starts nothing.
    EXPECT_EQ(web.Requests().size(), 4u);  // list, channels, HEAD, GET: nothing new
    stepped.GetHost().SetPaused(false);
    Frames(3);
    // The range starts at the length of the partial file, so the bytes already there are not
    // fetched again.
    EXPECT_EQ(web.LastTo(url)->headers.Get("Range"), "bytes=30-");
    EXPECT_EQ(ReadFile(dir / "ride.mp4"), video);
    EXPECT_EQ(catalog->CacheState(*Entry("stelvio")), CacheState::Cached);
    EXPECT_TRUE(resumeRefused.empty());
}

TEST_F(TrailsCatalog, AResumeShortOfSpaceIsAnnouncedAndOneThatCannotCheckIsSilent) {
    StartWith(Doc(HostA(), {Trail("short"), Trail("offline")}));
    const auto shortOfSpace = Entry("short"), offline = Entry("offline");
    // Written after the load, which therefore had nothing to resume; leaving the pause is what
    // starts both.
    WriteFile(shortOfSpace->PartialPath(), "xx");
    WriteFile(offline->PartialPath(), "xx");
    web.Answer(WebMethod::Head, shortOfSpace->BestUrl(), {200, {{"Content-Length", std::to_string(GiB)}}});
    web.FailConnection(offline->BestUrl());
    stepped.System().freeBytes[shortOfSpace->LocalDir.string()] = 100 * MiB;
    stepped.GetHost().SetPaused(true);
    stepped.GetHost().SetPaused(false);
    Frames(2);
    // The one entry is for the trail short of space: 1 GiB less 2 bytes plus 500 MiB is about 1.49
    // GiB, shown as 1.5 GB. The trail that could not be checked is not announced, although a call
    // to Download would report that.
    EXPECT_EQ(resumeRefused, std::vector<std::string>{
                                 "short: Trail short (HD) needs 1.5 GB and this phone has 100 MB free. Free up space, "
                                 "or purge a downloaded trail, and try again."});
    EXPECT_FALSE(catalog->Downloader().IsQueued("short"));
    // A refused resume leaves the partial file in place, so the trail stays Paused and can be
    // resumed later.
    EXPECT_EQ(catalog->CacheState(*shortOfSpace), CacheState::Paused);
    EXPECT_EQ(catalog->CacheState(*offline), CacheState::Paused);
}

TEST_F(TrailsCatalog, PurgeAndCancelReturnATrailToNotCached) {
    StartWith(Doc(HostA(), {Trail("cached"), Trail("running"), Trail("waiting")}));
    const auto cached = Entry("cached"), running = Entry("running"), waiting = Entry("waiting");
    WriteFile(cached->CachePath(), "video");
    // With both files present the finished video decides the state. Purging has to delete the
    // partial file as well, or the trail would show as Paused afterwards.
    WriteFile(cached->PartialPath(), "stale");
    EXPECT_EQ(catalog->CacheState(*cached), CacheState::Cached);
    catalog->Purge(*cached);
    EXPECT_FALSE(fs::exists(cached->CachePath()));
    EXPECT_FALSE(fs::exists(cached->PartialPath()));
    EXPECT_EQ(catalog->CacheState(*cached), CacheState::NotCached);
    EXPECT_TRUE(AnyStartsWith(LoggedMessages(stepped), "Purged " + cached->CachePath().string()));

    for (const auto& e : {running, waiting}) {
        WriteFile(e->PartialPath(), "xx");
        web.Answer(WebMethod::Head, e->BestUrl(), {200, {{"Content-Length", "10"}}});
        web.Answer(WebMethod::Get, e->BestUrl(), {206, {{"Content-Range", "bytes 2-9/10"}}, "yyyyyyyy"});
        // Stops the size check; after the release below, the second hold lets 3 bytes of the
        // download through and no more. That leaves the first trail Downloading and the second
        // Queued.
        web.Hold(e->BestUrl(), 3);
        // No refusal is expected, so no callback is given.
        catalog->Download(e, nullptr);
        Frames();
        web.Release(e->BestUrl());
        web.Hold(e->BestUrl(), 3);
    }
    Frames(2);
    ASSERT_EQ(catalog->CacheState(*running), CacheState::Downloading);
    ASSERT_EQ(catalog->CacheState(*waiting), CacheState::Queued);
    catalog->CancelDownload(*waiting);
    // Takes effect without a frame, as no request has been made for a waiting download. NotCached
    // also shows that its partial file is gone, since otherwise the state would be Paused.
    EXPECT_EQ(catalog->CacheState(*waiting), CacheState::NotCached);
    catalog->CancelAllDownloads();
    // Gives the download under way time to stop before its state is checked. Unlike a lost
    // connection, which keeps the partial file for a resume, cancelling deletes it.
    Frames(2);
    EXPECT_EQ(catalog->CacheState(*running), CacheState::NotCached);
    EXPECT_FALSE(fs::exists(running->PartialPath()));
    EXPECT_FALSE(fs::exists(waiting->PartialPath()));
}

}  // namespace
