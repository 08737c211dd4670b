#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// SDL's audio subsystem, shared by the output and the capture. Main thread only.
class SdlAudioSystem {
public:
    // Initialises the subsystem on the first call (reference-counted); with no usable driver,
    // takes the dummy driver. False only when not even that works. Unless SDL_AUDIODRIVER names
    // a driver, a machine where OutputMayExist finds nothing goes to the dummy driver at once.
    // ALSA's own error lines never reach the terminal.
    static bool Acquire();
    static void Release();
    // Switches to the dummy driver (closing every open device of the subsystem) because
    // `reason`; logged once per process. False when already on it or when that fails.
    static bool FallBackToDummy(std::string_view reason);
    static bool IsDummy();
    static std::string DriverName();

    // Whether any of SDL's drivers could find a sound output here: a sound server (its address
    // in the environment or its socket in the runtime folder), an ALSA card, or an ALSA setting
    // of the machine or the user that may lead elsewhere. A few file checks, where SDL's own
    // search starts ALSA, fails to open it and waits for ALSA's device-watch thread to stop.
    // `root` is where the system's folders are ("/"; a fixture in tests); `env` reads the
    // environment (null when unset).
    static bool OutputMayExist(const std::filesystem::path& root,
                               const std::function<const char*(const char*)>& env);
};

}  // namespace platform
