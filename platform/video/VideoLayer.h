#pragma once

#include <QOpenGLWidget>

#include "platform/video/MpvVideoPlayer.h"

struct mpv_render_context;

namespace platform {

// The window's bottom layer: draws the player's frames with mpv's render API, filling the
// widget and cropping the excess, and black when no video plays. Widgets stacked above it blend
// over the picture. Needs a player made with Options::draw; check CanDraw() first.
class VideoLayer final : public QOpenGLWidget, private MpvVideoPlayer::RenderClient {
    Q_OBJECT
public:
    explicit VideoLayer(MpvVideoPlayer& player, QWidget* parent = nullptr);
    ~VideoLayer() override;

    // False where Qt can make no OpenGL context (its offscreen platform, machines without GL).
    static bool CanDraw();

    // True once mpv's renderer exists (after the widget was first shown).
    bool Ready() const { return render != nullptr; }
    // Frames drawn so far.
    long Frames() const { return frames; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void ReleaseRender() override;
    // Runs on mpv's render thread.
    static void OnFrameReady(void* layer);

    MpvVideoPlayer* player;  // null once the player has gone
    mpv_render_context* render = nullptr;
    long frames = 0;
};

}  // namespace platform
