/*
 * Frames reach the screen in a chain of handovers: mpv's callback sets a flag, the Draw thread
 * wakes and renders into a private back image, swaps it with the shown one and queues FrameDrawn,
 * whose update() leads to paintEvent. The lock guards the flags, target size and shown image that
 * these threads share. AttachRender starts the thread, and ReleaseRender must join it before the
 * render context is freed.
 */
#include "platform/video/VideoLayer.h"

#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <utility>

#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/video/MpvLibrary.h"

namespace platform {

VideoLayer::VideoLayer(MpvVideoPlayer& player, QWidget* parent) : QWidget(parent), player(&player) {
    // Every pixel is painted here: nothing under the layer needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    player.SetRenderClient(this);
    if (player.Handle()) AttachRender();
}

VideoLayer::~VideoLayer() {
    if (player) player->SetRenderClient(nullptr);
    ReleaseRender();
}

void VideoLayer::AttachRender() {
    // A repeated call has to stop here, because assigning a new thread over a running one would
    // terminate the program.
    if (render || !player || !player->Handle()) return;
    if (!player->Draws()) {
        Services::GetLog().Error("video: the player was made without drawing; the video layer stays black");
        return;
    }
    const MpvLibrary& lib = *player->Library();
    int advanced = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (const int status = lib.render_context_create(&render, player->Handle(), params); status < 0) {
        // Null keeps Ready() false and makes ReleaseRender skip the join of a thread that was
        // never started.
        render = nullptr;
        Services::GetLog().Error(std::string("video: the video layer cannot draw: ") + lib.error_string(status));
        return;
    }
    {
        std::lock_guard guard(lock);
        quit = false;
        const qreal ratio = devicePixelRatioF();
        // Widget sizes are logical: 800x450 at a ratio of 1.5 gives a 1200x675 target.
        target = QSize(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
    }
    renderer = std::thread([this] { Draw(); });
    lib.render_context_set_update_callback(render, &VideoLayer::OnFrameReady, this);
}

void VideoLayer::OnFrameReady(void* layer) {
    auto& self = *static_cast<VideoLayer*>(layer);
    // Notified under the lock, so that taking it in ReleaseRender orders this call before the
    // layer goes.
    std::lock_guard guard(self.lock);
    self.frameWaiting = true;
    self.wake.notify_one();
}

void VideoLayer::Draw() {
    const MpvLibrary& lib = *player->Library();
    QImage back;
    std::unique_lock guard(lock);
    for (;;) {
        // The flags keep a wake-up that arrives while the thread is drawing; the predicate sees
        // them before it sleeps.
        wake.wait(guard, [this] { return quit || frameWaiting || resized; });
        if (quit) break;
        const bool redraw = std::exchange(resized, false);
        frameWaiting = false;
        const QSize size = target;
        // If ShowPicture(false) runs during the unlocked rendering, this count no longer matches
        // and the finished frame is discarded, even if showing is true again by then.
        const std::uint64_t clearsBefore = clears;
        // Rendering runs unlocked, so OnFrameReady, painting and resizing need not wait for it.
        guard.unlock();
        // Called after every wake-up, as mpv asks; it says whether there is a new frame.
        const bool frame = (lib.render_context_update(render) & MPV_RENDER_UPDATE_FRAME) != 0;
        const bool drawn = (frame || redraw) && !size.isEmpty();
        if (drawn) {
            // After a swap, back holds the previously shown image, so its memory is reused until
            // the size changes.
            if (back.size() != size) back = QImage(size, QImage::Format_RGB32);
            int dimensions[2] = {size.width(), size.height()};
            std::size_t stride = static_cast<std::size_t>(back.bytesPerLine());
            // Format_RGB32 is B, G, R, X in memory on the little-endian machines the app runs on.
            mpv_render_param params[] = {
                {MPV_RENDER_PARAM_SW_SIZE, dimensions},
                {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("bgr0")},
                {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                {MPV_RENDER_PARAM_SW_POINTER, back.bits()},
                {MPV_RENDER_PARAM_INVALID, nullptr},
            };
            lib.render_context_render(render, params);
        }
        guard.lock();
        if (!drawn || !showing || clears != clearsBefore) continue;
        std::swap(shown, back);
        ++shownFrame;
        // At most one FrameDrawn is pending: if three frames finish before the main thread gets to
        // it, one repaint shows the third.
        if (!std::exchange(repaintQueued, true)) {
            // Qt drops queued calls to a widget that has been deleted.
            QMetaObject::invokeMethod(this, "FrameDrawn", Qt::QueuedConnection);
        }
    }
}

void VideoLayer::FrameDrawn() {
    {
        std::lock_guard guard(lock);
        repaintQueued = false;
    }
    update();
}

void VideoLayer::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    std::lock_guard guard(lock);
    if (shown.isNull()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    // The image is in device pixels; a resize shows the last one stretched until the next.
    painter.drawImage(QRectF(rect()), shown);
    // Repainting the same image does not count, and frames replaced before a paint are skipped:
    // going from 5 to 8 adds one.
    if (shownFrame != paintedFrame) {
        paintedFrame = shownFrame;
        ++frames;
    }
}

void VideoLayer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const qreal ratio = devicePixelRatioF();
    {
        std::lock_guard guard(lock);
        target = QSize(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
        resized = true;
    }
    wake.notify_one();
}

void VideoLayer::ShowPicture(bool show) {
    {
        std::lock_guard guard(lock);
        showing = show;
        if (show) return;
        shown = QImage();
        ++clears;
    }
    update();
}

void VideoLayer::ReleaseRender() {
    if (render) {
        const MpvLibrary& lib = *player->Library();
        // The order matters: silence the callback, set quit, join, then free the context Draw was
        // using. The lock is dropped before the join because Draw needs it to leave its wait.
        lib.render_context_set_update_callback(render, nullptr, nullptr);
        {
            std::lock_guard guard(lock);
            quit = true;
        }
        wake.notify_one();
        renderer.join();
        lib.render_context_free(render);
        render = nullptr;
        std::lock_guard guard(lock);
        shown = QImage();
    }
    // From here AttachRender returns at once, and the destructor's second call finds nothing to
    // release.
    player = nullptr;
}

}  // namespace platform
