/*
 * Turns a channel's audio files into 16 kHz mono samples held in memory, or makes up a tone
 * pattern when there is nothing to play. LoadChannelAudio finds and orders the files and joins
 * what DecodeFile returns for each. DecodeFile goes by extension: raw samples are read as they
 * are, WAV files go through ReadWav, and whatever that refuses goes to ffmpeg along with the other
 * formats. Every path is capped at MaxSamples, so one channel's memory stays bounded.
 */
#include "server/ChannelAudio.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "server/Process.h"

namespace cadro::server {

namespace fs = std::filesystem;

namespace {

// 16000 * 600 = 9,600,000 samples, or 19.2 MB a channel.
constexpr size_t MaxSamples = static_cast<size_t>(ChannelRate) * MaxChannelSeconds;

// Reads a little-endian number of up to four bytes, last byte first: 80 3E gives 0x3E, then 0x3E80
// = 16000.
uint32_t Le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Returns at most limit bytes. An empty file gives an empty vector; nullopt means it could not be
// opened.
std::optional<std::vector<char>> ReadFile(const fs::path& file, size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes;
  char chunk[64 * 1024];
  while (in && bytes.size() < limit) {
    in.read(chunk, sizeof chunk);
    // The last read usually falls short and sets the fail bit, but gcount still tells how many
    // bytes arrived.
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

// An odd last byte is dropped, and samples past the cap are ignored.
std::vector<int16_t> FromS16le(const char* p, size_t bytes) {
  std::vector<int16_t> pcm(std::min(bytes / 2, MaxSamples));
  for (size_t i = 0; i < pcm.size(); ++i) {
    auto* b = reinterpret_cast<const unsigned char*>(p + 2 * i);
    pcm[i] = static_cast<int16_t>(b[0] | (b[1] << 8));
  }
  return pcm;
}

std::optional<std::vector<int16_t>> DecodeFile(const fs::path& file) {
  std::string ext = file.extension().string();
  // tolower is undefined for negative values, so the characters are taken as unsigned char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".raw" || ext == ".pcm") {  // already 16 kHz mono s16le by convention
    auto bytes = ReadFile(file, MaxSamples * 2);
    if (!bytes) return std::nullopt;
    return FromS16le(bytes->data(), bytes->size());
  }
  // A WAV file that ReadWav refuses, such as a 24-bit one, falls through to ffmpeg.
  if (ext == ".wav") {
    if (auto pcm = ReadWav(file)) return pcm;
  }
  return DecodeWithFfmpeg(file);
}

}  // namespace

std::optional<std::vector<int16_t>> ReadWav(const fs::path& file) {
  // 44.1 kHz stereo at the length cap is the largest input worth reading.
  auto bytes = ReadFile(file, 64 + static_cast<size_t>(MaxChannelSeconds) * 48000 * 2 * 2);
  if (!bytes || bytes->size() < 12) return std::nullopt;
  auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return std::nullopt;
  uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  const unsigned char* data = nullptr;
  size_t dataLen = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes->size()) {
    uint32_t len = Le(b + pos + 4, 4);
    size_t body = pos + 8;
    // A chunk may claim more bytes than the file holds; only those present are used.
    size_t avail = std::min<size_t>(len, bytes->size() - body);
    if (std::memcmp(b + pos, "fmt ", 4) == 0 && avail >= 16) {
      format = Le(b + body, 2);
      channels = Le(b + body + 2, 2);
      rate = Le(b + body + 4, 4);
      bits = Le(b + body + 14, 2);
    } else if (std::memcmp(b + pos, "data", 4) == 0) {
      data = b + body;
      dataLen = avail;
      // The walk ends at the sample data, so a "fmt " chunk must come before it; otherwise format
      // stays 0 and the file is refused.
      break;
    }
    // Chunks are padded to an even length: a body of 5 bytes moves pos on by 6.
    pos = body + len + (len & 1);
  }
  bool pcm = format == 1 || format == 0xFFFE;
  if (!data || !pcm || bits != 16 || channels < 1 || channels > 8 || rate < 4000 || rate > 192000)
    return std::nullopt;

  size_t frames = dataLen / (2 * channels);
  std::vector<int16_t> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    // Eight channels of -32768 add up to -262144, which an int holds; dividing by the channel
    // count brings the mix back into 16 bits.
    int sum = 0;
    for (uint32_t c = 0; c < channels; ++c) {
      const unsigned char* s = data + 2 * (f * channels + c);
      sum += static_cast<int16_t>(s[0] | (s[1] << 8));
    }
    mono[f] = static_cast<int16_t>(sum / static_cast<int>(channels));
  }
  if (rate == ChannelRate) {
    if (mono.size() > MaxSamples) mono.resize(MaxSamples);
    return mono;
  }
  // Linear interpolation is plenty for a test signal or background audio.
  size_t outLen = std::min(MaxSamples, static_cast<size_t>(static_cast<double>(frames) * ChannelRate / rate));
  std::vector<int16_t> out(outLen);
  // Input frames per output sample. At 44100 Hz the step is 2.75625, so output 2 sits at 5.5125:
  // frame 5 plus 0.5125 of the way to frame 6.
  double step = static_cast<double>(rate) / ChannelRate;
  for (size_t i = 0; i < outLen; ++i) {
    double x = static_cast<double>(i) * step;
    size_t k = static_cast<size_t>(x);
    double t = x - static_cast<double>(k);
    // The clamp repeats the last frame where k + 1 would run past the end. With no frames outLen
    // is 0, so frames - 1 is never computed.
    int a = mono[std::min(k, frames - 1)], c = mono[std::min(k + 1, frames - 1)];
    out[i] = static_cast<int16_t>(std::lround(a + (c - a) * t));
  }
  return out;
}

