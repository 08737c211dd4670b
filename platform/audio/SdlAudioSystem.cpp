/*
 * Counts the users of SDL's audio subsystem, starting it for the first and quitting it after the
 * last. When no real driver starts, or a device later fails to open, it switches to the dummy
 * driver and logs that once per process.
 */
#include "platform/audio/SdlAudioSystem.h"

#include <SDL.h>

#include <atomic>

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
}  // namespace

bool SdlAudioSystem::Acquire() {
    if (users > 0) {
        ++users;
        return true;
    }
    // SDL's own handlers would take Ctrl+C from the app.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        // Copied before the next SDL calls can replace the error text.
        const std::string reason = SDL_GetError();
        // Override priority, so that the choice also wins over a driver named in the environment.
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
