/*
 * Runs the rider's group voice on top of the comm controller, with two audio paths: one for calls,
 * with a microphone, and one for listening to channels. Joining or leaving a group changes only
 * the group and stops what must not continue; Update then picks the path for the current group,
 * starts it, retries failures and sends microphone frames. Received frames go the other way,
 * through OnVoice to the path in `voice`. That pointer and the `voiceStarted` and `speakerOn`
 * flags are atomics shared with the frame handler, so the order in which they are stored matters.
 */
#include "voice/CadroVoice.h"

#include <charconv>
#include <cstdlib>

#include "CommClient.Voice/EngineVoiceIO.h"
#include "CommClient.Voice/VoiceIO.h"
#include "app/AppLog.h"
#include "app/CadroPrefs.h"
#include "comm/CadroComm.h"
#include "platform/Host.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/android/System.h"
#include "platform/audio/AudioEngine.h"
#include "trails/TrailEntry.h"
#include "voice/AudioChannels.h"

namespace cadro {

namespace {

// The comm server's TCP port: CADRO_COMM_PORT when it holds a valid port, else 2021.
std::int32_t CommPort() {
    const char* text = std::getenv(CadroVoice::PortVariable);
    if (!text) return CadroComm::DefaultPort;
    const std::string_view view(text);
    std::int32_t port = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), port);
    // The whole text must be a number in range: "2021x" stops before the end and "70000" parses
    // but is too large, so both fall back to the default.
    if (error != std::errc() || end != view.data() + view.size() || port < 1 || port > 65535) {
        AppLog::Add(std::string("Ignoring ") + CadroVoice::PortVariable + "=" + std::string(view) + ", not a port");
        return CadroComm::DefaultPort;
    }
    return port;
}

}  // namespace

CadroVoice::CadroVoice() = default;

CadroVoice::~CadroVoice() = default;

void CadroVoice::Awake() {
    comm = GetComponent<CadroComm>();
    if (!comm) comm = &Object().AddComponent<CadroComm>();
    callIO = LibCommClient::Voice::VoiceIO::Create(Object());
    channelObject = &GetHost().CreateObject(ChannelObjectName);
    channelObject->SetSurvivesSceneChange(true);
    channelPath = &channelObject->AddComponent<LibCommClient::Voice::EngineVoiceIO>();
    listenIO = channelPath;
    // The last object made goes first when the host ends: the receive thread must be stopped before
    // the channel path goes, and that takes the connection.
    channelGoneToken = channelPath->Destroying.Subscribe([this] { OnChannelPathGone(); });
    // Set before WireComm installs the frame handler, so OnVoice finds a path from the first frame
    // on.
    voice.store(callIO, std::memory_order_release);
    WireComm();
    comm->UpdateInfo({{MicKey, MicOffValue}});
    RequestMicPermission();
    AppLog::Add("Ready. Audio: " + callIO->Name() + "; channels: " + listenIO->Name());
}

void CadroVoice::WireComm() {
    comm->SetVoiceReceived([this](const LibCommClient::Bytes& frame) { OnVoice(frame); });
    comm->Log.Subscribe([](const std::string& line) { AppLog::Add(line); });
    comm->MemberJoined.Subscribe([](const Member& member) { AppLog::Add("+ " + Describe(member) + " joined"); });
    comm->MemberLeft.Subscribe([](const Member& member, const std::string& reason) {
        AppLog::Add("- " + Describe(member) + " " + reason);
    });
    comm->MemberUpdated.Subscribe([](const Member& member) {
        AppLog::Add("~ " + Describe(member) + " info " + member.Info.dump());
    });
    comm->MessageReceived.Subscribe([](const std::string& text) { AppLog::Add("TCP: " + text); });
    comm->Connected.Subscribe([this] { AppLog::Add("Group " + comm->Group() + " requested"); });
    comm->MembersChanged.Subscribe([this] { Changed.Raise(); });
    comm->Connected.Subscribe([this] { Changed.Raise(); });
    comm->Disconnected.Subscribe([this] { Changed.Raise(); });
}

// Disconnect comes first because it may still call StopAudio on the channel path. After that
// `voice` must not keep pointing at it, so it returns to the call path.
void CadroVoice::OnChannelPathGone() {
    Disconnect();
    listenIO = nullptr;
    channelPath = nullptr;
    channelObject = nullptr;
    if (Voice() != callIO) voice.store(callIO, std::memory_order_release);
}

