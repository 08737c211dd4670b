#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/voice/FSVoiceIO.h"

namespace cadro::testing {

// The voice plug-in as a script: start answers `startResult`, captured frames come from `frames`,
// and every call is recorded. Main thread only, like the real one.
class FakeVoicePlugin final : public platform::android::FSVoiceIO {
public:
    bool start(void* /*activity*/, std::int32_t rate, std::int32_t frame, std::int32_t prebuffer,
               std::int32_t maxLatency) override {
        ++starts;
        startArgs = {rate, frame, prebuffer, maxLatency};
        running = startResult;
        mic = false;
        return startResult;
    }
    void stop() override {
        ++stops;
        running = false;
        mic = false;
    }
    // Like the real one, it captures only while running, and a start begins with the microphone off.
    void setMicOn(bool on) override {
        micCalls.push_back(on);
        if (running) mic = on;
    }
    std::optional<std::vector<std::int8_t>> readFrame() override {
        if (frames.empty()) return std::nullopt;
        std::vector<std::int8_t> frame = std::move(frames.front());
        frames.pop_front();
        if (frame.empty()) return std::nullopt;
        return frame;
    }
    void play(std::span<const std::int8_t> pcm) override { plays.emplace_back(pcm.begin(), pcm.end()); }
    void clearPlayback() override { ++clears; }
    std::vector<std::int32_t> getStats() override { return stats; }
    std::optional<std::string> lastError() override { return error; }
    std::optional<std::string> debugInfo() override {
        ++debugReads;
        return debug;
    }

    bool startResult = true;
    bool running = false;
    bool mic = false;  // capturing
    int starts = 0;
    int stops = 0;
    int clears = 0;
    int debugReads = 0;
    std::vector<std::int32_t> startArgs;
    std::vector<bool> micCalls;
    std::deque<std::vector<std::int8_t>> frames;  // an empty one: none ready (null) that call
    std::vector<std::vector<std::int8_t>> plays;
    std::vector<std::int32_t> stats{0, 0, 0};
    std::optional<std::string> error;
    std::optional<std::string> debug;
};

}  // namespace cadro::testing
