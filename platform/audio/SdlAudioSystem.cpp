#include "platform/audio/SdlAudioSystem.h"

#include <SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/Log.h"
#include "platform/Services.h"

namespace platform {

namespace {
constexpr const char* Dummy = "dummy";
int users = 0;  // main thread only
std::atomic<bool> fallbackLogged{false};

void LogFallback(std::string_view reason) {
    if (fallbackLogged.exchange(true)) return;
    Services::GetLog().Info("Audio: no sound device (" + std::string(reason) + "), using the dummy driver");
}

bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The path under `root` of an absolute path.
std::filesystem::path Under(const std::filesystem::path& root, const std::filesystem::path& path) {
    return root / path.relative_path();
}

bool HasAlsaCard(const std::filesystem::path& root) {
    // One line per card starting with its number; " --- no soundcards ---" when there is none.
    std::ifstream cards(Under(root, "/proc/asound/cards"));
    std::string line;
    while (std::getline(cards, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && line[first] >= '0' && line[first] <= '9') return true;
    }
    return false;
}

// ALSA prints its errors on stderr unless given a handler. SDL loads the library itself when it
// tries ALSA; the same library loaded here first takes the handler, and stays loaded so that the
// handler outlives SDL's unloading it.
void DropAlsaError(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
    static const bool silenced = [] {
        void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        auto* set = reinterpret_cast<SetHandler>(dlsym(library, "snd_lib_error_set_handler"));
        if (set) set(DropAlsaError);
        return set != nullptr;
    }();
    (void)silenced;
}

// SDL's own log lines (the disk driver's warning that it is the disk driver, say) would go to
// the terminal; what the app needs of them it reads from SDL_GetError and logs itself, the rest is
// debug detail. SDL may log on its own threads; the log takes any thread.
void SDLCALL SdlLogToDebug(void*, int, SDL_LogPriority, const char* message) {
    platform::Services::GetLog().Debug(std::string("SDL: ") + message);
}

bool IsQuietDriver(std::string_view name) { return name == Dummy || name == "disk"; }

// SDL opens the session bus as it starts. Where there is none to find, libdbus launches one
// through the X display: 60 ms, and a bus daemon left running after the app. For that moment SDL
// is shown an address that fails at once; it does not ask again.
class NoBusLaunch {
public:
    NoBusLaunch() {
        if (HasSessionBus()) return;
        setenv(Variable, "unix:path=/nonexistent/cadro-no-session-bus", 1);
        active = true;
    }
    ~NoBusLaunch() {
        if (active) unsetenv(Variable);
    }
    NoBusLaunch(const NoBusLaunch&) = delete;
    NoBusLaunch& operator=(const NoBusLaunch&) = delete;

private:
    static constexpr const char* Variable = "DBUS_SESSION_BUS_ADDRESS";
    // Its address in the environment, or its socket in the user's runtime folder.
    static bool HasSessionBus() {
        if (const char* address = std::getenv(Variable); address && *address) return true;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        return runtime && *runtime &&
               std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
    }
    bool active = false;
};
}  // namespace

bool SdlAudioSystem::OutputMayExist(const std::filesystem::path& root,
                                    const std::function<const char*(const char*)>& env) {
    const auto set = [&](const char* name) {
        const char* value = env(name);
        return value && *value;
    };
    if (set("PULSE_SERVER") || set("PIPEWIRE_REMOTE") || set("AUDIODEVICE")) return true;
    if (const char* runtime = env("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::filesystem::path folder = Under(root, runtime);
        if (Exists(folder / "pulse" / "native") || Exists(folder / "pipewire-0")) return true;
    }
    if (Exists(Under(root, "/run/pulse/native")) || Exists(Under(root, "/tmp/sndio"))) return true;
    if (HasAlsaCard(root)) return true;
    if (set("ALSA_CONFIG_PATH") || Exists(Under(root, "/etc/asound.conf"))) return true;
    if (const char* home = env("HOME"); home && *home && Exists(Under(root, home) / ".asoundrc")) return true;
    return false;
}

bool SdlAudioSystem::Acquire() {
    if (users > 0) {
        ++users;
        return true;
    }
    // SDL's own handlers would take Ctrl+C from the app.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_LogSetOutputFunction(SdlLogToDebug, nullptr);
    const char* chosen = SDL_GetHint(SDL_HINT_AUDIODRIVER);  // SDL_AUDIODRIVER, or a hint
    if (!chosen && !OutputMayExist("/", [](const char* name) { return std::getenv(name); })) {
        SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, Dummy, SDL_HINT_OVERRIDE);
        LogFallback("no sound card or sound server found");
    } else if (!chosen || !IsQuietDriver(chosen)) {
        SilenceAlsa();
    }
    const NoBusLaunch noBusLaunch;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        const std::string reason = SDL_GetError();
        SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, Dummy, SDL_HINT_OVERRIDE);
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            Services::GetLog().Error(std::string("Audio: cannot start SDL audio: ") + SDL_GetError());
            return false;
        }
        LogFallback(reason);
    }
    ++users;
    return true;
}

void SdlAudioSystem::Release() {
    if (users == 0 || --users > 0) return;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // Drops a forced dummy driver, so the next Acquire tries the real ones again.
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
}

bool SdlAudioSystem::FallBackToDummy(std::string_view reason) {
    // False when the dummy already runs, since switching again would change nothing and the caller
    // would retry in vain.
    if (users == 0 || IsDummy()) return false;
    // Replaces the running driver without touching `users`, so the later Release calls still
    // balance.
    if (SDL_AudioInit(Dummy) != 0) {
        Services::GetLog().Error(std::string("Audio: cannot start the dummy driver: ") + SDL_GetError());
        return false;
    }
    LogFallback(reason);
    return true;
}

bool SdlAudioSystem::IsDummy() { return DriverName() == Dummy; }

std::string SdlAudioSystem::DriverName() {
    const char* name = SDL_GetCurrentAudioDriver();
    return name ? name : "";
}

}  // namespace platform