bool CadroVoice::MicOn() const { return callIO && callIO->MicOn(); }

// Looks at the group's name and not at the connection, so it can be true while offline; Update
// tests the connection separately.
bool CadroVoice::InGroup() const { return comm && comm->Group() != LibCommClient::Lobby; }

std::string CadroVoice::Describe(const Member& member) {
    return member.UserName + " #" + std::to_string(member.TpId);
}

void CadroVoice::SetIdentity(std::string id, std::string name, std::string domain) {
    std::string key = id + "|" + name + "|" + domain;
    if (identityApplied && key == appliedIdentity) return;
    identityApplied = true;
    appliedIdentity = std::move(key);
    // Copied here because the next line moves `name` away.
    appliedUserName = name;
    comm->SetUser(std::move(id), std::move(name), std::move(domain));
    Changed.Raise();
}

void CadroVoice::Connect() { comm->Connect(CadroPrefs::ServerHost(), CommPort()); }

void CadroVoice::Disconnect() {
    StopVoice();
    if (comm) comm->Disconnect();
}

void CadroVoice::EnterTrail(const TrailEntry& trail) { JoinGroup(trail.Id()); }

void CadroVoice::JoinGroup(std::string_view group) {
    std::string wanted = platform::Text::Trim(group);
    // Joining the current group again does nothing, so it does not switch the microphone off.
    if (wanted.empty() || wanted == comm->Group()) return;
    StopMicrophone();
    comm->JoinGroup(wanted);
    AppLog::Add("Joining group " + wanted);
    Changed.Raise();
}

void CadroVoice::LeaveGroup() {
    if (!InGroup()) return;
    // Update stops running audio only when the chosen path changes, so leaving for the lobby has
    // to stop it here.
    StopVoice();
    comm->LeaveGroup();
    AppLog::Add("Back to the lobby");
    Changed.Raise();
}

void CadroVoice::ToggleMicrophone() {
    if (MicOn()) {
        StopMicrophone();
    } else {
        StartMicrophone();
    }
}

void CadroVoice::StartMicrophone() {
    // These checks run from cheap to costly: an active connection and a group, then no channel,
    // then the permission. A missing permission is requested, but the microphone stays off until
    // the next call.
    if (!comm->IsActive() || !InGroup()) return;
    if (AudioChannels::IsChannel(comm->Group())) {
        AppLog::Add("No microphone on a channel");
        return;
    }
    if (!HasMicPermission()) {
        RequestMicPermission();
        AppLog::Add("Microphone permission needed, grant it and tap Talk again");
        return;
    }
    callIO->SetMicOn(true);
    // Reads the state back, so the other members are told the microphone is on only when it really
    // opened.
    if (callIO->MicOn()) {
        AppLog::Add("Microphone on");
        comm->UpdateInfo({{MicKey, MicOnValue}});
    } else {
        AppLog::Add("Microphone failed: " + callIO->LastError());
    }
    Changed.Raise();
}

void CadroVoice::StopMicrophone() {
    // Does nothing when already off, so callers need not check and no repeated info goes out.
    if (!callIO || !callIO->MicOn()) return;
    callIO->SetMicOn(false);
    AppLog::Add("Microphone off");
    comm->UpdateInfo({{MicKey, MicOffValue}});
    Changed.Raise();
}

bool CadroVoice::HasMicPermission() const {
    platform::android::System* system = platform::Services::Current().system;
    // Without a system service there is nobody to ask, and the permission counts as granted.
    return !system || system->HasPermission(MicPermission);
}

void CadroVoice::RequestMicPermission() {
    platform::android::System* system = platform::Services::Current().system;
    if (system && !system->HasPermission(MicPermission)) system->RequestPermission(MicPermission);
}

// The path keeps running while the speaker is off; OnVoice drops the frames, so switching it on
// again needs no restart.
void CadroVoice::SetSpeakerOn(bool on) {
    {
        // Waits for a datagram that passed the check to be queued, so the clear below takes it.
        const std::lock_guard lock(speakerLock);
        speakerOn.store(on, std::memory_order_release);
    }
    if (!on && Voice()) Voice()->ClearPlayback();
    Changed.Raise();
}

void CadroVoice::OnVoice(std::span<const std::uint8_t> frame) {
    // Counted before the checks, so frames dropped for a muted speaker or stopped audio are
    // included.
    recvClips.fetch_add(1, std::memory_order_relaxed);
    // Held through Play, so SetSpeakerOn cannot clear the queue between the check and the queuing
    // of this frame.
    const std::lock_guard lock(speakerLock);
    if (!speakerOn.load(std::memory_order_acquire) || !voiceStarted.load(std::memory_order_acquire)) return;
    voice.load(std::memory_order_acquire)->Play(frame);
}

