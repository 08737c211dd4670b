#pragma once

#include <vector>

#include "platform/Screen.h"

namespace platform::testing {

// A phone screen under the test's control. Forcing a landscape orientation while the screen stands
// upright turns it, as a phone does; AutoRotation leaves the shape to the test (Rotate).
class FakeScreen final : public Screen {
public:
    void SetTargetFrameRate(int fps) override { frameRate = fps; }
    int TargetFrameRate() const override { return frameRate; }
    void SetSleepTimeout(int timeout) override { sleepTimeout = timeout; }
    int SleepTimeout() const override { return sleepTimeout; }
    void Quit() override { ++quits; }
    // How often the app asked to quit.
    int Quits() const { return quits; }

    int Width() const override { return width; }
    int Height() const override { return height; }
    float Dpi() const override { return dpi; }
    SafeArea GetSafeArea() const override { return safeArea; }
    void SetAutoRotation(bool portrait, bool portraitUpsideDown, bool landscapeLeft, bool landscapeRight) override {
        allowPortrait = portrait;
        allowPortraitUpsideDown = portraitUpsideDown;
        allowLandscapeLeft = landscapeLeft;
        allowLandscapeRight = landscapeRight;
    }
    void SetOrientation(Orientation value) override {
        orientation = value;
        orientationCalls.push_back(value);
        const bool landscape = value == Orientation::LandscapeLeft || value == Orientation::LandscapeRight;
        if (landscape && width < height) Rotate();
    }

    // A new shape; the safe area becomes the whole screen.
    void SetSize(int w, int h) {
        width = w;
        height = h;
        safeArea = {0, 0, static_cast<float>(w), static_cast<float>(h)};
    }
    void Rotate() { SetSize(height, width); }
    void SetDpi(float value) { dpi = value; }
    void SetSafeArea(SafeArea area) { safeArea = area; }

    Orientation CurrentOrientation() const { return orientation; }
    bool AllowsPortrait() const { return allowPortrait; }
    bool AllowsPortraitUpsideDown() const { return allowPortraitUpsideDown; }
    bool AllowsLandscapeLeft() const { return allowLandscapeLeft; }
    bool AllowsLandscapeRight() const { return allowLandscapeRight; }
    // Every SetOrientation so far, in order.
    const std::vector<Orientation>& OrientationCalls() const { return orientationCalls; }

private:
    int frameRate = 30;
    int sleepTimeout = 120;
    int width = 450;
    int height = 800;
    float dpi = 160;
    SafeArea safeArea{0, 0, 450, 800};
    Orientation orientation = Orientation::AutoRotation;
    bool allowPortrait = true;
    bool allowPortraitUpsideDown = true;
    bool allowLandscapeLeft = true;
    bool allowLandscapeRight = true;
    std::vector<Orientation> orientationCalls;
    int quits = 0;
};

}  // namespace platform::testing
