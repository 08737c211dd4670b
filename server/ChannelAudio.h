#pragma once

// What the audio channels play: 16 kHz mono 16-bit PCM, sent as 640-sample frames every 40 ms.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "server/ChannelGroups.h"
#include "server/ServerLog.h"

namespace cadro::server {

inline constexpr int ChannelRate = 16000;  // Hz
inline constexpr int FrameSamples = 640;   // = 16000 Hz * 40 ms
inline constexpr auto FrameInterval = std::chrono::milliseconds(40);
inline constexpr int MaxChannelSeconds = 600;  // longer audio is cut, so memory stays bounded

// PCM for one channel: the files in dataDir/channels/ named "<group>.<ext>", then those inside
// dataDir/channels/<group>/, in name order, joined; a generated signal when none decodes.
std::vector<int16_t> LoadChannelAudio(const std::filesystem::path& dataDir, std::string_view group,
                                      const LogSink& log);

// A RIFF/WAVE file of 16-bit PCM, mixed down to mono and resampled to 16 kHz; nullopt otherwise.
std::optional<std::vector<int16_t>> ReadWav(const std::filesystem::path& file);

// Any file through the ffmpeg command line; nullopt when ffmpeg is missing or fails.
std::optional<std::vector<int16_t>> DecodeWithFfmpeg(const std::filesystem::path& file);

// A few seconds of soft tones, different for each channel, looped by the player.
std::vector<int16_t> GenerateSignal(std::string_view group);

}  // namespace cadro::server
