/*
 * Computes an eased value from the time given to each read, so the number of reads between start
 * and end does not alter its course.
 */
#include "platform/ui/Glide.h"

#include <algorithm>

namespace platform::ui {

void Glide::Start(float startValue, float target, double now) {
    from = startValue;
    to = target;
    value = startValue;
    start = now;
    running = true;
}

float Glide::At(double now) {
    if (!running) return value;
    // A duration of zero or less arrives at the first read.
    const double t = seconds > 0 ? std::clamp((now - start) / seconds, 0.0, 1.0) : 1.0;
    if (t >= 1) {
        running = false;
        value = to;
        return value;
    }
    const double rest = 1 - t;
    // Halfway in time, rest is 0.5 and eased 0.875: a glide from 0 to 100 reads 87.5.
    const double eased = 1 - rest * rest * rest;  // out-cubic
    value = static_cast<float>(from + (to - from) * eased);
    return value;
}

}  // namespace platform::ui