CadroVoice::IVoiceIO* CadroVoice::ChosenPath() const {
    // The channel path is null once its object has gone, so Update tests the result before
    // starting it.
    return AudioChannels::IsChannel(comm->Group()) ? listenIO : callIO;
}

void CadroVoice::Update() {
    IVoiceIO* chosen = ChosenPath();
    // Moving from a call group to a channel stops the call path here, and the code below can start
    // the channel path in the same frame.
    if (VoiceStarted() && Voice() != chosen) StopVoice();
    if (!VoiceStarted() && chosen != Voice()) {
        // The wait after a failed start is that path's; the other one is tried at once.
        failedStart.reset();
        nextStartAt = 0;
    }
    const double now = GetHost().Realtime();
    if (chosen && InGroup() && comm->IsConnected() && !VoiceStarted() && now >= nextStartAt) {
        // Stored before `voiceStarted`, so a handler that sees the flag set also sees this path.
        // It stays stored after a failure too; otherwise the test above would take the path for a
        // new one each frame and cancel the retry wait.
        voice.store(chosen, std::memory_order_release);
        const bool started = chosen->StartAudio();
        voiceStarted.store(started, std::memory_order_release);
        if (started) {
            failedStart.reset();
            nextStartAt = 0;
            if (chosen == callIO) RestartEngineAudioSoon();
        } else {
            // Each try hands the engine's output away and back, and a missing microphone stays
            // missing: try once a second, and say so once per reason.
            nextStartAt = now + StartRetrySec;
            std::string error = chosen->LastError();
            // An empty `failedStart` differs from every text, so the first failure is logged even
            // when its reason is blank.
            if (error != failedStart) AppLog::Add("Audio failed to start: " + error);
            failedStart = std::move(error);
        }
    }
    // Drains all frames waiting since the last update. A frame that SendVoice refuses is dropped,
    // not kept, and is not counted.
    while (callIO->MicOn() && callIO->ReadFrame(micPcm)) {
        if (comm->SendVoice(micPcm)) ++sentClips;
    }
}

void CadroVoice::StopVoice() {
    StopMicrophone();
    failedStart.reset();
    nextStartAt = 0;
    if (!VoiceStarted()) return;
    // Cleared before StopAudio, so frames arriving from now on are dropped instead of played on a
    // stopping path. `voice` itself keeps its value.
    voiceStarted.store(false, std::memory_order_release);
    IVoiceIO* running = Voice();
    running->StopAudio();
    if (running == callIO) RestartEngineAudioSoon();
}

void CadroVoice::RestartEngineAudioSoon() {
    // A newer request replaces the waiting one, so a quick stop and start of the call path ends in
    // one restart, counted from the last change.
    if (restartCall != 0) CancelInvoke(restartCall);
    restartCall = Invoke(RestartDelaySec, [this] {
        // Zero means nothing is waiting; without this, the next request would cancel a call that
        // has already run.
        restartCall = 0;
        RestartEngineAudio();
    });
}

void CadroVoice::RestartEngineAudio() {
    if (platform::AudioEngine* engine = platform::Services::Current().audio) engine->Reinitialise();
    AppLog::Add("Engine audio restarted after the audio mode changed");
    // A running channel path is started again after the engine was reinitialised; the call path is
    // left alone.
    if (listenIO && VoiceStarted() && Voice() == listenIO) listenIO->StartAudio();
    EngineAudioRestarted.Raise();
}

void CadroVoice::OnPause(bool paused) { AppLog::Add(paused ? "App paused" : "App resumed"); }

void CadroVoice::OnDestroy() {
    Disconnect();
    if (comm) comm->SetVoiceReceived(nullptr);
    // The channel path is ours: it goes with us.
    if (channelObject) {
        // Unsubscribed before the destroy, so OnChannelPathGone does not run in the middle of this
        // teardown. If the channel object went first, that handler has already cleared the
        // pointers and this block is skipped.
        channelPath->Destroying.Unsubscribe(channelGoneToken);
        GetHost().Destroy(*channelObject);
        channelObject = nullptr;
        channelPath = nullptr;
        listenIO = nullptr;
    }
}

}  // namespace cadro
