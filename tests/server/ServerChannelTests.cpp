// Audio channels: what a listener of a channel group receives, from files in the data folder or,
// without any, from the generated signal. Counts only; the 40 ms pace is not timed here.

#include "ServerTestClient.h"
#include "platform/testing/SteppedHost.h"
#include "platform/testing/TestFiles.h"
#include "server/ChannelAudio.h"

namespace cadro::server::testing {
namespace {

namespace fs = std::filesystem;

int16_t Sample(const std::string& frame, size_t i) {
  return static_cast<int16_t>(static_cast<unsigned char>(frame[2 * i]) | (static_cast<unsigned char>(frame[2 * i + 1]) << 8));
}

void Put16(std::string& out, uint32_t v) { out += {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string Wav(uint32_t rate, uint16_t channels, const std::vector<int16_t>& interleaved) {
  std::string data;
  for (int16_t s : interleaved) Put16(data, static_cast<uint16_t>(s));
  std::string w = "RIFF";
  Put32(w, static_cast<uint32_t>(36 + data.size()));
  w += "WAVEfmt ";
  Put32(w, 16);
  Put16(w, 1);
  Put16(w, channels);
  Put32(w, rate);
  Put32(w, rate * channels * 2);
  Put16(w, static_cast<uint16_t>(channels * 2));
  Put16(w, 16);
  w += "data";
  Put32(w, static_cast<uint32_t>(data.size()));
  return w + data;
}

class ServerChannels : public ServerFixture {
 protected:
  void SetUp() override { fs::create_directories(dataDir / "channels"); }
  void StartWithData() {
    auto config = TestConfig();
    config.data_dir = dataDir;
    // These listeners say hello once: their binding must outlast the frames they read, also on
    // a loaded machine (the short expiry is for the tests of the expiry itself).
    config.binding_expiry = 30s;
    Start(config);
  }
  void Write(const fs::path& rel, const std::string& bytes) { ::platform::testing::WriteFile(dataDir / rel, bytes); }
  Rider Listen(std::string_view group) {
    Rider r = Connect();
    Join(r, group);
    Bind(r);
    return r;
  }

  ::platform::testing::TempFolder folder;
  const fs::path dataDir = folder.Path();
};

TEST_F(ServerChannels, WithoutFilesEveryChannelPlaysAGeneratedSignal) {
  StartWithData();
  for (std::string_view group : ChannelGroups) {
    SCOPED_TRACE(group);
    Rider r = Listen(group);
    bool heard = false;
    for (int i = 0; i < 5; ++i) {
      auto frame = r.udp->RecvVoice();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->size(), 1280u);
      for (size_t k = 0; k < 640; ++k) heard = heard || Sample(*frame, k) != 0;
    }
    EXPECT_TRUE(heard);
  }
}

TEST_F(ServerChannels, RawFileIsPlayedInConsecutiveFramesAndVoiceIsNotRelayed) {
  // A ramp of 1000 frames' worth whose values tell where in the file each sample came from.
  constexpr int Samples = 640 * 1000;
  std::string raw;
  for (int i = 0; i < Samples; ++i) Put16(raw, static_cast<uint16_t>(i % 30000));
  Write("channels/9998.raw", raw);
  StartWithData();
  Rider a = Listen("9998"), b = Listen("9998");
  a.udp->Send(std::string(1280, 'v'));  // a listener's voice does not reach the other

  int prevStart = -1;
  for (int n = 0; n < 8; ++n) {
    auto frame = b.udp->RecvVoice();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 1280u);
    int start = Sample(*frame, 0);
    for (size_t k = 1; k < 640; ++k) {
      ASSERT_EQ(Sample(*frame, k), (start + static_cast<int>(k)) % 30000);
    }
    if (prevStart >= 0) {
      // The next frame of the file; a datagram lost on a loaded machine may leave a short gap.
      int step = (start - prevStart + 30000) % 30000;
      bool ahead = false;
      for (int k = 1; k <= 4; ++k) ahead = ahead || step == 640 * k % 30000;
      EXPECT_TRUE(ahead) << prevStart << " then " << start;
    }
    prevStart = start;
  }
}

TEST_F(ServerChannels, WavFilesAreMixedToMonoAndResampled) {
  // 8 kHz stereo, left 800 and right 1200 throughout: the mono 16 kHz stream is 1000 everywhere.
  std::vector<int16_t> pcm;
  for (int i = 0; i < 8000; ++i) pcm.insert(pcm.end(), {800, 1200});
  Write("channels/9997/01.wav", Wav(8000, 2, pcm));
  StartWithData();
  Rider r = Listen("9997");
  for (int n = 0; n < 3; ++n) {
    auto frame = r.udp->RecvVoice();
    ASSERT_TRUE(frame);
    for (size_t k = 0; k < 640; ++k) {
      ASSERT_EQ(Sample(*frame, k), 1000);
    }
  }
}

TEST_F(ServerChannels, OtherFormatsAreDecodedWithFfmpeg) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  std::string file = (dataDir / "channels" / "9996.flac").string();
  std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -y '" + file + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto decoded = DecodeWithFfmpeg(file);
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(static_cast<double>(decoded->size()), 16000.0, 400.0);  // one second at 16 kHz
  int peak = 0;
  for (int16_t s : *decoded) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GT(peak, 1000);
}

}  // namespace
}  // namespace cadro::server::testing
