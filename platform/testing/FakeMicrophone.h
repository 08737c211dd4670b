/*
 * Stands in for audio capture: Start makes a one-channel clip and keeps it under the device name,
 * Capture copies the test's samples into it, and the queries answer from that same map. A capture
 * lasts from a successful Start until End or the next Start for that name. One that filled up
 * without looping stays in the map, so its clip and position can still be read, but it no longer
 * counts as recording.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/Microphone.h"

namespace platform::testing {

// Capture that the test feeds (Capture); by default one device that starts.
class FakeMicrophone final : public Microphone {
public:
    std::vector<std::string> Devices() override { return devices; }

    std::shared_ptr<AudioClip> Start(const std::string& device, bool loop, int lengthSeconds, int frequency) override {
        ++starts;
        // Runs before the checks below, so even a Start that fails drops the device's earlier
        // capture and adds to `ends`.
        End(device);
        if (failStart) return nullptr;
        // An empty name skips the list check and is its own key in `captures`, apart from the
        // named devices.
        if (!device.empty() && std::find(devices.begin(), devices.end(), device) == devices.end()) return nullptr;
        const int rate = actualRate > 0 ? actualRate : frequency;
        // Widened before multiplying, so a long recording at a high rate can't overflow int.
        auto clip = AudioClip::Create("Microphone", std::int64_t{lengthSeconds} * rate, 1, rate);
        if (!clip) return nullptr;
        captures[device] = Running{clip, loop, 0, false};
        return clip;
    }
    void End(const std::string& device) override {
        if (captures.erase(device) > 0) ++ends;
    }
    bool IsRecording(const std::string& device) const override {
        const auto found = captures.find(device);
        return found != captures.end() && !found->second.full;
    }
    std::int64_t Position(const std::string& device) const override {
        const auto found = captures.find(device);
        if (found == captures.end()) return 0;
        return found->second.full ? found->second.clip->Samples() : found->second.position;
    }

    // Writes `samples` at the capture position of `device`, wrapping or filling up as the real
    // capture does. False when nothing is recording there.
    bool Capture(std::span<const float> samples, const std::string& device) {
        const auto found = captures.find(device);
        if (found == captures.end() || found->second.full) return false;
        Running& running = found->second;
        const std::int64_t length = running.clip->Samples();
        for (float sample : samples) {
            running.clip->SetData(std::span<const float>(&sample, 1), running.position);
            // With 4 samples of length and the position at 3, two more samples land at 3 and 0
            // when looping, leaving the position at 1. Without looping the first fills the clip
            // and the second is dropped, yet the result is still true.
            if (++running.position == length) {
                if (!running.loop) {
                    running.full = true;
                    break;
                }
                running.position = 0;
            }
        }
        return true;
    }
    std::shared_ptr<AudioClip> ClipOf(const std::string& device) const {
        const auto found = captures.find(device);
        return found == captures.end() ? nullptr : found->second.clip;
    }

    std::vector<std::string> devices{"Fake microphone"};
    bool failStart = false;
    int actualRate = 0;  // the rate the clip gets; 0 for the asked one
    int starts = 0;
    int ends = 0;

private:
    struct Running {
        std::shared_ptr<AudioClip> clip;
        bool loop = false;
        std::int64_t position = 0;
        bool full = false;
    };
    std::map<std::string, Running> captures;
};

}  // namespace platform::testing
