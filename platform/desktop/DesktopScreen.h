#pragma once

#include <cstdint>

#include "platform/Screen.h"

namespace platform::desktop {

// The desktop display. The frame rate is read by the FrameDriver each frame; never-sleep asks the
// desktop's screensaver service (org.freedesktop.ScreenSaver over D-Bus) to hold off, and logs
// when the desktop offers no such service.
class DesktopScreen final : public Screen {
public:
    ~DesktopScreen() override;
    void SetTargetFrameRate(int fps) override;
    int TargetFrameRate() const override { return frameRate; }
    void SetSleepTimeout(int timeout) override;
    int SleepTimeout() const override { return sleepTimeout; }

private:
    void Inhibit();
    void Uninhibit();

    int frameRate = 60;
    int sleepTimeout = 0;
    std::uint32_t inhibitCookie = 0;  // 0: not inhibited
};

}  // namespace platform::desktop
