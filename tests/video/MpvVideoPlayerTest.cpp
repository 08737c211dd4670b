/*
 * Runs the video player against a real mpv, with short media files as sources and frames stepped
 * until an event or property shows up. Requests go in through the player's own methods; results
 * are checked from three sides: the events it raised, its own getters, and mpv's properties read
 * directly. Since mpv works in real time, checks that something does not happen first run extra
 * frames to give it time to show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/video/VideoTestSupport.h"

namespace {

using videotest::Media;
using videotest::MpvHost;

// Counts what the player raised.
struct Raised {
    // The handlers capture this object's address, so it must stay where it was built for as long
    // as the player can raise events.
    explicit Raised(platform::VideoPlayer& video) {
        video.Prepared.Subscribe([this] { ++prepared; });
        video.ErrorReceived.Subscribe([this](const std::string& message) { errors.push_back(message); });
        video.EndReached.Subscribe([this] { ++ends; });
    }
    int prepared = 0;
    std::vector<std::string> errors;
    int ends = 0;
};

class VideoMpv : public ::testing::Test {
protected:
    // Waiting for an error as well as for success ends the wait at once when loading fails, and
    // the second assertion then shows the message instead of a timeout.
    void PrepareAndWait(const std::string& file) {
        video.SetEnabled(true);
        video.SetUrl(Media(file));
        video.Prepare();
        ASSERT_TRUE(mpv.RunUntil([&] { return raised.prepared > 0 || !raised.errors.empty(); }));
        ASSERT_EQ(raised.errors, std::vector<std::string>{});
    }

    // The order matters: `video` refers into `mpv`, and `raised` subscribes through `video` while
    // it is being constructed.
    MpvHost mpv;
    platform::MpvVideoPlayer& video = mpv.Video();
    Raised raised{video};
};

TEST_F(VideoMpv, PreparedReportsTheMediaWithoutStartingIt) {
    const struct {
        const char* file;
        double length;
        int tracks;
        int channels;
        int sampleRate;
    } cases[] = {
        {"av_1s.mp4", 1, 1, 2, 44100},
        {"av_3s.mp4", 3, 1, 1, 48000},
        {"video_3s.mp4", 3, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The wait ends as soon as this count is above zero, so the previous case's event has to
        // be cleared or the new file would be checked too early.
        raised.prepared = 0;
        PrepareAndWait(c.file);
        EXPECT_TRUE(video.IsPrepared());
        EXPECT_EQ(video.Width(), 160);
        EXPECT_EQ(video.Height(), 90);
        EXPECT_NEAR(video.Length(), c.length, 0.1);
        EXPECT_EQ(video.AudioTrackCount(), c.tracks);
        EXPECT_EQ(video.AudioChannelCount(0), c.channels);
        EXPECT_EQ(video.AudioSampleRate(0), c.sampleRate);
        // Only track 0 exists at most, so index 1 is out of range and must answer 0.
        EXPECT_EQ(video.AudioChannelCount(1), 0);
        // Prepared means loaded but held: mpv itself is paused and the clock is still at 0.
        EXPECT_TRUE(mpv.Flag("pause"));
        EXPECT_EQ(video.Time(), 0);
    }
    video.Stop();
    EXPECT_FALSE(video.IsPrepared());
    EXPECT_EQ(video.Width(), 0);
    EXPECT_EQ(video.AudioTrackCount(), 0);
    EXPECT_EQ(video.Length(), 0);
}

TEST_F(VideoMpv, ASourceThatCannotPlayRaisesMpvsMessage) {
    const struct {
        std::string url;
        const char* message;
    } cases[] = {
        {Media("broken.mp4"), "unrecognized file format"},
        {Media("missing.mp4"), "loading failed"},
        {"http://127.0.0.1:1/trail.mp4", "loading failed"},  // nothing listens on port 1
    };
    video.SetEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Errors are cleared for each source because the wait looks for a non-empty list. The
        // prepared count is left alone, as it must stay 0 through all the cases.
        raised.errors.clear();
        video.SetUrl(c.url);
        video.Prepare();
        ASSERT_TRUE(mpv.RunUntil([&] { return !raised.errors.empty(); }));
        EXPECT_EQ(raised.errors, std::vector<std::string>{c.message});
        EXPECT_EQ(raised.prepared, 0);
        EXPECT_FALSE(video.IsPrepared());
    }
}

TEST_F(VideoMpv, MpvsOwnLinesGoToTheLogAtDebugLevelOnly) {
    video.SetEnabled(true);
    video.SetUrl(Media("broken.mp4"));
    video.Prepare();
    const auto& log = mpv.Stepped().Log();
    // Counts lines by their "mpv: " prefix, which separates mpv's own output from what the player
    // logs itself.
    const auto fromMpv = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("mpv: "); });
    };
    // mpv says why the file failed; its lines may come after the failure itself.
    ASSERT_TRUE(mpv.RunUntil([&] { return !raised.errors.empty() && fromMpv(log.Debugs()) > 0; }));
    EXPECT_EQ(fromMpv(log.Infos()), 0);
    EXPECT_EQ(fromMpv(log.Warnings()), 0);
    EXPECT_EQ(fromMpv(log.Errors()), 0);
}

// No frame runs between the three requests, so whatever the first two sources raise can only be
// delivered once the third is current. One is dropped by Stop, the other by being replaced.
TEST_F(VideoMpv, EventsOfAReplacedOrStoppedSourceAreDropped) {
    video.SetEnabled(true);
    video.SetUrl(Media("av_1s.mp4"));
    video.Prepare();
    video.Stop();
    video.SetUrl(Media("broken.mp4"));
    video.Prepare();
    video.SetUrl(Media("video_3s.mp4"));
    video.Prepare();
    ASSERT_TRUE(mpv.RunUntil([&] { return raised.prepared > 0; }));
    // Let anything the first two could still raise arrive.
    mpv.RunFrames(30);
    EXPECT_EQ(raised.prepared, 1);
    EXPECT_EQ(raised.errors, std::vector<std::string>{});
    // Length 3 with no audio track identifies the last source; av_1s.mp4 would give 1 and one
    // track.
    EXPECT_NEAR(video.Length(), 3, 0.1);
    EXPECT_EQ(video.AudioTrackCount(), 0);
}

TEST_F(VideoMpv, TheEndIsRaisedOnceAndASeekBackPlaysToItAgain) {
    PrepareAndWait("av_1s.mp4");
    video.Play();
    ASSERT_TRUE(mpv.RunUntil([&] { return raised.ends > 0; }));
    EXPECT_NEAR(video.Time(), 1, 0.1);
    // Staying at the end for more frames must not raise the event again.
    mpv.RunFrames(20);
    EXPECT_EQ(raised.ends, 1);
    EXPECT_TRUE(video.IsPrepared());  // the last frame stays up

    // The seek leaves the ended state and Play resumes, so the count can only pass 1 by reaching
    // the end a second time.
    video.Seek(0);
    video.Play();
    ASSERT_TRUE(mpv.RunUntil([&] { return raised.ends > 1; }));
    EXPECT_EQ(raised.errors, std::vector<std::string>{});
}

TEST_F(VideoMpv, SpeedAndMuteReachMpvAndASpeedChangeNeverSeeks) {
    PrepareAndWait("av_3s.mp4");
    video.Play();
    ASSERT_TRUE(mpv.RunUntil([&] { return video.Time() > 0.2; }));
    // Taken once playback is under way, so the comparison at the end covers just the speed and
    // mute changes.
    const auto seeks = video.SeekCount();
    for (double speed : {2.0, 0.5, 1.5, 0.05}) {
        video.SetPlaybackSpeed(speed);
        EXPECT_DOUBLE_EQ(video.PlaybackSpeed(), speed);
        // The player's getter answers at once, while mpv is polled until it reports the same
        // value.
        EXPECT_TRUE(mpv.RunUntil([&] { return mpv.Number("speed") == speed; })) << speed;
    }
    video.SetAudioMute(0, true);
    EXPECT_TRUE(mpv.Flag("mute"));
    EXPECT_TRUE(video.AudioMute(0));
    // Unmuting a track that is not played must leave track 0 muted.
    video.SetAudioMute(1, false);  // only track 0 plays
    EXPECT_TRUE(mpv.Flag("mute"));
    mpv.RunFrames(20);
    EXPECT_EQ(video.SeekCount(), seeks);
}

// The player is never enabled before the first Prepare, so mpv is not even started and no error is
// raised either.
TEST_F(VideoMpv, ADisabledPlayerLoadsNothing) {
    video.SetUrl(Media("av_1s.mp4"));
    video.Prepare();
    video.Play();
    mpv.RunFrames(2);
    EXPECT_EQ(video.Handle(), nullptr) << "mpv started for nothing";
    EXPECT_TRUE(raised.errors.empty());

    PrepareAndWait("av_1s.mp4");
    video.SetEnabled(false);
    EXPECT_FALSE(video.IsPrepared());
    // Integer answers -1 when mpv has no handle or cannot read the property, so 0 shows that mpv
    // is still running with its source removed.
    EXPECT_EQ(mpv.Integer("playlist-count"), 0);
}

TEST_F(VideoMpv, WithoutDrawingItSaysSoOnce) {
    PrepareAndWait("av_1s.mp4");
    PrepareAndWait("video_1s.mp4");
    int told = 0;
    for (const std::string& line : mpv.Stepped().Log().Infos()) {
        // The comparison adds 1 for a matching line and 0 otherwise, so `told` is the number of
        // notices in the log.
        told += line.find("decoded without being drawn") != std::string::npos;
    }
    EXPECT_EQ(told, 1);
}

}  // namespace
