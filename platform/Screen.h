#pragma once

namespace platform {

// The display: frame rate and sleep. Main thread only.
class Screen {
public:
    static constexpr int NeverSleep = -1;

    virtual ~Screen() = default;
    virtual void SetTargetFrameRate(int framesPerSecond) = 0;
    virtual int TargetFrameRate() const = 0;
    // Seconds without input before the display may sleep, or NeverSleep.
    virtual void SetSleepTimeout(int timeout) = 0;
    virtual int SleepTimeout() const = 0;
};

}  // namespace platform
