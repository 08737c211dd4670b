#pragma once

namespace platform {

// The display's safe area: the part no notch or system bar covers, in the screen's units with the
// origin at the top left.
struct SafeArea {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    friend bool operator==(const SafeArea&, const SafeArea&) = default;
};

// Which way the picture stands. AutoRotation follows the device among the allowed orientations.
enum class Orientation { Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight, AutoRotation };

// The display: size, density, safe area, orientation, frame rate, sleep, and the end of the run.
// Main thread only.
class Screen {
public:
    static constexpr int NeverSleep = -1;

    // Width and height in the screen's units (device-independent pixels on the desktop).
    virtual int Width() const { return 0; }
    virtual int Height() const { return 0; }
    // Dots per inch of those units; 160 means one unit per density-independent pixel.
    virtual float Dpi() const { return 160; }
    virtual SafeArea GetSafeArea() const {
        return {0, 0, static_cast<float>(Width()), static_cast<float>(Height())};
    }
    // Which orientations AutoRotation may turn to.
    virtual void SetAutoRotation(bool /*portrait*/, bool /*portraitUpsideDown*/, bool /*landscapeLeft*/,
                                 bool /*landscapeRight*/) {}
    virtual void SetOrientation(Orientation /*orientation*/) {}

    virtual ~Screen() = default;
    virtual void SetTargetFrameRate(int framesPerSecond) = 0;
    virtual int TargetFrameRate() const = 0;
    // Seconds without input before the display may sleep, or NeverSleep.
    virtual void SetSleepTimeout(int timeout) = 0;
    virtual int SleepTimeout() const = 0;
    // Ends the app's run as the system's own close does: the screen goes, the main loop returns
    // normally and the app is torn down in order. The app asks for it only once.
    virtual void Quit() = 0;
};

}  // namespace platform
