#pragma once

#include <QImage>
#include <QWidget>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/video/MpvVideoPlayer.h"

struct mpv_render_context;

namespace platform {

// The window's bottom layer: shows the player's frames, filling the widget and cropping the
// excess, and black when no video plays. Widgets stacked above it blend over the picture.
//
// mpv's software renderer draws each frame on the layer's own thread into an image the size of
// the widget; the main thread only paints the latest image, like any widget. So neither the frame
// loop nor the window's compositing ever waits for the video, and no OpenGL is needed, ride or
// not. Needs a player made with Options::draw.
class VideoLayer final : public QWidget, private MpvVideoPlayer::RenderClient {
    Q_OBJECT
public:
    explicit VideoLayer(MpvVideoPlayer& player, QWidget* parent = nullptr);
    ~VideoLayer() override;

    // True once mpv's renderer exists (from the player's first source on).
    bool Ready() const { return render != nullptr; }
    // Video frames painted so far.
    long Frames() const { return frames; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void AttachRender() override;
    void ReleaseRender() override;
    void ShowPicture(bool show) override;
    // Main thread: a new frame is waiting.
    Q_INVOKABLE void FrameDrawn();
    // Runs on mpv's threads.
    static void OnFrameReady(void* layer);
    // The render thread.
    void Draw();

    MpvVideoPlayer* player;  // null once the player has gone
    mpv_render_context* render = nullptr;
    std::thread renderer;
    long frames = 0;
    std::uint64_t paintedFrame = 0;

    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock.
    bool quit = false;
    bool frameWaiting = false;  // mpv has something new to draw
    QSize target;               // device pixels
    bool resized = false;
    QImage shown;               // the latest whole frame
    std::uint64_t shownFrame = 0;
    bool showing = false;
    std::uint64_t clears = 0;   // a frame drawn before the last clear is stale
    bool repaintQueued = false;
};

}  // namespace platform
