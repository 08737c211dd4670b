#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppLog.h"
#include "app/AppLogTestSupport.h"
#include "comm/CadroComm.h"
#include "platform/testing/FakeAudioEngine.h"
#include "platform/testing/FakeCadroBle.h"
#include "platform/testing/SteppedHost.h"
#include "platform/web/WebRequest.h"
#include "ride/RideAudio.h"
#include "ride/RideSession.h"
#include "ride/TrailPlayer.h"
#include "ride/TrainerInput.h"
#include "sensors/BleNative.h"
#include "sensors/BleSensors.h"
#include "tests/ride/RideTestSupport.h"
#include "voice/AudioChannels.h"
#include "voice/CadroVoice.h"

namespace ride_test {

// The ride's components as the root makes them, on a stepped host with the fake clock, the fake
// video player and audio engine, a scripted Bluetooth plug-in and scripted web answers. The voice
// controller is the real one, never connected: its wanted group is what a ride asks for.
class RideFixture : public ::testing::Test {
protected:
    using State = cadro::TrailPlayer::PlayState;

    RideFixture() {
        cadro::AppLog::pending().Clear();
        cadro::AudioChannels::Reset();
        cadro::BleNative::Install(&ble);
        GrantBluetooth(stepped);
        platform::SceneObject& root = stepped.GetHost().CreateObject("CadroApp");
        voice = &root.AddComponent<cadro::CadroVoice>();
        player = &root.AddComponent<cadro::TrailPlayer>();
        audio = &root.AddComponent<cadro::RideAudio>();
        audio->Init(voice);
        sensors = &root.AddComponent<cadro::BleSensors>();
        trainer = &root.AddComponent<cadro::TrainerInput>();
        trainer->Init(sensors);
        session = &root.AddComponent<cadro::RideSession>();
        session->Init({sensors, player, audio, trainer, voice});
        Drain();
        log.clear();
    }
    ~RideFixture() override {
        cadro::BleNative::Install(nullptr);
        cadro::AudioChannels::Reset();
        cadro::AppLog::pending().Clear();
    }

    void Frame(double seconds = 1.0 / 60) {
        stepped.Step(seconds);
        Drain();
    }
    void Drain() { applog_test::TakePendingMessages(log); }
    std::size_t Count(std::string_view line) {
        Drain();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
    }

    // A track of `seconds` in the music folder, answered by the web layer with the same bytes.
    std::filesystem::path AddTrack(const std::string& name, double seconds = 60) {
        const std::filesystem::path path = MusicFile(name);
        const std::string bytes = SilentMp3(seconds);
        platform::testing::WriteFile(path, bytes);
        stepped.Web().Respond(Url(path), 200, bytes);
        return path;
    }
    static std::string Url(const std::filesystem::path& path) { return platform::FileUrl(path); }

    // Frames until the track being loaded plays (its header walk runs on a real thread).
    bool Loaded() {
        return stepped.StepUntil([&] { return !audio->IsLoading(); }, 1.0 / 60, std::chrono::seconds(10),
                                 std::chrono::milliseconds(1)) &&
               (Drain(), true);
    }
    platform::testing::FakeAudioSource& Source() {
        return static_cast<platform::testing::FakeAudioSource&>(*audio->Source());
    }
    std::string Group() const { return voice->Comm()->Group(); }
    std::string PlayingName() const { return audio->IsPlaying() ? audio->Current().filename().string() : ""; }

    void PowerPacket(int watts) { ble.Queue({"data", "T1", "2ad2", "4100" + Hex16(watts)}); }
    static std::string Hex16(int value) {
        static constexpr char Digits[] = "0123456789abcdef";
        const auto v = static_cast<unsigned>(value) & 0xFFFFu;
        std::string out;
        for (const unsigned byte : {v & 0xFFu, v >> 8}) {
            out += Digits[byte >> 4];
            out += Digits[byte & 0x0F];
        }
        return out;
    }
    // A paired, connected trainer "T1" for a ride in a sensor mode.
    void ConnectTrainer() {
        cadro::BleDevice device;
        device.Id = "T1";
        device.Name = "Trainer One";
        sensors->Pair(cadro::SensorKind::Trainer, device);
        Frame();
        ble.Queue({"conn", "T1", "connected"});
        Frame();
    }
    void PreparedVideo() {
        player->Open("/data/trails/t1/hd.mp4");
        stepped.Video().RaisePrepared({1280, 720, 600, {}});
    }

    platform::testing::FakeAudioEngine engine;  // outlives the host's components
    platform::testing::SteppedHost stepped;
    platform::testing::PolledService installedAudio{stepped, &platform::ServiceSet::audio, engine};
    platform::testing::FakeCadroBle ble;
    cadro::CadroVoice* voice = nullptr;
    cadro::TrailPlayer* player = nullptr;
    cadro::RideAudio* audio = nullptr;
    cadro::BleSensors* sensors = nullptr;
    cadro::TrainerInput* trainer = nullptr;
    cadro::RideSession* session = nullptr;
    std::vector<std::string> log;
};

}  // namespace ride_test
