#pragma once

#include <string>
#include <string_view>

namespace platform {

// SDL's audio subsystem, shared by the output and the capture. Main thread only.
class SdlAudioSystem {
public:
    // Initialises the subsystem on the first call (reference-counted); with no usable driver,
    // takes the dummy driver. False only when not even that works.
    static bool Acquire();
    static void Release();
    // Switches to the dummy driver (closing every open device of the subsystem) because
    // `reason`; logged once per process. False when already on it or when that fails.
    static bool FallBackToDummy(std::string_view reason);
    static bool IsDummy();
    static std::string DriverName();
};

}  // namespace platform
