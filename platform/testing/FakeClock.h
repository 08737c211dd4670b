#pragma once

#include "platform/Clock.h"

namespace platform::testing {

// A clock that moves only when the test says so.
class FakeClock final : public Clock {
public:
    double Now() const override { return now; }
    void Advance(double seconds) { now += seconds; }
    void Set(double seconds) { now = seconds; }

private:
    double now = 0;
};

}  // namespace platform::testing
