/*
 * Renders a few synthetic road videos with ffmpeg, takes a cover picture from each, and lists the
 * trails in a contents.json; it also adds two sine tones to the demo account's music space.
 * MakeDemoData drives it: the account comes first, then Maker walks the Trails table, then the
 * music. A trail's Look becomes one filter expression, which ffmpeg draws and encodes in two
 * sizes. Videos, covers and the list are built under a temporary name and renamed when complete,
 * so a finished name marks finished work and a repeated run skips it.
 */
#include "server/DemoData.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/Accounts.h"
#include "server/MusicSpace.h"
#include "server/Process.h"
#include "server/Store.h"

namespace cadro::server {
namespace {

namespace fs = std::filesystem;

// How one trail's road looks and sounds: Y/Cb/Cr values of the sky and the ground beside the
// road, the road's grey, how fast it bends and how fast the stripes run past.
struct Look {
  // The sky's luma is its value at the top of the picture; RoadFilter darkens it by 16 down to the
  // horizon, so 170 ends at 154.
  int sky_y, sky_cb, sky_cr;
  int ground_y1, ground_y2, ground_cb, ground_cr;
  int road_y;
  double bend_speed;  // radians per second of the bend's swing
  // One light and one dark stripe span a phase of 2, so 8 lets four pairs pass per second.
  double run_speed;   // stripe phase per second
  int tone_hz;
};

struct DemoTrail {
  std::string_view id, name, description, location, season, category, condition;
  Look look;
  bool long_trail;
};

// The part of an id after its last slash must be unique here: it names the folder, and a second
// trail with the same ending would find the first one's files and be skipped.
constexpr DemoTrail Trails[] = {
    {"demo/forest-road", "Forest Road", "A quiet road between fir trees.", "Black Forest", "Autumn", "Forest",
     "Dry", {170, 160, 110, 120, 100, 100, 110, 90, 0.6, 8, 220}, false},
    {"demo/coast-highway", "Coast Highway", "Sand dunes on both sides, the sea behind them.", "Atlantic Coast",
     "Summer", "Coast", "Windy", {190, 170, 100, 185, 165, 95, 140, 80, 0.4, 10, 262}, false},
    {"demo/red-valley", "Red Valley", "Long bends through a dry valley.", "Red Valley", "Spring", "Desert",
     "Hot", {200, 140, 120, 130, 115, 100, 160, 100, 0.9, 7, 330}, false},
    {"demo/long-climb", "Long Climb", "A long climb over a snowy pass, for download tests.", "Alpine Pass",
     "Winter", "Mountain", "Snow", {175, 150, 115, 220, 205, 128, 128, 70, 0.3, 5, 196}, true},
};

// The classic locale keeps the decimal point a point and adds no thousands separators. A comma
// from the global locale would split the arguments of a filter expression.
std::string Num(double v) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << v;
  return s.str();
}

// The picture, drawn per pixel. r is the depth below the horizon (0 at the horizon, 0.6 at the
// bottom), so every size draws the same scene; C is the distance from the bending road's middle.
std::string RoadFilter(const Look& k) {
  const std::string r = "((Y-H*0.4)/H)";
  // The swing is scaled by the squared height above the bottom edge: 0 at the bottom, at most 0.36
  // * 0.35 = 0.126 of the width at the horizon. The road so stays centred near the viewer while
  // its far end sways.
  const std::string c = "abs(X-W/2-sin(T*" + Num(k.bend_speed) + ")*pow((H-Y)/H,2)*W*0.35)";
  const std::string sky = "lt(Y,H*0.4)";
  // Half the road's width grows with r, from W/240 at the horizon, so it never vanishes there, to
  // about 0.37 W at the bottom.
  const std::string road = "lt(" + c + "," + r + "*W*0.62+W/240)";
  // The product of the two tests acts as "and": near the middle, and in the first half of a phase
  // of 2. Dividing by the depth crowds the dashes towards the horizon, and 0.015 avoids a division
  // by zero there. Adding T moves a given phase to a larger r, so the dashes run towards the
  // viewer.
  const std::string dash = "lt(" + c + "," + r + "*W*0.017+W/960)*lt(mod(7/(" + r + "+0.015)+T*" +
                           Num(k.run_speed) + ",2),1)";
  const std::string stripe = "lt(mod(4.6/(" + r + "+0.015)+T*" + Num(k.run_speed) + ",2),1)";
  // The sky is tested first because r is negative above the horizon, where the road and stripe
  // formulas have no meaning.
  auto plane = [&](const std::string& skyv, const std::string& roadv, const std::string& groundv) {
    return "if(" + sky + "," + skyv + ",if(" + road + "," + roadv + "," + groundv + "))";
  };
  std::string y = plane(std::to_string(k.sky_y) + "-Y/H*40",
                        "if(" + dash + ",235," + std::to_string(k.road_y) + ")",
                        "if(" + stripe + "," + std::to_string(k.ground_y1) + "," + std::to_string(k.ground_y2) + ")");
  // 128 is neutral chroma, which leaves the road grey and its dashes white; stripes and dashes
  // exist in luma alone.
  std::string cb = plane(std::to_string(k.sky_cb), "128", std::to_string(k.ground_cb));
  std::string cr = plane(std::to_string(k.sky_cr), "128", std::to_string(k.ground_cr));
  // Drawing in yuv444p gives chroma full resolution, so the road's edges match in all three planes
  // before the reduction to yuv420p. The single quotes keep the commas inside an expression from
  // ending the filter.
  return "format=yuv444p,geq=lum='" + y + "':cb='" + cb + "':cr='" + cr + "',format=yuv420p";
}

// Runs a program without a shell; its stderr goes to `errors`. The exit code, or -1 when it
// could not start.
int Run(const std::vector<std::string>& args, const fs::path& errors) {
  const pid_t pid = StartProcess(args, -1, errors);
  return pid < 0 ? -1 : WaitForExit(pid);
}

// Returns at most the last 600 bytes, marked with leading dots when cut and without trailing
// newlines; a file that cannot be read gives an empty text.
std::string Tail(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Staying in the same folder keeps the rename within one file system, and keeping the extension
// lets ffmpeg choose the right container for the temporary file.
fs::path Hidden(const fs::path& file) { return file.parent_path() / (".tmp-" + file.filename().string()); }

// The final ec test matters because file_size returns a huge value on error, which would pass as
// non-empty. The content is not examined, so a changed Look shows up only after the old files are
// deleted.
bool Ready(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

// Holds references to the caller's options and log sink, so it must not outlive them.
class Maker {
 public:
  Maker(const fs::path& dataDir, const DemoOptions& o, const LogSink& log)
      : trails(dataDir / "trails"), o(o), log(log) {}

  // Stops at the first failure; trails already finished stay and are skipped next time.
  // contents.json comes last, so it is written only once the files of all listed trails exist.
  bool Make() {
    std::error_code ec;
    fs::create_directories(trails, ec);
    if (ec) return Fail("cannot create " + trails.string() + ": " + ec.message());
    errors = trails / ".ffmpeg-errors.txt";
    if (Run({o.ffmpeg, "-hide_banner", "-version"}, errors) != 0)
      return Fail("demo data needs the ffmpeg command line tool (" + o.ffmpeg + ")");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : Trails) {
      if (!MakeTrail(t)) return false;
      list.push_back(Entry(t));
    }
    fs::remove(errors, ec);
    nlohmann::ordered_json contents{{"url_base", o.url_base}, {"trails", list}};
    return WriteIfChanged(trails / "contents.json", contents.dump(2) + "\n");
  }

 private:
  // "demo/forest-road" gives "forest-road". Without a slash, rfind returns npos, which plus 1
  // wraps to 0, and the whole id is used.
  static std::string Folder(const DemoTrail& t) {
    std::string_view id = t.id;
    return std::string(id.substr(id.rfind('/') + 1));
  }
  static std::string VideoName(const DemoTrail& t, std::string_view variant) {
    return Folder(t) + "_" + std::string(variant) + ".mp4";
  }

  nlohmann::ordered_json Entry(const DemoTrail& t) const {
    return {{"id", t.id},
            {"name", t.name},
            {"description", t.description},
            {"location", t.location},
            {"season", t.season},
            {"category", t.category},
            {"condition", t.condition},
            {"cover", "cover.jpg"},
            {"videos", {{"V_HD", VideoName(t, "hd")}, {"V_FHD", VideoName(t, "fhd")}}}};
  }

  // The videos must come before the cover, which is a frame of the larger one.
  bool MakeTrail(const DemoTrail& t) {
    fs::path dir = trails / Folder(t);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail("cannot create " + dir.string() + ": " + ec.message());
    fs::path hd = dir / VideoName(t, "hd");
    fs::path fhd = dir / VideoName(t, "fhd");
    fs::path cover = dir / "cover.jpg";
    if (Ready(hd) && Ready(fhd) && Ready(cover)) {
      Log(Folder(t) + ": already there");
      return true;
    }
    const auto big = t.long_trail ? o.long_fhd : o.fhd;
    const auto small = t.long_trail ? o.long_hd : o.hd;
    const double seconds = t.long_trail ? o.long_seconds : o.short_seconds;
    // Kilobits per second: the long trail is meant to be a few megabytes for its minutes.
    const int big_rate = t.long_trail ? 200 : 800;
    const int small_rate = t.long_trail ? 100 : 400;
    const int audio_rate = t.long_trail ? 32 : 64;
    // One ffmpeg run produces both sizes, so a single missing video renders both again.
    if (!Ready(hd) || !Ready(fhd)) {
      // The long trail repeats a short rendered stretch by stream copy, so minutes of video cost
      // seconds to make.
      const double render = t.long_trail ? std::min(seconds, 8.0) : seconds;
      Log(Folder(t) + ": rendering " + Size(big) + " and " + Size(small) + ", " + Num(seconds) + " s");
      // The long trail's short stretch goes to a loop file, and the copy below writes the hidden
      // name; other trails encode straight to it. Both ways meet at the same renames.
      fs::path big_out = t.long_trail ? dir / ".tmp-loop-fhd.mp4" : Hidden(fhd);
      fs::path small_out = t.long_trail ? dir / ".tmp-loop-hd.mp4" : Hidden(hd);
      // The picture is drawn once at the larger size and scaled down for the smaller. Both streams
      // are split because a labelled filter output can be consumed only once.
      std::string graph = "color=c=black:s=" + Size(big) + ":r=" + std::to_string(o.fps) + ":d=" + Num(render) +
                          "," + RoadFilter(t.look) + ",split[big][tmp];[tmp]scale=" + std::to_string(small.width) +
                          ":" + std::to_string(small.height) + "[small];sine=frequency=" +
                          std::to_string(t.look.tone_hz) + ":sample_rate=44100:d=" + Num(render) +
                          ",volume=0.3,asplit[a1][a2]";
      // The output path must come last, since ffmpeg applies options to the next file named. The
      // faststart flag puts the index at the front, so playback can begin before the whole file
      // has arrived.
      auto encode = [&](const char* video, const char* audio, int rate, const fs::path& out) {
        return std::vector<std::string>{"-map",  video,   "-map", audio, "-c:v", "libx264", "-preset", "veryfast",
                                        "-b:v", std::to_string(rate) + "k", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                        "-b:a", std::to_string(audio_rate) + "k", "-movflags", "+faststart",
                                        out.string()};
      };
      std::vector<std::string> args = {"-filter_complex", graph};
      for (auto& a : encode("[big]", "[a1]", big_rate, big_out)) args.push_back(a);
      for (auto& a : encode("[small]", "[a2]", small_rate, small_out)) args.push_back(a);
      if (!Ffmpeg(args)) return false;
      if (t.long_trail) {
        for (auto [loop, out] : {std::pair{big_out, Hidden(fhd)}, std::pair{small_out, Hidden(hd)}}) {
          // The loop option belongs to the input and so precedes -i. It repeats without end, and
          // only -t stops it: 120 seconds from an 8 second stretch means 15 passes.
          if (!Ffmpeg({"-stream_loop", "-1", "-i", loop.string(), "-t", Num(seconds), "-c", "copy", "-movflags", "+faststart",
                       out.string()}))
            return false;
          fs::remove(loop, ec);
        }
      }
      // Reached only when both outputs are complete. If the second rename does not happen, the
      // next run finds one video missing and renders both.
      if (!Rename(Hidden(fhd), fhd) || !Rename(Hidden(hd), hd)) return false;
    }
    if (!Ready(cover)) {
      Log(Folder(t) + ": cover");
      // The frame is taken at 1 second, or halfway through clips shorter than 2 seconds. The cover
      // is at most 480 pixels wide and never enlarged; -2 keeps the proportions with an even
      // height.
      if (!Ffmpeg({"-ss", Num(std::min(1.0, seconds / 2)), "-i", fhd.string(), "-frames:v", "1", "-vf",
                   "scale='min(480,iw)':-2", "-q:v", "4", Hidden(cover).string()}) ||
          !Rename(Hidden(cover), cover))
        return false;
    }
    return true;
  }

  // Runs ffmpeg quietly, overwriting its output, with these arguments.
  bool Ffmpeg(const std::vector<std::string>& options) {
    std::vector<std::string> args = {o.ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    args.insert(args.end(), options.begin(), options.end());
    int rc = Run(args, errors);
    if (rc == 0) return true;
    return Fail("ffmpeg failed (" + std::to_string(rc) + "): " + Tail(errors));
  }

  bool Rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec || Fail("cannot rename " + from.string() + ": " + ec.message());
  }

  bool WriteIfChanged(const fs::path& file, const std::string& text) {
    {
      std::ifstream in(file, std::ios::binary);
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The iterators read the buffer directly and leave the stream's state alone, so a false
      // stream here means the file did not open, and it is then written.
      if (in && old == text) {
        Log(file.string() + " is up to date");
        return true;
      }
    }
    {
      std::ofstream out(Hidden(file), std::ios::binary | std::ios::trunc);
      out << text;
      // Flushing first brings out write errors still hidden in the buffer; the enclosing block
      // then closes the file before it is renamed.
      out.flush();
      if (!out) return Fail("cannot write " + Hidden(file).string());
    }
    if (!Rename(Hidden(file), file)) return false;
    Log("wrote " + file.string());
    return true;
  }

  static std::string Size(DemoOptions::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

  // The qualified name is needed because this member hides the free function.
  void Log(const std::string& line) const { server::Log(log, line); }
  bool Fail(const std::string& line) const {
    Log(line);
    return false;
  }

  fs::path trails;
  // Set by Make before the first ffmpeg run and deleted after the last trail, so it remains on
  // disk after a failure.
  fs::path errors;
  const DemoOptions& o;
  const LogSink& log;
};

// Two short generated tracks (a sine tone each, ffmpeg's MP3 encoder) in the demo account's music
// space; tracks already there are kept.
bool MakeDemoMusic(const fs::path& dataDir, const DemoOptions& o, const LogSink& log) {
  auto opened = OpenAccounts(dataDir);
  // The accounts are touched only when opening reported no error; a failed opening and an unknown
  // email both end as an empty user.
  auto user = opened.error.empty() ? opened.accounts->FindByEmail(DemoEmail) : std::nullopt;
  if (!user) {
    Log(log, "music: no demo account " + opened.error);
    return false;
  }
  const fs::path tmp = dataDir / "tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  const fs::path errors = tmp / ".ffmpeg-music-errors.txt";
  const std::pair<std::string_view, int> tracks[] = {{"Demo Tone A.mp3", 440}, {"Demo Tone E.mp3", 330}};
  for (const auto& [name, hz] : tracks) {
    const fs::path out = tmp / (".demo-tone-" + std::to_string(hz) + ".mp3");
    const int rc = Run({o.ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=8", "-c:a",
                        "libmp3lame", "-b:a", "64k", out.string()},
                       errors);
    std::string error = rc == 0 ? AddMusicTrack(*opened.store, dataDir, user->id, name, out)
                                : "ffmpeg failed (" + std::to_string(rc) + "): " + Tail(errors);
    // Removed before the error check, so neither outcome leaves the temporary track behind.
    fs::remove(out, ec);
    if (!error.empty()) {
      Log(log, "music: " + error);
      return false;
    }
  }
  fs::remove(errors, ec);
  Log(log, "music: two tracks in the demo account's space");
  return true;
}

}  // namespace

bool MakeDemoData(const fs::path& dataDir, const DemoOptions& options, const LogSink& log) {
  // Everything made here, by ffmpeg too, is the server's alone whatever the caller's umask.
  struct PrivateFiles {
    // The mask is process-wide and inherited by the ffmpeg children; 077 turns a requested 0666
    // into 0600. The destructor restores the old mask on each way out.
    const mode_t old = ::umask(077);
    ~PrivateFiles() { ::umask(old); }
  } private_files;
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  // The umask affects only what is newly created, so a data directory that already existed is
  // narrowed explicitly.
  fs::permissions(dataDir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // The account first: it needs no ffmpeg, and a rider can log in while trails are remade.
  const bool account = MakeDemoAccount(dataDir, log);
  // The trails are made even if the account failed, but the music is then skipped because it needs
  // that account's space.
  return Maker(dataDir, options, log).Make() && account && MakeDemoMusic(dataDir, options, log);
}

}  // namespace cadro::server
