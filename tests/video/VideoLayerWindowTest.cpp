#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <clocale>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <string>

#include "ride/TrailPlayer.h"
#include "platform/video/VideoLayer.h"
#include "tests/video/VideoTestSupport.h"

namespace {

using cadro::TrailPlayer;
using State = TrailPlayer::PlayState;

// Mesa unloads its driver at exit, which leaves what the driver still holds unreachable and
// reported as a leak from an unknown module. Keeping the driver loaded lets the leak check see it.
void KeepGlDriversLoaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find('/');
        if (path == std::string::npos || line.find("/dri/", path) == std::string::npos) continue;
        dlopen(line.c_str() + path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

bool Reddish(QRgb pixel) { return qRed(pixel) > 150 && qGreen(pixel) < 110 && qBlue(pixel) < 110; }

TEST(VideoWindow, LayerShowsThePictureBehindATranslucentOverlay) {
    // No OpenGL needed: Qt's offscreen platform shows the same picture as a display.
    if (!std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "cadro_video_window_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // Destroyed after everything below, while the driver is still loaded.
    struct DriverPin {
        ~DriverPin() { KeepGlDriversLoaded(); }
    } pin;
    std::setlocale(LC_NUMERIC, "C");

    videotest::MpvHost mpv(true);
    // 4:3, while the video is 16:9: filling it crops the sides and leaves no bars.
    QWidget window;
    window.resize(320, 240);
    auto* layer = new platform::VideoLayer(mpv.Video(), &window);
    layer->setGeometry(0, 0, 320, 240);
    auto* overlay = new QWidget(&window);
    overlay->setGeometry(0, 0, 320, 100);
    overlay->setStyleSheet("background-color: rgba(255, 255, 255, 128);");
    window.show();
    const auto pump = [] { QApplication::processEvents(); };
    mpv.RunFrames(3);
    EXPECT_FALSE(layer->Ready()) << "mpv's renderer came before any video";

    auto& player = mpv.GetHost().CreateObject("CadroApp").AddComponent<TrailPlayer>();
    player.SetTrailSound(false);
    player.Open(videotest::Media("red_3s.mp4"));
    EXPECT_TRUE(layer->Ready());
    ASSERT_TRUE(mpv.RunUntil([&] { return player.State() != State::Loading; }, 30, pump));
    ASSERT_EQ(player.State(), State::Playing) << player.Error().value_or("");
    const long framesAtStart = layer->Frames();
    ASSERT_TRUE(mpv.RunUntil([&] { return layer->Frames() > framesAtStart + 5 && player.Time() > 0.2; }, 30, pump));
    player.SetSpeed(0.01f);  // hold the picture for the shot
    mpv.RunFrames(5);

    const QImage shot = window.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    const QRgb bare = shot.pixel(160, 170);
    const QRgb covered = shot.pixel(160, 50);
    EXPECT_TRUE(Reddish(bare)) << std::hex << bare;
    EXPECT_TRUE(Reddish(shot.pixel(2, 237))) << "the picture must reach the bottom corner";
    // The overlay lightens the picture under it, and the picture shows through.
    EXPECT_GT(qGreen(covered), qGreen(bare) + 40) << std::hex << covered;
    EXPECT_GT(qRed(covered), qBlue(covered) + 40) << std::hex << covered;
    EXPECT_TRUE(player.IsHeld());

    // The rest of a ride in the window: released at the minimum speed, to the end, replayed.
    player.SetSpeed(TrailPlayer::MinSpeed);
    EXPECT_FALSE(player.IsHeld());
    player.SetSpeed(2.5f);
    ASSERT_TRUE(mpv.RunUntil([&] { return player.State() == State::Finished; }, 30, pump));
    player.Replay();
    EXPECT_EQ(player.State(), State::Playing);
    const long framesAtReplay = layer->Frames();
    ASSERT_TRUE(mpv.RunUntil([&] { return layer->Frames() > framesAtReplay + 5; }, 30, pump));
    player.Close();
    EXPECT_EQ(player.State(), State::Idle);
    mpv.RunFrames(5);
    // A closed video leaves the layer black, not on its last picture.
    ASSERT_TRUE(mpv.RunUntil([&] { return !Reddish(window.grab().toImage().pixel(160, 170)); }, 5, pump));
}

}  // namespace
