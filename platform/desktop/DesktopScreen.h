#pragma once

#include <QPointer>
#include <QSize>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Screen.h"

namespace platform::desktop {

// The desktop display. The frame rate is read by the FrameDriver each frame; never-sleep asks the
// desktop's screensaver service (org.freedesktop.ScreenSaver over D-Bus) to hold off, and logs
// when the desktop offers no such service (without a session bus it asks nothing).
//
// The window is the phone's screen, sized in device-independent pixels (160 dpi units) and all of
// it safe. Its shape is the orientation: forcing landscape turns an upright window into the
// landscape shape of the same size, and allowing portrait again gives back the rider's shape.
class DesktopScreen final : public Screen {
public:
    ~DesktopScreen() override;
    // The window that is the screen; without one (headless) the screen is 450 x 800.
    void SetWindow(QWidget* window);
    // Called once, when the window's first frame has reached the display (the first paint after
    // it was shown and exposed). Set it before the window is shown.
    void OnFirstDrawn(std::function<void()> callback);

    int Width() const override;
    int Height() const override;
    void SetAutoRotation(bool portrait, bool portraitUpsideDown, bool landscapeLeft, bool landscapeRight) override;
    void SetOrientation(Orientation orientation) override;

    void SetTargetFrameRate(int fps) override;
    int TargetFrameRate() const override { return frameRate; }
    void SetSleepTimeout(int timeout) override;
    int SleepTimeout() const override { return sleepTimeout; }
    // Closes the window and leaves the event loop with status 0.
    void Quit() override;

private:
    void Inhibit();
    void Uninhibit();

    QSize Size() const;

    QPointer<QWidget> window;
    std::unique_ptr<QObject> firstDrawnWatch;
    bool allowPortrait = true;
    QSize riderShape;  // the window's shape before a forced landscape; empty when none is forced
    int frameRate = 60;
    int sleepTimeout = 0;
    std::uint32_t inhibitCookie = 0;  // 0: not inhibited
};

}  // namespace platform::desktop
