/*
 * Records from SDL capture devices into AudioClips that the caller shares. Start opens a device
 * and keeps a Capture for it; SDL then calls CaptureCallback on its own thread, which passes the
 * samples to Write. Position and IsRecording read only the atomics that Write stores, so no lock
 * is needed. SDL holds a raw pointer to the Capture, so a device must be closed before its Capture
 * is freed, as End and the destructor do.
 */
#include "platform/audio/SdlMicrophone.h"

#include <SDL.h>

#include <algorithm>
#include <cassert>

#include "platform/Log.h"
#include "platform/Services.h"
#include "platform/audio/SdlAudioSystem.h"

namespace platform {

// SDL gives the length in bytes: 512 mono floats arrive as 2048.
void SDLCALL CaptureCallback(void* user, unsigned char* stream, int length) {
    SdlMicrophone::Write(*static_cast<SdlMicrophone::Capture*>(user), reinterpret_cast<const float*>(stream),
                         static_cast<std::size_t>(length) / sizeof(float));
}

SdlMicrophone::SdlMicrophone() { systemAcquired = SdlAudioSystem::Acquire(); }

SdlMicrophone::~SdlMicrophone() {
    // Closing comes first because a callback could still write into a Capture that `captures`
    // frees. The subsystem is released last, and only if it was acquired.
    for (auto& capture : captures) SDL_CloseAudioDevice(capture->device);
    captures.clear();
    if (systemAcquired) SdlAudioSystem::Release();
}

void SdlMicrophone::CheckThread() const {
    assert(std::this_thread::get_id() == owner && "SdlMicrophone is for the main thread only");
}

// With a clip of 16000 samples, writePos 15900 and 512 new samples, a loop writes 100 at the end
// and 412 at the start, leaving position 412. Without a loop the last 412 are dropped and position
// stays at 16000.
void SdlMicrophone::Write(Capture& capture, const float* samples, std::size_t count) {
    if (capture.full.load(std::memory_order_relaxed)) return;
    const std::int64_t length = capture.clip->Samples();
    std::atomic<float>* into = capture.clip->Pcm();
    for (std::size_t i = 0; i < count; ++i) {
        into[capture.writePos].store(samples[i], std::memory_order_relaxed);
        if (++capture.writePos == length) {
            if (!capture.loop) {
                capture.full.store(true, std::memory_order_relaxed);
                break;
            }
            capture.writePos = 0;
        }
    }
    // Release: a reader that sees the position also sees the samples before it.
    capture.position.store(capture.writePos, std::memory_order_release);
}

std::vector<std::string> SdlMicrophone::Devices() {
    CheckThread();
    std::vector<std::string> names;
    if (!systemAcquired) return names;
    const int count = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, 1)) names.emplace_back(name);
    }
    return names;
}

std::shared_ptr<AudioClip> SdlMicrophone::Start(const std::string& device, bool loop, int lengthSeconds,
                                                int frequency) {
    CheckThread();
    // Ends a capture of the same name even if a check below then fails. This keeps names unique in
    // `captures`, which Find and End rely on.
    End(device);
    if (!systemAcquired) return nullptr;
    if (lengthSeconds < 1 || lengthSeconds > MaxLengthSeconds) {
        Services::GetLog().Error("Microphone: invalid capture length " + std::to_string(lengthSeconds) + " s");
        return nullptr;
    }
    // Widened before multiplying: 3600 s at 1000000 Hz would overflow a 32-bit int.
    auto clip = AudioClip::Create("Microphone", std::int64_t{lengthSeconds} * frequency, 1, frequency);
    if (!clip) {
        Services::GetLog().Error("Microphone: invalid capture rate " + std::to_string(frequency) + " Hz");
        return nullptr;
    }
    auto capture = std::make_unique<Capture>();
    capture->name = device;
    capture->clip = clip;
    capture->loop = loop;
    SDL_AudioSpec wanted{};
    wanted.freq = frequency;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 1;
    wanted.samples = 512;  // 32 ms at 16 kHz
    wanted.callback = CaptureCallback;
    // The Capture lives behind a unique_ptr, so this address stays valid when `captures` grows.
    wanted.userdata = capture.get();
    // No changes allowed: SDL converts to the clip's rate, so the clip's rate is the real one.
    SDL_AudioSpec obtained{};
    const SDL_AudioDeviceID opened =
        SDL_OpenAudioDevice(device.empty() ? nullptr : device.c_str(), 1, &wanted, &obtained, 0);
    if (opened == 0) {
        Services::GetLog().Error("Microphone: cannot open \"" + device + "\": " + SDL_GetError());
        return nullptr;
    }
    capture->device = opened;
    captures.push_back(std::move(capture));
    // SDL opens devices paused, so the first callback comes only after the Capture is complete and
    // listed.
    SDL_PauseAudioDevice(opened, 0);
    return clip;
}

void SdlMicrophone::End(const std::string& device) {
    CheckThread();
    const auto found = std::find_if(captures.begin(), captures.end(),
                                    [&](const auto& capture) { return capture->name == device; });
    if (found == captures.end()) return;
    // Returns once the capture thread has left the callback for good.
    SDL_CloseAudioDevice((*found)->device);
    captures.erase(found);
}

const SdlMicrophone::Capture* SdlMicrophone::Find(const std::string& device) const {
    for (const auto& capture : captures) {
        if (capture->name == device) return capture.get();
    }
    return nullptr;
}

bool SdlMicrophone::IsRecording(const std::string& device) const {
    CheckThread();
    const Capture* capture = Find(device);
    // A full capture no longer counts as recording, though its device stays open until End.
    return capture && !capture->full.load(std::memory_order_acquire);
}

std::int64_t SdlMicrophone::Position(const std::string& device) const {
    CheckThread();
    const Capture* capture = Find(device);
    return capture ? capture->position.load(std::memory_order_acquire) : 0;
}

}  // namespace platform
