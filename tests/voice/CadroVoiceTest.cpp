/*
 * Drives CadroVoice frame by frame with a scripted plug-in and a fake audio engine, connected to a
 * comm server on loopback. Two clocks matter: network replies need real time, so the fixture's
 * StepUntil leaves the app clock still, while retries and engine restarts wait on the app clock,
 * which the host's Step and RunFor move. The qc_ groups use the talk path through the plug-in
 * (CallIO), group 9999 is a channel played by the engine path (ListenIO), and without a group the
 * controller is in the lobby with no path running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "CommClient.Voice/EngineVoiceIO.h"
#include "app/AppLog.h"
#include "comm/CadroComm.h"
#include "platform/Host.h"
#include "server/CommServer.h"
#include "server/RunningCommServer.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"
#include "voice/LoopbackServer.h"
#include "voice/VoiceFixture.h"

namespace {

using namespace std::chrono_literals;
using cadro::AppLog;
using cadro::CadroVoice;
using LibCommClient::Voice::FrameBytes;

// The voice controller on a stepped host with fake audio and plug-in, against the reference comm
// server on loopback (CADRO_COMM_PORT points at it). Records what it raised and logged.
class VoiceController : public ::testing::Test {
protected:
    // The log queue, the audio channels and the environment outlive a test, so they are reset
    // first. The port is set before the component exists, so that it finds this server whenever it
    // reads the variable.
    VoiceController() {
        AppLog::pending().Clear();
        cadro::AudioChannels::Reset();
        setenv(CadroVoice::PortVariable, std::to_string(server.Port()).c_str(), 1);
        voice = &host.stepped.GetHost().CreateObject("CadroApp").AddComponent<CadroVoice>();
        voice->Changed.Subscribe([this] { ++changed; });
        voice->EngineAudioRestarted.Subscribe([this] { ++restarted; });
    }
    ~VoiceController() override { unsetenv(CadroVoice::PortVariable); }

    // The app log's lines since the last call, without their stamps.
    std::vector<std::string> Lines() {
        // The stamp ends at the first space. A line without a space stays whole, because npos + 1
        // wraps to 0.
        std::vector<std::string> lines;
        std::string line;
        while (AppLog::pending().TryDequeue(line)) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    // Moves new lines into the journal and searches all of it for a whole line, so checks may come
    // in any order. Lines taken by calling Lines directly never reach the journal.
    bool Logged(const std::string& wanted) {
        for (const auto& line : Lines()) journal.push_back(line);
        return std::find(journal.begin(), journal.end(), wanted) != journal.end();
    }
    // Real-time frames (no clock movement) until `done`: the network needs real time.
    template <typename F>
    bool StepUntil(F done) {
        // With the app clock still, a retry or a delayed restart cannot come due during the wait.
        return host.stepped.StepUntil(done, 0, 10s, 1ms);
    }
    // Connects and joins `group`, until the path for it runs.
    void Enter(const std::string& group) {
        voice->Connect();
        voice->JoinGroup(group);
        // The audio path and the datagram link become ready separately, and tests that send voice
        // need both.
        ASSERT_TRUE(StepUntil([&] { return voice->VoiceStarted() && voice->Comm()->IsUdpReady(); }));
    }
    cadro::testing::FakeVoicePlugin& Plugin() { return host.plugin; }
    // Null until the engine has a source, so check it before use.
    platform::testing::FakeAudioSource* ChannelSource() {
        return host.engine.Sources().empty() ? nullptr : host.engine.Sources()[0];
    }

    // Declared before the host, so it is destroyed after it: the controller still has its server
    // while it shuts down.
    cadro::server::testing::RunningCommServer server{cadro::testing::LoopbackServer()};
    cadro::testing::VoiceHost host;
    CadroVoice* voice = nullptr;
    int changed = 0;
    int restarted = 0;
    std::vector<std::string> journal;
};

TEST_F(VoiceController, StartsWithTheTalkPathTheMicOffAndSaysWhatItUses) {
    EXPECT_EQ(voice->Voice(), voice->CallIO());
    EXPECT_FALSE(voice->VoiceStarted());
    EXPECT_EQ(voice->Comm()->Info(), (nlohmann::json{{"mic", "off"}}));
    EXPECT_TRUE(host.stepped.System().requested.count(CadroVoice::MicPermission)) << "asked at start-up";
    EXPECT_TRUE(Logged("Ready. Audio: Android voice communication (echo cancellation); channels: Engine audio (no "
                       "echo cancellation)"));
    EXPECT_NE(host.stepped.GetHost().Find(CadroVoice::ChannelObjectName), nullptr);
}

TEST_F(VoiceController, IgnoresBlankAndAlreadyWantedGroupsAndUnchangedIdentities) {
    // There is no connection yet; the wanted group is kept all the same.
    voice->JoinGroup("qc_ride");
    EXPECT_EQ(voice->Comm()->Group(), "qc_ride");
    // Throws away the lines of the first join, so the check for no lines below covers just the
    // repeated calls.
    Lines();
    const int before = changed;
    // Names are trimmed before they are compared, so the last one equals the current group. The
    // blank ones do not lead back to the lobby.
    for (const char* group : {"", "   ", "qc_ride", " qc_ride\t"}) voice->JoinGroup(group);
    voice->SetIdentity("id1", "Ana", "cadro");
    const int afterIdentity = changed;
    voice->SetIdentity("id1", "Ana", "cadro");
    EXPECT_EQ(changed, before + 1) << "only the first identity raised Changed";
    EXPECT_EQ(afterIdentity, before + 1);
    EXPECT_EQ(voice->UserName(), "Ana");
    EXPECT_TRUE(Lines().empty());
    voice->SetIdentity("id1", "Ana", "other");
    EXPECT_EQ(changed, before + 2) << "another domain is another identity";
}

TEST_F(VoiceController, MicrophoneStaysOffInTheLobbyAndOnChannels) {
    Lines();
    voice->StartMicrophone();
    EXPECT_TRUE(Lines().empty()) << "in the lobby: nothing, not even a line";
    Enter("9999");
    voice->StartMicrophone();
    EXPECT_FALSE(voice->MicOn());
    EXPECT_TRUE(Logged("No microphone on a channel"));
}

TEST_F(VoiceController, MissingPermissionIsAskedForAndExplained) {
    Enter("qc_perm");
    host.stepped.System().grantOnRequest = false;
    host.stepped.System().granted.clear();
    // The permission was already requested at start-up; without this the check below would pass on
    // that old request.
    host.stepped.System().requested.clear();
    voice->ToggleMicrophone();
    EXPECT_FALSE(voice->MicOn());
    EXPECT_TRUE(host.stepped.System().requested.count(CadroVoice::MicPermission));
    EXPECT_TRUE(Logged("Microphone permission needed, grant it and tap Talk again"));
    host.stepped.System().granted.insert(CadroVoice::MicPermission);
    // The refused attempt left the microphone off, so this toggle switches it on.
    voice->ToggleMicrophone();
    EXPECT_TRUE(voice->MicOn());
    EXPECT_EQ(voice->Comm()->Info()["mic"], "on");
    voice->ToggleMicrophone();
    EXPECT_FALSE(voice->MicOn());
    EXPECT_EQ(voice->Comm()->Info()["mic"], "off");
}

TEST_F(VoiceController, TalkPathStartsAndOneEngineRestartFollows) {
    Enter("qc_talk");
    EXPECT_EQ(voice->Voice(), voice->CallIO());
    EXPECT_EQ(Plugin().starts, 1);
    EXPECT_EQ(host.engine.reinitialisations, 0);
    // The restart is due half a second after the path starts: nothing at 0.3 s, one restart by
    // 0.55 s.
    host.stepped.Step(0.3);
    EXPECT_EQ(restarted, 0);
    host.stepped.Step(0.25);
    EXPECT_EQ(host.engine.reinitialisations, 1);
    EXPECT_EQ(restarted, 1);
    EXPECT_TRUE(Logged("Engine audio restarted after the audio mode changed"));
    // The restart must not schedule another one.
    host.stepped.RunFor(2);
    EXPECT_EQ(restarted, 1);
}

TEST_F(VoiceController, StartAndStopWithinHalfASecondGiveOneRestart) {
    Enter("qc_quick");
    host.stepped.Step(0.2);
    voice->LeaveGroup();
    EXPECT_FALSE(voice->VoiceStarted()) << "the lobby stops the path at once";
    EXPECT_EQ(Plugin().stops, 1);
    EXPECT_TRUE(Logged("Back to the lobby"));
    // Now 0.6 s after the start but 0.4 s after the stop, so the restart is not due yet. The next
    // 0.2 s bring it to 0.6 s after the stop, and one restart serves both changes.
    host.stepped.Step(0.4);
    EXPECT_EQ(restarted, 0) << "the stop moved the restart";
    host.stepped.Step(0.2);
    host.stepped.RunFor(2);
    EXPECT_EQ(host.engine.reinitialisations, 1);
    EXPECT_EQ(restarted, 1);
}

TEST_F(VoiceController, SwitchesBetweenTalkAndChannelOnTheNextFrame) {
    Enter("qc_switch");
    voice->StartMicrophone();
    ASSERT_TRUE(voice->MicOn());
    // The switch has two steps: the microphone goes off inside the call, while the paths change
    // over on the next frame.
    voice->JoinGroup("9999");
    EXPECT_FALSE(voice->MicOn()) << "the microphone goes at once";
    EXPECT_EQ(voice->Comm()->Info()["mic"], "off");
    EXPECT_EQ(Plugin().stops, 0) << "the path waits for the next frame";
    host.stepped.Step();
    EXPECT_EQ(Plugin().stops, 1);
    EXPECT_EQ(voice->Voice(), voice->ListenIO());
    EXPECT_TRUE(voice->VoiceStarted());
    ASSERT_NE(ChannelSource(), nullptr);
    EXPECT_TRUE(ChannelSource()->playing);

    // The restart scheduled by the talk path's stop starts the channel path again.
    host.stepped.Step(0.6);
    EXPECT_EQ(restarted, 1);
    EXPECT_TRUE(ChannelSource()->playing);

    // On the way back a single frame stops the engine source and starts the plug-in for the second
    // time.
    voice->JoinGroup("qc_switch");
    host.stepped.Step();
    EXPECT_FALSE(ChannelSource()->playing);
    EXPECT_EQ(voice->Voice(), voice->CallIO());
    EXPECT_EQ(Plugin().starts, 2);
}

TEST_F(VoiceController, FailedStartIsLoggedOnceAndRetriedEverySecond) {
    Plugin().startResult = false;
    Plugin().error = "No capture device";
    voice->Connect();
    voice->JoinGroup("qc_fail");
    ASSERT_TRUE(StepUntil([&] { return Plugin().starts == 1; }));
    EXPECT_FALSE(voice->VoiceStarted());
    // The app clock stood still up to the first start, so the retry times count from here.
    host.stepped.RunFor(0.9);
    EXPECT_EQ(Plugin().starts, 1) << "no retry within the second";
    host.stepped.RunFor(2.2);
    // 3.1 s after the first start: that one plus the retries at 1, 2 and 3 s make 4.
    EXPECT_EQ(Plugin().starts, 4);
    EXPECT_TRUE(Logged("Audio failed to start: No capture device"));
    const auto failures = std::count(journal.begin(), journal.end(), "Audio failed to start: No capture device");
    EXPECT_EQ(failures, 1) << "the same reason is not repeated";
    EXPECT_EQ(host.engine.outputStarts, 4) << "the engine got its output back each time";
    Plugin().startResult = true;
    host.stepped.RunFor(1.1);
    EXPECT_TRUE(voice->VoiceStarted());
}

TEST_F(VoiceController, AChannelAfterAFailedTalkStartStartsOnTheNextFrame) {
    // Stays false for the whole test, so the start that succeeds below can only be the engine
    // path's.
    Plugin().startResult = false;
    voice->Connect();
    voice->JoinGroup("qc_fail");
    ASSERT_TRUE(StepUntil([&] { return Plugin().starts == 1; }));
    voice->JoinGroup("9999");
    host.stepped.Step();
    EXPECT_TRUE(voice->VoiceStarted()) << "only the failing path waits for its next try";
    EXPECT_EQ(voice->Voice(), voice->ListenIO());
}

TEST_F(VoiceController, ReceivedVoiceIsCountedAndWithTheSpeakerOffDropped) {
    Enter("qc_speaker");
    const std::vector<std::uint8_t> frame(FrameBytes, 1);
    // OnVoice just queues for the talk path; the plug-in plays the frame during the next step.
    voice->OnVoice(frame);
    host.stepped.Step();
    EXPECT_EQ(Plugin().plays.size(), 1u);
    voice->OnVoice(frame);  // queued for the next frame
    voice->SetSpeakerOn(false);
    EXPECT_EQ(Plugin().clears, 1);
    voice->OnVoice(frame);
    host.stepped.Step();
    EXPECT_EQ(Plugin().plays.size(), 1u) << "the queued frame was cleared, the later one dropped";
    // Clips are counted whatever the speaker does: one played, one cleared from the queue and one
    // dropped make 3.
    EXPECT_EQ(voice->RecvClips(), 3);
    voice->SetSpeakerOn(true);
    voice->OnVoice(frame);
    host.stepped.Step();
    EXPECT_EQ(Plugin().plays.size(), 2u);
}

TEST_F(VoiceController, NothingReceivedOnceTheSpeakerIsOffIsPlayed) {
    // Datagrams arrive on the receive thread while the speaker goes off: one that passed the
    // speaker check just before the switch must not land behind the clear. The window is narrow,
    // so each path is switched many times under a stream of datagrams.
    struct Case {
        const char* group;
        bool channel;
    };
    for (const Case c : {Case{"qc_late", false}, Case{"9999", true}}) {
        SCOPED_TRACE(c.group);
        Enter(c.group);
        // The cast to a reference throws if the listening path has another type, so the test
        // cannot go on with a wrong one.
        auto& listen = dynamic_cast<LibCommClient::Voice::EngineVoiceIO&>(*voice->ListenIO());
        std::atomic<bool> feeding{true};
        // Stands in for the receive thread. Put no ASSERT between here and the join: leaving the
        // scope with a joinable std::thread ends the process.
        std::thread feeder([&] {
            const std::vector<std::uint8_t> frame(FrameBytes, 1);
            while (feeding.load()) voice->OnVoice(frame);
        });
        int late = 0;
        for (int trial = 0; trial < 1000; ++trial) {
            voice->SetSpeakerOn(true);
            // Waiting for two more clips makes sure that datagrams are flowing with the speaker
            // on, so the switch off falls into a running stream.
            const std::int32_t seen = voice->RecvClips();
            while (voice->RecvClips() < seen + 2) std::this_thread::yield();
            voice->SetSpeakerOn(false);
            if (c.channel) {
                // The engine path takes datagrams straight into its buffer, so a late one shows
                // there without a frame.
                if (listen.BufferedMs() != 0) ++late;
            } else {
                // The talk path hands its queue to the plug-in during a frame. No frame runs while
                // the speaker is on, so whatever is played here came in behind the clear. A step
                // of 0 keeps the app clock still.
                host.stepped.Step(0);
                if (!Plugin().plays.empty()) ++late;
                Plugin().plays.clear();
            }
        }
        feeding = false;
        // Joined before the next case enters another group, so that no frame of this case reaches
        // the new path.
        feeder.join();
        EXPECT_EQ(late, 0) << "switches after which a datagram still reached the path";
        voice->SetSpeakerOn(true);
    }
}

TEST_F(VoiceController, AMicrophoneSwitchedOnBeforeTheTalkPathRunsIsOnWhenItStarts) {
    struct Case {
        const char* what;
        const char* group;
        bool firstStartFails;
    };
    const Case cases[] = {
        {"while connecting", "qc_early", false},
        {"while a failed start waits for its retry", "qc_retry", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plugin().startResult = !c.firstStartFails;
        // The plug-in is shared by the cases and keeps counting, so a first start is measured from
        // here.
        const int starts = Plugin().starts;
        voice->Connect();
        voice->JoinGroup(c.group);
        if (c.firstStartFails) {
            ASSERT_TRUE(StepUntil([&] { return Plugin().starts == starts + 1; }));
            // Changed after the first start has failed, so the retry is the one that succeeds.
            Plugin().startResult = true;
        }
        ASSERT_FALSE(voice->VoiceStarted());
        voice->StartMicrophone();
        // The wish is kept and reported before there is a path to capture with.
        EXPECT_TRUE(voice->MicOn());
        ASSERT_TRUE(StepUntil([&] {
            // Moves 0.1 s per check, so a retry one second away comes after about ten checks.
            host.stepped.Step(0.1);  // a retry waits on the app clock
            return voice->VoiceStarted();
        }));
        // The plug-in ignores setMicOn while it is not running, and its start switches the
        // microphone off. The controller therefore has to switch it on again after the start.
        EXPECT_TRUE(Plugin().mic) << "the plug-in captures";
        EXPECT_EQ(voice->Comm()->Info()["mic"], "on");
        // Stops the path and the microphone, so the next case begins without either.
        voice->Disconnect();
        EXPECT_FALSE(Plugin().mic);
    }
}

TEST_F(VoiceController, MicrophoneFramesGoToTheServerAndAreDroppedWithoutAChannel) {
    voice->Connect();
    voice->JoinGroup("qc_pump");
    ASSERT_TRUE(StepUntil([&] { return voice->VoiceStarted(); }));
    ASSERT_TRUE(StepUntil([&] { return voice->Comm()->IsUdpReady(); }));
    voice->StartMicrophone();
    for (int i = 0; i < 3; ++i) Plugin().frames.emplace_back(FrameBytes, 5);
    Plugin().frames.emplace_back(FrameBytes - 2, 5);  // a short one is skipped
    host.stepped.Step();
    EXPECT_EQ(voice->SentClips(), 3) << "all ready frames go in one frame";
    // Disconnects the comm controller alone. The voice controller's own Disconnect further down
    // also stops the path and the microphone.
    voice->Comm()->Disconnect();  // the path and the microphone keep running without a channel
    ASSERT_TRUE(voice->MicOn());
    Plugin().frames.emplace_back(FrameBytes, 6);
    host.stepped.Step();
    // Left unread, frames would pile up in the plug-in's queue while there is no channel.
    EXPECT_TRUE(Plugin().frames.empty()) << "read";
    EXPECT_EQ(voice->SentClips(), 3) << "and dropped";
    voice->Disconnect();
    EXPECT_FALSE(voice->VoiceStarted());
    EXPECT_FALSE(voice->MicOn());
}

TEST_F(VoiceController, AChannelPlaysThroughTheEnginePath) {
    Enter("9999");
    auto& listen = dynamic_cast<LibCommClient::Voice::EngineVoiceIO&>(*voice->ListenIO());
    ASSERT_TRUE(StepUntil([&] { return listen.BufferedMs() >= 120; })) << "the server plays the channel";
    EXPECT_GT(voice->RecvClips(), 0);
    // 960 zeros for two channels, so a peak above zero can only come from the callback, which the
    // test calls in the engine's place.
    std::vector<float> buffer(2 * 480, 0.0f);
    ChannelSource()->callback(buffer, 2);
    float peak = 0;
    for (float v : buffer) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.0f) << "the channel's audio comes out of the engine source";
}

TEST_F(VoiceController, LogsMembersAndPauseAndDisconnectsWhenDestroyed) {
    voice->SetIdentity("id-a", "Ana", "cadro");
    Enter("qc_log");
    EXPECT_TRUE(Logged("Group qc_log requested"));
    EXPECT_TRUE(Logged("Joining group qc_log"));
    host.stepped.GetHost().SetPaused(true);
    host.stepped.GetHost().SetPaused(false);
    EXPECT_TRUE(Logged("App paused"));
    EXPECT_TRUE(Logged("App resumed"));
    EXPECT_TRUE(Logged("Connected")) << "the comm controller's own lines reach the app log";
    // The Logged calls above have filled the journal, so this counts over the whole test so far. A
    // second subscription to the comm log would show as 2.
    const int connectedLines = static_cast<int>(std::count(journal.begin(), journal.end(), "Connected"));
    EXPECT_EQ(connectedLines, 1) << "each comm line once";
    // Removes the component with its object, so voice must not be used after this. The controller
    // has to leave the server and stop its path by itself, without a call to Disconnect.
    host.stepped.GetHost().Destroy(voice->Object());
    host.stepped.Step();
    EXPECT_TRUE(Logged("Disconnected"));
    EXPECT_EQ(Plugin().stops, 1);
}

}  // namespace
