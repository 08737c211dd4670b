/*
 * Draws mpv's frames into a Qt OpenGL widget. initializeGL creates mpv's renderer on the player's
 * handle; from then on mpv announces a new frame through OnFrameReady, which queues a repaint, and
 * paintGL renders into the widget's framebuffer. Layer and player point at each other, and
 * whichever is destroyed first cuts the link through ReleaseRender, so that the renderer is freed
 * while mpv still lives.
 */
#include "platform/video/VideoLayer.h"

#include <mpv/render_gl.h>

#include <QGuiApplication>
#include <QMetaObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "platform/Log.h"
#include "platform/Services.h"

namespace platform {

namespace {

// Looks names up in the context current on the calling thread, so it finds nothing without one.
void* ProcAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

}  // namespace

VideoLayer::VideoLayer(MpvVideoPlayer& player, QWidget* parent) : QOpenGLWidget(parent), player(&player) {
    player.SetRenderClient(this);
}

VideoLayer::~VideoLayer() {
    // If the player goes later it must have forgotten this layer, or its destructor would call
    // into a deleted object.
    if (player) player->SetRenderClient(nullptr);
    ReleaseRender();
}

bool VideoLayer::CanDraw() {
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") return false;
    QOpenGLContext context;
    if (!context.create()) return false;
    // The surface takes the format the context really got, so that makeCurrent is not refused for
    // a mismatch.
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    const bool current = surface.isValid() && context.makeCurrent(&surface);
    if (current) context.doneCurrent();
    return current;
}

void VideoLayer::initializeGL() {
    if (render || !player || !player->Handle()) return;
    if (!player->Draws()) {
        Services::GetLog().Error("video: the player was made without drawing; the video layer stays black");
        return;
    }
    mpv_opengl_init_params gl{&ProcAddress, nullptr};
    int advanced = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (const int status = mpv_render_context_create(&render, player->Handle(), params); status < 0) {
        // Null keeps Ready() false and paintGL at plain black.
        render = nullptr;
        Services::GetLog().Error(std::string("video: the video layer cannot draw: ") + mpv_error_string(status));
        return;
    }
    mpv_render_context_set_update_callback(render, &VideoLayer::OnFrameReady, this);
}

void VideoLayer::OnFrameReady(void* layer) {
    // Qt drops queued calls to a widget that has been deleted.
    QMetaObject::invokeMethod(static_cast<VideoLayer*>(layer), qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

void VideoLayer::paintGL() {
    QOpenGLFunctions* gl = context()->functions();
    gl->glClearColor(0, 0, 0, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    if (!render) return;
    const qreal ratio = devicePixelRatioF();
    // mpv wants device pixels, while width() and height() are logical: a width of 800 at a ratio
    // of 1.5 gives 1200.
    mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()), static_cast<int>(width() * ratio),
                       static_cast<int>(height() * ratio), 0};
    int flip = 1;  // Qt's framebuffer has its origin at the bottom left
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
        {MPV_RENDER_PARAM_FLIP_Y, &flip},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context_render(render, params);
    ++frames;
}

void VideoLayer::ReleaseRender() {
    if (render) {
        // mpv's renderer uses the widget's GL context: free it while that is current.
        makeCurrent();
        // The callback carries this layer's pointer, so it is removed before the renderer goes.
        mpv_render_context_set_update_callback(render, nullptr, nullptr);
        mpv_render_context_free(render);
        render = nullptr;
        doneCurrent();
    }
    // Cleared even when there was no renderer, so a later initializeGL cannot build one on a
    // player that has gone.
    player = nullptr;
}

}  // namespace platform
