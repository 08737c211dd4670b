#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/Microphone.h"

namespace platform {

// Capture with SDL: each capture device's callback (on SDL's capture thread) writes into its
// clip and then publishes the new position. On the dummy driver the one capture device delivers
// silence at the real rate. Main thread only (the thread that made it).
class SdlMicrophone final : public Microphone {
public:
    SdlMicrophone();
    ~SdlMicrophone() override;
    SdlMicrophone(const SdlMicrophone&) = delete;
    SdlMicrophone& operator=(const SdlMicrophone&) = delete;

    std::vector<std::string> Devices() override;
    std::shared_ptr<AudioClip> Start(const std::string& device, bool loop, int lengthSeconds,
                                     int frequency) override;
    void End(const std::string& device) override;
    bool IsRecording(const std::string& device) const override;
    std::int64_t Position(const std::string& device) const override;

    static constexpr int MaxLengthSeconds = 3600;

private:
    // One running capture. The capture thread owns `writePos` and the clip's samples; the main
    // thread reads `position` and `full`, which the capture thread publishes after each write.
    struct Capture {
        std::string name;
        std::uint32_t device = 0;
        std::shared_ptr<AudioClip> clip;
        bool loop = false;
        std::int64_t writePos = 0;
        std::atomic<std::int64_t> position{0};
        std::atomic<bool> full{false};
    };
    static void Write(Capture& capture, const float* samples, std::size_t count);
    friend void CaptureCallback(void* user, unsigned char* stream, int length);
    const Capture* Find(const std::string& device) const;
    void CheckThread() const;

    bool systemAcquired = false;
    std::vector<std::unique_ptr<Capture>> captures;
    const std::thread::id owner = std::this_thread::get_id();
};

}  // namespace platform
