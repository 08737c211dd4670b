#pragma once

#include "platform/Screen.h"

namespace platform::testing {

class FakeScreen final : public Screen {
public:
    void SetTargetFrameRate(int fps) override { frameRate = fps; }
    int TargetFrameRate() const override { return frameRate; }
    void SetSleepTimeout(int timeout) override { sleepTimeout = timeout; }
    int SleepTimeout() const override { return sleepTimeout; }

private:
    int frameRate = 30;
    int sleepTimeout = 120;
};

}  // namespace platform::testing
