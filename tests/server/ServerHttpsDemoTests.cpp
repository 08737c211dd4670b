// `demo-data`: a folder the server serves as it is, made again without redoing anything.

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "ServerHttpsSupport.h"
#include "server/DemoData.h"

namespace cadro::server::testing {
namespace {

// Runs MakeDemoData on temporary folders with very small videos and checks the result on disk,
// with ffprobe and through a running server. The first test follows contents.json to each trail's
// files and gathers the paths it later fetches over HTTPS. The second compares modification times
// between two runs to see what was made again. The third names an encoder that does not exist, so
// it runs without ffmpeg, while the other two skip.
bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// ffprobe's one-line answer for a file, e.g. "96,54" for the video stream's size.
std::string Probe(const fs::path& file, const std::string& entries, const std::string& stream = "v:0") {
  // The option p=0 drops the section name, so a 64 by 36 video prints as 64,36. Errors are
  // discarded, so a file that cannot be probed gives an empty string and fails the caller's
  // comparison.
  std::string cmd = "ffprobe -v error -select_streams " + stream + " -show_entries " + entries +
                    " -of csv=p=0 '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// The two sizes of a trail differ so that a probe can tell the variants apart. The long video
// lasts 2 / 0.4 = 5 times the short one, which leaves room above the factor of 4 tested below.
DemoOptions Tiny() {
  DemoOptions o;
  o.short_seconds = 0.4;
  o.long_seconds = 2;
  o.fps = 10;
  o.hd = {64, 36};
  o.fhd = {96, 54};
  o.long_hd = {64, 36};
  o.long_fhd = {96, 54};
  return o;
}

// Directories are left out because their times change whenever an entry is added. Files whose
// names start with a dot are included, and the search for leftovers depends on that.
std::map<fs::path, fs::file_time_type> Files(const fs::path& dir) {
  std::map<fs::path, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path()] = e.last_write_time();
  return out;
}

TEST(ServerHttpsDemo, MakesAFolderTheServerServesAsItIs) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  LogLines log;
  ASSERT_TRUE(MakeDemoData(dir.Path(), Tiny(), log.Sink())) << log.All();
  const fs::path trails = dir.Path() / "trails";
  auto contents = nlohmann::json::parse(ReadFile(trails / "contents.json"));
  const std::string base = contents.at("url_base");
  EXPECT_EQ(base, "https://localhost/trails/");
  const auto& list = contents.at("trails");
  // Stops here on a short list; with an empty one the loop below would check nothing and pass.
  ASSERT_GE(list.size(), 4u);

  std::vector<std::string> paths = {"/trails/contents.json"};  // what a client would fetch
  std::map<std::string, double> durations;
  for (const auto& t : list) {
    const std::string id = t.at("id");
    SCOPED_TRACE(id);
    // The folder is the part after the last slash: demo/forest-road gives forest-road. Without a
    // slash, npos + 1 wraps to 0 and the whole id is used.
    const std::string folder = id.substr(id.rfind('/') + 1);
    for (const char* key : {"name", "location", "season"})
      EXPECT_FALSE(t.at(key).get<std::string>().empty()) << key;
    const fs::path hd = trails / folder / t.at("videos").at("V_HD").get<std::string>();
    const fs::path fhd = trails / folder / t.at("videos").at("V_FHD").get<std::string>();
    const fs::path cover = trails / folder / t.at("cover").get<std::string>();
    for (const auto& f : {hd, fhd, cover}) {
      ASSERT_TRUE(fs::is_regular_file(f)) << f;
      EXPECT_GT(fs::file_size(f), 0u) << f;
      // Turns the disk path into a URL path, e.g. trails/red-valley/cover.jpg under the data
      // folder into /trails/red-valley/cover.jpg.
      paths.push_back("/trails/" + f.lexically_relative(trails).string());
    }
    // Two flat variants of different sizes, each with a sound track.
    EXPECT_EQ(Probe(hd, "stream=width,height"), "64,36");
    EXPECT_EQ(Probe(fhd, "stream=width,height"), "96,54");
    EXPECT_EQ(Probe(fhd, "stream=codec_type", "a:0"), "audio");
    durations[id] = std::atof(Probe(hd, "format=duration").c_str());
  }
  // With the lengths from Tiny this is about 2 > 4 * 0.4 = 1.6, so small rounding by the encoder
  // does not matter.
  EXPECT_GT(durations["demo/long-climb"], 4 * durations["demo/forest-road"]);
  for (const auto& [file, when] : Files(dir.Path()))
    EXPECT_NE(file.filename().string().front(), '.') << "a leftover temporary file: " << file;

  RunningServer server(dir.Path());
  ASSERT_TRUE(server.ok) << server.log.All();
  auto client = server.Client();
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto res = client->Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Undoes the mapping above to find the file again, so a truncated answer with status 200 still
    // fails.
    EXPECT_EQ(res->body.size(), fs::file_size(trails / fs::path(path).lexically_relative("/trails")));
  }
}

TEST(ServerHttpsDemo, RunningAgainKeepsWhatIsThere) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  ASSERT_TRUE(MakeDemoData(dir.Path(), Tiny(), {}));
  // Taken before the cover is removed, so equal sizes later mean that the cover came back and
  // nothing extra appeared.
  auto before = Files(dir.Path());
  // An interrupted run left a trail without its cover: only that is made again.
  const fs::path cover = dir.Path() / "trails" / "red-valley" / "cover.jpg";
  fs::remove(cover);
  LogLines log;
  ASSERT_TRUE(MakeDemoData(dir.Path(), Tiny(), log.Sink())) << log.All();
  auto after = Files(dir.Path());
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [file, when] : before) {
    if (file == cover) continue;
    // Equal times show that the file was not written again. A file missing from the second run
    // would get a default time here and fail as well.
    EXPECT_EQ(after[file], when) << file << " was made again";
  }
  EXPECT_TRUE(fs::is_regular_file(cover));
  EXPECT_TRUE(log.WaitFor("is up to date"));
}

TEST(ServerHttpsDemo, WithoutFfmpegNothingIsPublished) {
  TempDir dir;
  DemoOptions o = Tiny();
  // A path inside a new, empty folder, so it cannot exist even where ffmpeg is installed.
  o.ffmpeg = (dir.Path() / "no-such-ffmpeg").string();
  LogLines log;
  EXPECT_FALSE(MakeDemoData(dir.Path(), o, log.Sink()));
  EXPECT_FALSE(fs::exists(dir.Path() / "trails" / "contents.json"));
  EXPECT_TRUE(log.WaitFor("needs the ffmpeg"));
}

}  // namespace
}  // namespace cadro::server::testing
