/*
 * Plays the mixer's output through one SDL device and loads clips on a worker. Construction clamps
 * the requested configuration, acquires SDL's audio subsystem and tries to open the device; from
 * then on SDL's audio thread pulls each buffer from the mixer. Restarting, reconfiguring and
 * recovering a lost device all come down to Close followed by Open, with a non-zero `device`
 * marking the output as open. The mixer outlives each device, so sources and the output tap carry
 * over from one to the next.
 */
#include "platform/audio/SdlAudioEngine.h"

#include <SDL.h>

#include <algorithm>
#include <cassert>

#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/audio/SdlAudioSystem.h"

namespace platform {

namespace {

// `length` is in bytes: 8192 bytes are 2048 floats, or 1024 stereo frames.
void SDLCALL RenderCallback(void* user, Uint8* stream, int length) {
    static_cast<Mixer*>(user)->Render(
        std::span<float>(reinterpret_cast<float*>(stream), static_cast<std::size_t>(length) / sizeof(float)));
}

// Keeps the later narrowing casts in Open lossless: a request for 100000 buffer frames becomes
// 16384, which fits SDL's 16-bit field.
AudioConfig Sane(AudioConfig config) {
    config.sampleRate = std::clamp(config.sampleRate, 8000, 192000);
    config.channels = std::clamp(config.channels, 1, AudioClip::MaxChannels);
    config.bufferFrames = std::clamp(config.bufferFrames, 64, 16384);
    return config;
}

}  // namespace

SdlAudioEngine::SdlAudioEngine(AudioConfig wanted) : config(Sane(wanted)) {
    systemAcquired = SdlAudioSystem::Acquire();
    Open();
}

// The device goes first because its callback holds a bare pointer to the mixer. Release is called
// only to balance a successful Acquire.
SdlAudioEngine::~SdlAudioEngine() {
    Close();
    mixer->Shutdown();
    if (systemAcquired) SdlAudioSystem::Release();
}

void SdlAudioEngine::CheckThread() const {
    assert(std::this_thread::get_id() == owner && "SdlAudioEngine is for the main thread only");
}

std::unique_ptr<AudioSource> SdlAudioEngine::CreateSource() {
    CheckThread();
    return mixer->CreateSource();
}

std::shared_ptr<AudioClip> SdlAudioEngine::LoadClip(const std::filesystem::path& path) {
    // A load still queued when the engine goes is dropped unrun; its clip must not stay Loading.
    struct Pending {
        std::shared_ptr<AudioClip> clip;
        ~Pending() { clip->Fail("loading cancelled"); }  // ignored once the clip is complete
    };
    // Shared by this call and the queued job; whichever lets go last runs the destructor, so a job
    // destroyed unrun still fails its clip.
    auto pending = std::shared_ptr<Pending>(new Pending{AudioClip::CreatePending(path.filename().string())});
    loader.Post([pending, path] { pending->clip->CompleteMp3File(path); });
    return pending->clip;
}

int SdlAudioEngine::OutputSampleRate() const { return mixer->Rate(); }

int SdlAudioEngine::OutputChannels() const { return mixer->Channels(); }

bool SdlAudioEngine::Open() {
    if (device != 0) return true;
    if (!systemAcquired) return false;
    SDL_AudioSpec wanted{};
    wanted.freq = config.sampleRate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(config.channels);
    wanted.samples = static_cast<Uint16>(std::min(config.bufferFrames, 65535));
    wanted.callback = RenderCallback;
    wanted.userdata = mixer.get();
    // The mixer resamples each clip anyway, so the device's own rate and layout are taken as
    // they are instead of adding SDL's conversion.
    const int changes = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    SDL_AudioSpec obtained{};
    SDL_AudioDeviceID opened = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, changes);
    // FallBackToDummy refuses when the dummy driver is already in use, so there is at most one
    // retry.
    if (opened == 0 && SdlAudioSystem::FallBackToDummy(SDL_GetError())) {
        opened = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, changes);
    }
    if (opened == 0) {
        Services::GetLog().Error(std::string("Audio: cannot open the output: ") + SDL_GetError());
        return false;
    }
    if (obtained.channels > AudioClip::MaxChannels) {
        SDL_CloseAudioDevice(opened);
        Services::GetLog().Error("Audio: the output has too many channels");
        return false;
    }
    // The callback is not running yet (the device starts paused), so the mixer may reallocate.
    mixer->SetFormat(obtained.freq, obtained.channels, obtained.samples);
    device = opened;
    SDL_PauseAudioDevice(device, 0);
    return true;
}

void SdlAudioEngine::Close() {
    if (device == 0) return;
    // Returns once the audio thread has left the callback for good.
    SDL_CloseAudioDevice(device);
    device = 0;
}

// The event is raised after Open, so handlers see the new format, and also when opening failed.
bool SdlAudioEngine::Reinitialise() {
    CheckThread();
    mixer->StopAll();
    Close();
    const bool opened = Open();
    Reinitialised.Raise();
    return opened;
}

bool SdlAudioEngine::Reconfigure(const AudioConfig& newConfig) {
    config = Sane(newConfig);
    return Reinitialise();
}

// Unlike Reinitialise, does not stop the sources.
void SdlAudioEngine::StopOutput() {
    CheckThread();
    Close();
}

bool SdlAudioEngine::StartOutput() {
    CheckThread();
    return Open();
}

bool SdlAudioEngine::SetOutputTap(OutputTap tap) {
    CheckThread();
    mixer->SetOutputTap(std::move(tap));
    return true;
}

void SdlAudioEngine::Poll() {
    CheckThread();
    // An output closed by StopOutput or a failed reopening has `device` 0 and is left alone here.
    if (device != 0 && SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED) {
        Services::GetLog().Info("Audio: the output device was lost, re-initialising");
        Reinitialise();
    }
}

}  // namespace platform
