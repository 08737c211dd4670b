#pragma once

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Paths.h"
#include "platform/Services.h"
#include "platform/audio/SdlAudioEngine.h"
#include "platform/testing/EnvScope.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "platform/web/CurlWebClient.h"
#include "sensors/BleNative.h"
#include "ride/RideAudio.h"
#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"

namespace ride_test {

// `seconds` of MPEG-1 layer III silence (128 kbit/s, 44.1 kHz, mono): 417-byte frames of 1152
// samples each, with zero side information, which decodes as silence. Real bytes for the real
// header walk, made in memory so a unit test can choose any length.
inline std::string SilentMp3(double seconds) {
    constexpr std::size_t FrameBytes = 417;  // 144 * 128000 / 44100, no padding
    const auto frames = static_cast<std::size_t>(std::ceil(seconds * 44100.0 / 1152.0));
    std::string bytes(frames * FrameBytes, '\0');
    for (std::size_t at = 0; at < bytes.size(); at += FrameBytes) {
        bytes[at] = '\xFF';
        bytes[at + 1] = '\xFB';
        bytes[at + 2] = '\x90';
        bytes[at + 3] = '\xC4';
    }
    return bytes;
}

// A listable trail with id `id` and one HD video.
inline std::shared_ptr<const cadro::TrailEntry> Trail(const std::string& id) {
    auto trail = std::make_shared<cadro::Trail>();
    trail->id = id;
    trail->name = "Trail " + id;
    trail->videos.emplace();
    trail->videos->V_HD = "hd.mp4";
    return cadro::TrailEntry::TryBuild(std::move(trail), "https://localhost/trails/",
                                       platform::Services::GetPaths().CacheDir());
}

inline std::filesystem::path MusicFile(std::string_view name) { return cadro::RideAudio::MusicDir() / name; }

// Every permission the sensor manager asks for.
inline void GrantBluetooth(platform::testing::SteppedHost& stepped) {
    stepped.System().granted = {std::string(cadro::BleNative::FineLocation),
                                std::string(cadro::BleNative::BluetoothScan),
                                std::string(cadro::BleNative::BluetoothConnect)};
}

// A stepped host with the real audio engine, on SDL's dummy driver (which takes buffers at the
// real rate without a sound card), and the real web client, which reads file:// URLs.
struct RealAudioHost {
    platform::testing::EnvScope driver{"SDL_AUDIODRIVER", "dummy"};
    platform::SdlAudioEngine engine;
    platform::CurlWebClient web;
    platform::testing::SteppedHost stepped;
    platform::testing::PolledService installedAudio{stepped, &platform::ServiceSet::audio, engine};
    platform::testing::PolledService installedWeb{stepped, &platform::ServiceSet::web, web};

    // Copies `names` from `folder` into the music folder.
    static void CopyTracks(const std::filesystem::path& folder, std::initializer_list<const char*> names) {
        std::filesystem::create_directories(cadro::RideAudio::MusicDir());
        for (const char* name : names) std::filesystem::copy_file(folder / name, MusicFile(name));
    }
};

}  // namespace ride_test
