// Its own executable: whether libmpv is mapped says something only in a process where no other
// test has opened a video yet.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ride/TrailPlayer.h"
#include "tests/video/VideoTestSupport.h"

namespace {

using cadro::TrailPlayer;
using State = TrailPlayer::PlayState;
using videotest::Media;
using videotest::MpvHost;

bool LibmpvMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/libmpv.so") != std::string::npos) return true;
    }
    return false;
}

TEST(VideoLoad, AMissingOrWrongLibraryFailsTheRideNotTheStart) {
    const struct {
        const char* library;
        const char* message;
    } cases[] = {
        {"libmpv-missing.so.9", "the video library libmpv-missing.so.9 could not be loaded"},
        {"libc.so.6", "the video library libc.so.6 has no mpv_client_api_version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        MpvHost mpv(false, c.library);
        auto& player = mpv.GetHost().CreateObject("CadroApp").AddComponent<TrailPlayer>();
        // Every try looks again (the library may have been installed since), and says why.
        for (int attempt = 0; attempt < 2; ++attempt) {
            player.Open(Media("av_1s.mp4"));
            ASSERT_TRUE(mpv.RunUntil([&] { return player.State() != State::Loading; }));
            EXPECT_EQ(player.State(), State::Failed);
            EXPECT_NE(player.Error().value_or("").find(c.message), std::string::npos) << player.Error().value_or("");
            EXPECT_EQ(mpv.Video().Handle(), nullptr);
            player.Close();
        }
        EXPECT_TRUE(mpv.Stepped().Log().HasError(c.message));
    }
    EXPECT_FALSE(LibmpvMapped());
}

TEST(VideoLoad, LibmpvIsMappedOnlyWhenTheFirstVideoOpens) {
    ASSERT_FALSE(LibmpvMapped()) << "linked into the test, so nothing here can be checked";
    MpvHost mpv;
    platform::MpvVideoPlayer& video = mpv.Video();
    int prepared = 0;
    std::vector<std::string> errors;
    video.Prepared.Subscribe([&] { ++prepared; });
    video.ErrorReceived.Subscribe([&](const std::string& message) { errors.push_back(message); });
    // Everything short of a source leaves it unloaded.
    video.SetEnabled(true);
    video.SetPlaybackSpeed(2);
    video.SetAudioMute(0, true);
    video.Pause();
    video.Stop();
    mpv.RunFrames(3);
    EXPECT_FALSE(LibmpvMapped());

    video.SetUrl(Media("av_1s.mp4"));
    video.Prepare();
    ASSERT_TRUE(mpv.RunUntil([&] { return prepared > 0 || !errors.empty(); }));
    ASSERT_EQ(errors, std::vector<std::string>{});
    EXPECT_TRUE(LibmpvMapped());
    // What was asked for before mpv ran reached it.
    EXPECT_TRUE(mpv.RunUntil([&] { return mpv.Number("speed") == 2; }));
    EXPECT_TRUE(mpv.Flag("mute"));
}

}  // namespace
