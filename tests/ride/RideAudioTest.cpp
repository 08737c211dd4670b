/*
 * Drives the ride's music player through the shared fixture, with a fake audio engine, canned web
 * answers and frames stepped by hand. Tracks are files in the music folder that are fetched as
 * file addresses, so a test waits for Loaded() before it looks at the source. Time passes for a
 * clip only through engine.Advance, and the player notices what happened in the next Frame; many
 * tests depend on that order. Choices are stored in CadroPrefs as "track:" and a file name, a
 * channel number, or off. Two wrapper classes place an event between two reads of one frame.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/CadroPrefs.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "tests/ride/RideFixture.h"

namespace {

using cadro::CadroPrefs;
using cadro::RideAudio;
using ride_test::MusicFile;
using ride_test::RideFixture;

// The output's source as the main thread sees it while the audio thread plays on: the end
// may come right after the frame's first read.
class RacingSource final : public platform::AudioSource {
public:
    // Takes over the wrapped source. Calls go straight through to it, except that IsPlaying and
    // Time may also set off the pending action.
    explicit RacingSource(std::unique_ptr<platform::AudioSource> inner) : inner(std::move(inner)) {}
    void SetClip(std::shared_ptr<platform::AudioClip> clip) override { inner->SetClip(std::move(clip)); }
    const std::shared_ptr<platform::AudioClip>& Clip() const override { return inner->Clip(); }
    void SetLoop(bool loop) override { inner->SetLoop(loop); }
    bool Loop() const override { return inner->Loop(); }
    void SetVolume(float volume) override { inner->SetVolume(volume); }
    void Play() override { inner->Play(); }
    void Stop() override { inner->Stop(); }
    // The inner value is read before AfterRead runs the action, so the caller gets the old state
    // and only its next read sees the new one.
    bool IsPlaying() const override { return AfterRead(inner->IsPlaying()); }
    double Time() const override { return AfterRead(inner->Time()); }
    void SetTime(double seconds) override { inner->SetTime(seconds); }
    void SetBufferCallback(BufferCallback callback) override { inner->SetBufferCallback(std::move(callback)); }

    // Runs once, after the next IsPlaying or Time, whichever comes first. It is mutable because
    // those reads are const.
    mutable std::function<void()> afterNextRead;

private:
    template <typename T>
    T AfterRead(T value) const {
        // The exchange empties the member before the action runs, so a read made inside the action
        // cannot set it off again.
        if (auto action = std::exchange(afterNextRead, nullptr)) action();
        return value;
    }
    std::unique_ptr<platform::AudioSource> inner;
};

// An engine whose sources are racing ones around the fake's.
class RacingEngine final : public platform::AudioEngine {
public:
    // Only refers to the wrapped engine, which therefore has to outlive this one.
    explicit RacingEngine(platform::AudioEngine& inner) : inner(inner) {}
    std::unique_ptr<platform::AudioSource> CreateSource() override {
        auto made = std::make_unique<RacingSource>(inner.CreateSource());
        // Keeps a plain pointer to the newest source while the caller owns it; it is valid only as
        // long as that owner keeps the source.
        last = made.get();
        return made;
    }
    std::shared_ptr<platform::AudioClip> LoadClip(const std::filesystem::path& path) override {
        return inner.LoadClip(path);
    }
    int OutputSampleRate() const override { return inner.OutputSampleRate(); }
    int OutputChannels() const override { return inner.OutputChannels(); }
    platform::AudioConfig Configuration() const override { return inner.Configuration(); }
    bool Reinitialise() override { return inner.Reinitialise(); }
    bool Reconfigure(const platform::AudioConfig& config) override { return inner.Reconfigure(config); }
    void StopOutput() override { inner.StopOutput(); }
    bool StartOutput() override { return inner.StartOutput(); }
    bool IsOutputRunning() const override { return inner.IsOutputRunning(); }
    // Not passed on, so polling this engine does not poll the wrapped one.
    void Poll() override {}

    RacingSource* last = nullptr;

private:
    platform::AudioEngine& inner;
};

class RideAudioTest : public RideFixture {
protected:
    std::vector<std::string> TrackNames() {
        std::vector<std::string> names;
        for (const auto& path : audio->Tracks()) names.push_back(path.filename().string());
        return names;
    }
    // Lets a test run several cases in one fixture: the player is stopped before its folder goes,
    // and canned answers are dropped so that a file name used again gets the new case's clip.
    void StopTracksAndClear() {
        audio->Stop();
        std::filesystem::remove_all(RideAudio::MusicDir());
        stepped.Web().ClearAnswers();
    }
    // Plays the track to its end; the frame after notices.
    void PlayToTheEnd() {
        // Expects a clip that is at its beginning. For 10 s it goes to 9.9, lets a frame see that
        // position, then passes the end. Without the frame in between, the last position seen
        // would be far from the end and the stop would look like an early one.
        Frame();
        engine.Advance(Source().Clip()->Length() - 0.1);
        Frame();
        engine.Advance(0.2);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_FALSE(Source().IsPlaying());
        Frame();
    }
};

TEST_F(RideAudioTest, ScanListsTheTopLevelMp3sInCaseInsensitiveOrder) {
    // Five of these count: the ending matches in either case, while "b.mp3.downloading" only
    // contains it. The file in a subfolder and the folder named like a track, made below, must
    // stay out too.
    for (const char* name : {"b.mp3", "A.mp3", "c.MP3", "a2.mp3", "notes.txt", "b.mp3.downloading", "É.mp3"}) {
        platform::testing::WriteFile(MusicFile(name), "x");
    }
    platform::testing::WriteFile(MusicFile("sub/d.mp3"), "x");
    std::filesystem::create_directories(MusicFile("folder.mp3"));
    audio->ScanTracks();
    EXPECT_EQ(TrackNames(), (std::vector<std::string>{"A.mp3", "a2.mp3", "b.mp3", "c.MP3", "É.mp3"}));
    EXPECT_EQ(audio->Tracks().front(), MusicFile("A.mp3"));
}

TEST_F(RideAudioTest, ScanMakesAMissingFolderAndAnUnusableOneGivesNoTracksAndALine) {
    std::filesystem::remove_all(RideAudio::MusicDir());
    audio->ScanTracks();
    EXPECT_TRUE(std::filesystem::is_directory(RideAudio::MusicDir()));
    EXPECT_TRUE(audio->Tracks().empty());

    // Gives the list an entry first, so the empty list below proves that a failed scan clears old
    // tracks instead of keeping them.
    platform::testing::WriteFile(MusicFile("a.mp3"), "x");
    audio->ScanTracks();
    ASSERT_EQ(audio->Tracks().size(), 1u);
    std::filesystem::remove_all(RideAudio::MusicDir());
    platform::testing::WriteFile(RideAudio::MusicDir(), "a file where the folder belongs");
    audio->ScanTracks();
    EXPECT_TRUE(audio->Tracks().empty());
    Drain();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("Music folder: ")) << log.back();
}

TEST_F(RideAudioTest, AMissingSelectedTrackStartsTheFirstInOrderAndTheSelectionFollows) {
    // Added in reverse, so "first" can only mean first in the sorted list, not first added.
    AddTrack("b.mp3");
    AddTrack("A.mp3");
    CadroPrefs::SetRideAudio("track:gone.mp3");
    audio->Begin();
    ASSERT_TRUE(Loaded());
    EXPECT_EQ(PlayingName(), "A.mp3");
    EXPECT_TRUE(Source().IsPlaying());
    EXPECT_EQ(audio->Selection(), "track:A.mp3");
    EXPECT_EQ(Count("My music: A.mp3"), 1u);
    // The track is fetched from its file:// address.
    const auto* request = stepped.Web().LastTo(Url(MusicFile("A.mp3")));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method, platform::WebMethod::Get);
}

TEST_F(RideAudioTest, TheSelectedTrackStartsAndApplyingItAgainDoesNotRestartIt) {
    AddTrack("a.mp3");
    AddTrack("b.mp3");
    audio->Select("track:b.mp3");
    EXPECT_FALSE(audio->IsPlaying()) << "outside a ride a choice is only stored";
    audio->Begin();
    ASSERT_TRUE(Loaded());
    EXPECT_EQ(PlayingName(), "b.mp3");
    // Moves away from zero, so a restart would show in the position below; the single request
    // shows that the file was not fetched again either.
    engine.Advance(3);

    audio->Select("track:b.mp3");
    audio->Apply();
    Frame();
    EXPECT_NEAR(Source().Time(), 3, 1e-9);
    EXPECT_EQ(stepped.Web().CountOf(Url(MusicFile("b.mp3"))), 1u);

    // A different choice during the ride takes effect at once, without another Begin.
    audio->Select("track:a.mp3");
    ASSERT_TRUE(Loaded());
    EXPECT_EQ(PlayingName(), "a.mp3");
}

TEST_F(RideAudioTest, TracksFollowOneAnotherAndTheLastWrapsToTheFirst) {
    AddTrack("1.mp3", 10);
    AddTrack("2.mp3", 10);
    AddTrack("3.mp3", 10);
    CadroPrefs::SetRideAudio("track:2.mp3");
    audio->Begin();
    ASSERT_TRUE(Loaded());
    // Starting from 2.mp3, the three steps make one full round, with the wrap from 3 to 1 in the
    // middle.
    for (const char* next : {"3.mp3", "1.mp3", "2.mp3"}) {
        // Read before the track ends, because by the time the line is counted the player has moved
        // on.
        const std::string ended = PlayingName();
        PlayToTheEnd();
        EXPECT_EQ(Count("My music: " + ended + " ended"), 1u);
        ASSERT_TRUE(Loaded());
        EXPECT_EQ(PlayingName(), next);
        EXPECT_EQ(audio->Selection(), std::string("track:") + next);
        EXPECT_TRUE(Source().IsPlaying());
    }
}

// A remembered list index would fail here. With b.mp3 playing at index 1, adding a0.mp3 makes the
// list a, a0, b, c, and index 2 would be b again; removing a.mp3 leaves b, c, and the step after
// index 1 would wrap to b. Both must go on with c.mp3.
TEST_F(RideAudioTest, ARescanWhilePlayingGoesOnWithTheTrackAfterThePlayingOne) {
    struct Case {
        const char* what;
        const char* added;    // or null
        const char* removed;  // or null
        bool byApply;         // the rescan of a selection applied again, else ScanTracks alone
        const char* next;
    };
    const Case cases[] = {
        {"a track added before it", "a0.mp3", nullptr, false, "c.mp3"},
        {"a track removed before it", nullptr, "a.mp3", false, "c.mp3"},
        {"the playing track itself removed", nullptr, "b.mp3", false, "c.mp3"},
        {"the first track, playing, removed", nullptr, "a.mp3", false, "b.mp3"},
        {"a track added, then the same choice applied", "a0.mp3", nullptr, true, "c.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StopTracksAndClear();
        for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) AddTrack(name, 10);
        // Only the case that expects b.mp3 next starts with a.mp3; the others start with b.mp3.
        const bool firstPlays = std::string(c.next) == "b.mp3";
        CadroPrefs::SetRideAudio(firstPlays ? "track:a.mp3" : "track:b.mp3");
        audio->Begin();
        ASSERT_TRUE(Loaded());
        engine.Advance(2);
        if (c.added) AddTrack(c.added, 10);
        if (c.removed) std::filesystem::remove(MusicFile(c.removed));
        if (c.byApply) {
            audio->Apply();
        } else {
            audio->ScanTracks();
        }
        EXPECT_NEAR(Source().Time(), 2, 1e-9) << "the playing track goes on";
        // The clip is already at 2 s, so PlayToTheEnd does not fit: 7.9 more brings it to 9.9, a
        // frame sees that, and 0.2 passes the end.
        engine.Advance(10 - 2 - 0.1);
        Frame();
        engine.Advance(0.2);
        Frame();
        ASSERT_TRUE(Loaded());
        EXPECT_EQ(PlayingName(), c.next);
    }
}

TEST_F(RideAudioTest, ATrackEndingBetweenTheTwoReadsOfAFrameStillAdvances) {
    RacingEngine racing(engine);
    // Copies the current services and swaps only the audio engine, so web, log and the rest stay
    // those of the fixture.
    platform::ServiceSet services = platform::Services::Current();
    services.audio = &racing;
    const platform::ScopedServices installed(services);
    // A second player is made while the racing engine is installed, so that its source is a racing
    // one; the fixture's own player is not used here.
    platform::SceneObject& object = stepped.GetHost().CreateObject("RacingMusic");
    RideAudio& music = object.AddComponent<RideAudio>();
    music.Init(nullptr);
    AddTrack("a.mp3", 10);
    AddTrack("b.mp3", 10);
    CadroPrefs::SetRideAudio("track:a.mp3");
    music.Begin();
    ASSERT_TRUE(stepped.StepUntil([&] { return !music.IsLoading(); }, 1.0 / 60, std::chrono::seconds(10),
                                  std::chrono::milliseconds(1)));
    ASSERT_EQ(music.Current().filename().string(), "a.mp3");
    engine.Advance(9.8);
    Frame();
    // The clip is at 9.8 of 10 s. The next frame's first read still reports that state, then the
    // clock jumps past the end, so a second read in the same frame finds the source stopped.
    racing.last->afterNextRead = [&] { engine.Advance(1); };
    Frame();
    // The frame before held the race; this one gives the player its chance to notice the end.
    Frame();
    EXPECT_EQ(music.Current().filename().string(), "b.mp3") << "the music went on";
    EXPECT_EQ(Count("My music: a.mp3 ended"), 1u);
    // Removed with one more frame while the racing engine and its services are still in scope.
    stepped.GetHost().Destroy(object);
    Frame();
}

// Two things decide: how much was left and how long the clip is. 9.6 of 10 leaves 0.4 s and
// advances, 9.0 leaves 1.0 and does not. 0.5 of 0.9 also leaves 0.4, yet the clip is too short,
// while 1.2 of 1.5 passes both tests.
TEST_F(RideAudioTest, OnlyAStopNearTheEndOfALongEnoughClipAdvances) {
    struct Case {
        double length;
        double playedFor;  // then the output stops it
        bool advances;
    };
    const Case cases[] = {
        {10, 9.6, true},     // within 0.5 s of the end
        {10, 9.0, false},    // stopped early, e.g. by the audio system
        {1.5, 1.2, true},
        {0.9, 0.5, false},   // too short to watch
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        StopTracksAndClear();
        AddTrack("a.mp3", c.length);
        AddTrack("b.mp3", c.length);
        CadroPrefs::SetRideAudio("track:a.mp3");
        audio->Begin();
        ASSERT_TRUE(Loaded());
        engine.Advance(c.playedFor);
        // Lets the player see the position before the stop, which is what it judges the stop by.
        Frame();
        Source().StopByEngine();
        Frame();
        EXPECT_EQ(PlayingName(), c.advances ? "b.mp3" : "a.mp3");
        // The next track is already the current one while its file is still loading, so no wait
        // for Loaded() may come before these checks.
        EXPECT_EQ(audio->IsLoading(), c.advances);
    }
}

TEST_F(RideAudioTest, AnAudioRestartResumesTheTrackAtItsLastPosition) {
    AddTrack("a.mp3", 30);
    AddTrack("b.mp3", 30);
    CadroPrefs::SetRideAudio("track:a.mp3");
    audio->Begin();
    ASSERT_TRUE(Loaded());
    engine.Advance(12.5);
    // The player has to have seen 12.5 in a frame, as the restart stops the source.
    Frame();

    engine.Reinitialise();  // stops every source, then reports the restart
    voice->EngineAudioRestarted.Raise();
    EXPECT_TRUE(Source().IsPlaying());
    EXPECT_NEAR(Source().Time(), 12.5, 1e-9);
    Frame();
    EXPECT_EQ(PlayingName(), "a.mp3");

    // Stopped right at the end: it resumes just before it, so it still ends by itself.
    engine.Advance(30 - 12.5 - 0.01);
    Frame();
    const double last = Source().Time();
    engine.Reinitialise();
    // Whichever is earlier: the last position, 29.99 s, or the clip's length less the margin.
    EXPECT_NEAR(Source().Time(), std::min(last, Source().Clip()->Length() - RideAudio::ResumeMarginSeconds), 1e-9);
}

TEST_F(RideAudioTest, AChannelDuringARideJoinsWithTheSpeakerOnAndOffLeavesIt) {
    AddTrack("a.mp3");
    CadroPrefs::SetRideAudio("track:a.mp3");
    audio->Begin();
    ASSERT_TRUE(Loaded());
    // Switched off beforehand, so that joining a channel is seen to switch it on.
    voice->SetSpeakerOn(false);

    audio->Select("9998");
    EXPECT_FALSE(audio->IsPlaying());
    // The music must let go of its clip, not just pause, when a channel takes over.
    EXPECT_EQ(Source().Clip(), nullptr);
    EXPECT_TRUE(voice->SpeakerOn());
    EXPECT_EQ(Group(), "9998");

    audio->Select(RideAudio::Off);
    // "-1" is what the group reads when none is joined.
    EXPECT_EQ(Group(), "-1");
    EXPECT_FALSE(audio->IsPlaying());

    // Stop leaves a channel, and only a channel.
    audio->Select("9997");
    audio->Stop();
    EXPECT_EQ(Group(), "-1");
    EXPECT_FALSE(audio->IsActive());
    // This group was joined through the voice service and not chosen as ride audio, so Stop must
    // leave it alone.
    voice->JoinGroup("t1");
    audio->Stop();
    EXPECT_EQ(Group(), "t1");
}

TEST_F(RideAudioTest, SelectingOutsideARideOnlyStores) {
    AddTrack("a.mp3");
    // One choice of each kind: a track, a channel and off. Each is stored, but none plays, joins a
    // group or, as the last check shows, fetches a file.
    for (const char* choice : {"track:a.mp3", "9999", "off"}) {
        audio->Select(choice);
        Frame();
        EXPECT_EQ(CadroPrefs::RideAudio(), choice);
        EXPECT_FALSE(audio->IsPlaying());
        EXPECT_EQ(Group(), "-1");
    }
    EXPECT_TRUE(stepped.Web().Requests().empty());
}

TEST_F(RideAudioTest, AnEmptyFolderLogsAndStaysSilent) {
    CadroPrefs::SetRideAudio("track:a.mp3");
    audio->Begin();
    EXPECT_FALSE(audio->IsPlaying());
    EXPECT_EQ(Count("My music: no MP3s in " + RideAudio::MusicDir().string()), 1u);
}

// From b.mp3 the player has to pass two different failures, an answer that is no sound and a
// failed fetch, before d.mp3 plays. a.mp3 would play too, but the search goes forward from the
// selection, so it must not be picked.
TEST_F(RideAudioTest, ATrackThatVanishedOrIsNoMp3IsSkippedWithItsLine) {
    AddTrack("a.mp3");
    platform::testing::WriteFile(MusicFile("b.mp3"), "not a sound");
    stepped.Web().Respond(Url(MusicFile("b.mp3")), 200, "not a sound");
    // The file exists, so the scan lists it; the failure comes only when it is fetched.
    platform::testing::WriteFile(MusicFile("c.mp3"), "x");
    stepped.Web().FailConnection(Url(MusicFile("c.mp3")), "Couldn't open file");  // deleted after the scan
    AddTrack("d.mp3");
    CadroPrefs::SetRideAudio("track:b.mp3");
    audio->Begin();
    ASSERT_TRUE(Loaded());
    EXPECT_EQ(PlayingName(), "d.mp3");
    EXPECT_TRUE(Source().IsPlaying());
    EXPECT_EQ(Count("My music: c.mp3: Couldn't open file"), 1u);
    Drain();
    // Matches only the start of the line, leaving the wording of the decoding error open.
    const auto bad = [](const std::string& line) { return line.starts_with("My music: b.mp3: "); };
    EXPECT_EQ(std::count_if(log.begin(), log.end(), bad), 1);
}

TEST_F(RideAudioTest, WhenNoTrackCanBePlayedTheMusicStopsInsteadOfTryingForEver) {
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        platform::testing::WriteFile(MusicFile(name), "junk");
        stepped.Web().Respond(Url(MusicFile(name)), 200, "junk");
    }
    CadroPrefs::SetRideAudio("track:b.mp3");
    audio->Begin();
    ASSERT_TRUE(Loaded());
    EXPECT_FALSE(audio->IsPlaying());
    // One request for each of the three tracks: the search wraps past the end of the list and
    // gives up after a full round.
    EXPECT_EQ(stepped.Web().Requests().size(), 3u);
    EXPECT_EQ(Count("My music: no track in " + RideAudio::MusicDir().string() + " could be played"), 1u);

    // One broken track alone just stops.
    std::filesystem::remove(MusicFile("a.mp3"));
    std::filesystem::remove(MusicFile("c.mp3"));
    audio->Apply();
    ASSERT_TRUE(Loaded());
    EXPECT_FALSE(audio->IsPlaying());
    // Only b.mp3 is left, so applying the choice again adds one request to the three before and
    // does not retry it.
    EXPECT_EQ(stepped.Web().Requests().size(), 4u);
}

}  // namespace
