#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioClip.h"

namespace platform {

// Capture into a mono PCM clip, written on the capture thread while the main thread reads it
// behind Position(). Main thread only.
class Microphone {
public:
    virtual ~Microphone() = default;

    // Names of the capture devices; empty when there are none.
    virtual std::vector<std::string> Devices() = 0;
    // Captures from `device` (a name from Devices(); empty for the default) into a new clip of
    // `lengthSeconds` * `frequency` samples. With `loop` the capture wraps around at the clip's
    // end; without, it ends when the clip is full. A capture already running on the device is
    // ended first. Null (and logged) when the capture cannot start.
    virtual std::shared_ptr<AudioClip> Start(const std::string& device, bool loop, int lengthSeconds,
                                             int frequency) = 0;
    virtual void End(const std::string& device) = 0;
    // False once ended, or once a capture without loop has filled its clip.
    virtual bool IsRecording(const std::string& device) const = 0;
    // The clip sample that the next captured sample goes to: the clip's length once a capture
    // without loop has filled it, 0 when no capture was started on the device.
    virtual std::int64_t Position(const std::string& device) const = 0;
};

}  // namespace platform
