#pragma once

#include <mpv/client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <thread>

#include "platform/Services.h"
#include "platform/testing/SteppedHost.h"
#include "platform/video/MpvLibrary.h"
#include "platform/video/MpvVideoPlayer.h"

namespace videotest {

// A stepped host with a real mpv player installed and polled at the start of every frame. mpv
// works in real time, so waits step frames with short real sleeps until a condition holds, with
// a deadline far beyond what the wait needs.
class MpvHost {
public:
    explicit MpvHost(bool draw = false, std::string library = {}) : video({draw, "null"}, std::move(library)) {}

    platform::testing::SteppedHost& Stepped() { return host; }
    platform::Host& GetHost() { return host.GetHost(); }
    platform::MpvVideoPlayer& Video() { return video; }

    // Runs frames until `done` holds; false when the deadline passed first.
    bool RunUntil(const std::function<bool()>& done, double seconds = 30,
                  const std::function<void()>& eachFrame = {}) {
        const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        return host.StepUntil(
            [&] {
                if (eachFrame) eachFrame();
                return done();
            },
            1.0 / 60, bound, Pause);
    }

    // Runs `frames` frames with the same short sleeps: time for a wrong call to show.
    void RunFrames(int frames) {
        for (int i = 0; i < frames; ++i) {
            host.Step();
            std::this_thread::sleep_for(Pause);
        }
    }

    // mpv's own view (the defaults while mpv has not started). Requests sent earlier without
    // waiting are done before this one answers.
    bool Flag(const char* name) {
        int value = 0;
        Get(name, MPV_FORMAT_FLAG, &value);
        return value != 0;
    }
    double Number(const char* name) {
        double value = -1;
        Get(name, MPV_FORMAT_DOUBLE, &value);
        return value;
    }
    std::int64_t Integer(const char* name) {
        std::int64_t value = -1;
        Get(name, MPV_FORMAT_INT64, &value);
        return value;
    }

private:
    void Get(const char* name, mpv_format format, void* value) {
        if (video.Handle()) video.Library()->get_property(video.Handle(), name, format, value);
    }

    static constexpr std::chrono::milliseconds Pause{5};

    // In this order: the host's components let go of the player before it goes.
    platform::MpvVideoPlayer video;
    platform::testing::SteppedHost host;
    platform::testing::PolledService installed{host, &platform::ServiceSet::video, video};
};

}  // namespace videotest