std::optional<std::vector<int16_t>> DecodeWithFfmpeg(const fs::path& file) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = StartProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-t",
                                  std::to_string(MaxChannelSeconds), "-f", "s16le", "-ac", "1", "-ar",
                                  std::to_string(ChannelRate), "-"},
                                 out[1], {});
  // Our copy of the write end must go, or read would never report end of file after ffmpeg exits.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::vector<char> bytes;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() >= MaxSamples * 2) {
      kill(pid, SIGTERM);
      break;
    }
  }
  // Closed before the wait: after an early stop ffmpeg may be blocked on a full pipe, and losing
  // the reader releases it.
  close(out[0]);
  WaitForExit(pid);
  if (bytes.size() < 2) return std::nullopt;
  return FromS16le(bytes.data(), bytes.size());
}

std::vector<int16_t> GenerateSignal(std::string_view group) {
  // A slow four-note figure; each channel gets its own root note.
  auto it = std::find(ChannelGroups.begin(), ChannelGroups.end(), group);
  // An unknown group gets the first channel's root. Each index adds three semitones: index 2 gives
  // 196 * 2^(6/12), about 277 Hz.
  int index = it == ChannelGroups.end() ? 0 : static_cast<int>(it - ChannelGroups.begin());
  const double root = 196.0 * std::pow(2.0, index * 3 / 12.0);
  const double steps[4] = {0, 4, 7, 12};  // semitones
  constexpr int NoteSamples = ChannelRate / 2;  // 0.5 s a note
  // Four notes of 8000 samples, played twice: 64000 samples, or 4 seconds.
  std::vector<int16_t> pcm(4 * 2 * NoteSamples);
  const double pi = std::acos(-1.0);
  for (size_t i = 0; i < pcm.size(); ++i) {
    size_t note = i / NoteSamples % 4;
    double t = static_cast<double>(i % NoteSamples) / ChannelRate;
    double f = root * std::pow(2.0, steps[note] / 12.0);
    // The attack reaches full level after 0.02 s; by the end of the note the decay is down to
    // about 0.22. Since t restarts with each note, every note begins at zero without a click.
    double env = std::min(1.0, t * 50) * std::exp(-3.0 * t);  // quick attack, soft decay
    pcm[i] = static_cast<int16_t>(std::lround(6000.0 * env * std::sin(2 * pi * f * t)));
  }
  return pcm;
}

std::vector<int16_t> LoadChannelAudio(const fs::path& dataDir, std::string_view group, const LogSink& log) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::path dir = dataDir / "channels";
  if (!dataDir.empty() && fs::is_directory(dir, ec)) {
    std::vector<fs::path> own;
    for (auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file(ec) && e.path().stem() == group) files.push_back(e.path());
    fs::path sub = dir / std::string(group);
    if (fs::is_directory(sub, ec))
      for (auto& e : fs::directory_iterator(sub, ec))
        if (e.is_regular_file(ec)) own.push_back(e.path());
    // Directory order is unspecified, so both lists are sorted. They are sorted apart to keep
    // files named after the group ahead of those in its folder.
    std::sort(files.begin(), files.end());
    std::sort(own.begin(), own.end());
    files.insert(files.end(), own.begin(), own.end());
  }
  std::vector<int16_t> pcm;
  for (auto& f : files) {
    if (pcm.size() >= MaxSamples) break;
    auto part = DecodeFile(f);
    // A file that does not decode is logged and skipped; the others still play.
    if (!part || part->empty()) {
      Log(log, "channel " + std::string(group) + ": cannot decode " + f.string());
      continue;
    }
    pcm.insert(pcm.end(), part->begin(), part->end());
  }
  if (pcm.size() > MaxSamples) pcm.resize(MaxSamples);
  // Less than one 640-sample frame counts as no audio at all.
  if (pcm.size() < static_cast<size_t>(FrameSamples)) {
    Log(log, "channel " + std::string(group) + ": no audio files, playing a generated signal");
    return GenerateSignal(group);
  }
  Log(log, "channel " + std::string(group) + ": " + std::to_string(pcm.size() / ChannelRate) + " s from " +
               std::to_string(files.size()) + " file(s)");
  return pcm;
}

}  // namespace cadro::server
