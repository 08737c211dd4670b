#pragma once
// CMake target: cadro_voice_controller (the voice controller; links the comm controller and both
// voice paths).

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CommClient/Member.h"
#include "platform/Component.h"
#include "platform/DelayedCalls.h"
#include "platform/Event.h"

namespace LibCommClient::Voice {
class EngineVoiceIO;
class IVoiceIO;
}

namespace platform {
class SceneObject;
}

namespace cadro {

class CadroComm;
class TrailEntry;

// The app's voice chat and the only commander of the comm controller: connects, announces the
// rider, enters and leaves groups, runs the audio path the group needs (talking with echo
// cancellation, or listening to an audio channel through the engine's audio), pumps microphone
// frames to the server, keeps the "mic" member-info entry current and restores the engine's audio
// after the audio mode changed. One per run, on the root object; it adds the comm controller.
//
// Threads: everything is main-thread state except what OnVoice reads on the UDP receive thread:
// `voice`, `voiceStarted` and `speakerOn` (atomics written on the main thread, `speakerOn` under
// `speakerLock`) and `recvClips` (incremented there). The paths make their Play safe for that
// thread.
class CadroVoice final : public platform::Component {
public:
    using IVoiceIO = LibCommClient::Voice::IVoiceIO;
    using Member = LibCommClient::Member;

    static constexpr const char* MicKey = "mic";
    static constexpr const char* MicOnValue = "on";
    static constexpr const char* MicOffValue = "off";
    static constexpr const char* ChannelObjectName = "ChannelAudio";
    static constexpr double RestartDelaySec = 0.5;
    // A path that failed to start is tried again this much later.
    static constexpr double StartRetrySec = 1.0;
    static constexpr const char* MicPermission = "android.permission.RECORD_AUDIO";
    // Overrides the comm server's TCP port (two servers on one machine, tests).
    static constexpr const char* PortVariable = "CADRO_COMM_PORT";

    CadroVoice();
    ~CadroVoice() override;

    CadroComm* Comm() const { return comm; }
    // The path in use (the talk path until a channel was first listened to).
    IVoiceIO* Voice() const { return voice.load(std::memory_order_acquire); }
    IVoiceIO* CallIO() const { return callIO; }
    IVoiceIO* ListenIO() const { return listenIO; }
    bool VoiceStarted() const { return voiceStarted.load(std::memory_order_acquire); }
    // The talk path's microphone; false without a talk path.
    bool MicOn() const;
    // The name of the identity last passed on; empty before the first.
    const std::string& UserName() const { return appliedUserName; }
    std::int32_t SentClips() const { return sentClips; }
    std::int32_t RecvClips() const { return recvClips.load(std::memory_order_relaxed); }
    // The comm controller's wanted group is not the lobby.
    bool InGroup() const;
    bool SpeakerOn() const { return speakerOn.load(std::memory_order_acquire); }
    // Off also drops what is queued for playback. Raises Changed.
    void SetSpeakerOn(bool on);

    // Passes a changed identity to the comm controller and raises Changed; an unchanged one is
    // ignored.
    void SetIdentity(std::string id, std::string name, std::string domain);
    // Connects to the server host of the settings on port 2021 (or CADRO_COMM_PORT).
    void Connect();
    void Disconnect();
    void EnterTrail(const TrailEntry& trail);
    void LeaveTrail() { LeaveGroup(); }
    // Enters `group` (trimmed); blank or already wanted does nothing. The audio path follows in
    // the next frame.
    void JoinGroup(std::string_view group);
    // Back to the lobby; stops the audio path at once.
    void LeaveGroup();
    void ToggleMicrophone();
    void StartMicrophone();
    void StopMicrophone();
    bool HasMicPermission() const;
    // Asks for the permission when it is missing; the answer is not waited for.
    void RequestMicPermission();
    // "name #tpId", for log lines.
    static std::string Describe(const LibCommClient::Member& member);

    // UDP receive thread: one received voice datagram.
    void OnVoice(std::span<const std::uint8_t> frame);

    // Main thread. Anything the voice or group screens show may have changed.
    platform::Event<> Changed;
    // The engine's audio was re-initialised: sounds of the engine must be restarted.
    platform::Event<> EngineAudioRestarted;

protected:
    void Awake() override;
    void Update() override;
    void OnPause(bool paused) override;
    void OnDestroy() override;

private:
    void WireComm();
    void OnChannelPathGone();
    void StopVoice();
    void RestartEngineAudioSoon();
    void RestartEngineAudio();
    IVoiceIO* ChosenPath() const;

    CadroComm* comm = nullptr;
    IVoiceIO* callIO = nullptr;    // the talk path, a component on this object
    IVoiceIO* listenIO = nullptr;  // the channel path, on the child "ChannelAudio"; null once it went
    platform::SceneObject* channelObject = nullptr;  // null once it went
    LibCommClient::Voice::EngineVoiceIO* channelPath = nullptr;  // `listenIO` as itself
    platform::Event<>::Token channelGoneToken = 0;
    // Written on the main thread, read by OnVoice on the UDP receive thread.
    std::atomic<IVoiceIO*> voice{nullptr};
    std::atomic<bool> voiceStarted{false};
    std::atomic<bool> speakerOn{true};
    // Held by OnVoice from its speaker check through Play, and by SetSpeakerOn around the switch:
    // once the switch is made, no datagram that passed the check is still on its way to the path.
    std::mutex speakerLock;
    std::atomic<std::int32_t> recvClips{0};  // incremented by OnVoice
    // Main thread only.
    std::array<std::uint8_t, 1280> micPcm{};  // the one buffer microphone frames are read into
    std::int32_t sentClips = 0;
    std::string appliedIdentity;
    bool identityApplied = false;
    std::string appliedUserName;
    platform::CallId restartCall = 0;
    double nextStartAt = 0;   // app clock of the next start try after a failure
    std::optional<std::string> failedStart;  // the reason logged for the failing start, if any
};

}  // namespace cadro
