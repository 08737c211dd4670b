#pragma once

#include <cstdint>
#include <vector>

#include "platform/Services.h"
#include "platform/testing/FakeAudioEngine.h"
#include "platform/testing/FakeMicrophone.h"
#include "platform/testing/SteppedHost.h"
#include "platform/voice/FSVoiceIO.h"
#include "voice/FakeVoicePlugin.h"

namespace cadro::testing {

// A stepped host with a fake engine audio, microphone and voice plug-in installed.
class VoiceHost {
public:
    VoiceHost() { platform::android::FSVoiceIO::Install(&plugin); }
    ~VoiceHost() { platform::android::FSVoiceIO::Install(nullptr); }
    VoiceHost(const VoiceHost&) = delete;
    VoiceHost& operator=(const VoiceHost&) = delete;

    // The fakes outlive the host: its components still use them while it is destroyed.
    FakeVoicePlugin plugin;
    platform::testing::FakeAudioEngine engine;
    platform::testing::FakeMicrophone microphone;
    platform::testing::SteppedHost stepped;

private:
    platform::ServiceSet With() {
        platform::ServiceSet set = platform::Services::Current();
        set.audio = &engine;
        set.microphone = &microphone;
        return set;
    }
    platform::ScopedServices services{With()};
};

// `count` bytes, each `value`.
inline std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t value) {
    return std::vector<std::uint8_t>(count, value);
}

}  // namespace cadro::testing
