#pragma once

// `cadro-server demo-data DIR`: a data folder the HTTPS server serves as is. It holds
// DIR/trails/contents.json and one folder per trail with two flat video variants of a generated
// road (ffmpeg: a picture drawn per pixel with `geq`, a sine tone as the sound track) and a cover.
// Three short trails and one long one for download tests. Also the demo account (Accounts.h):
// a random password, written to DIR/demo-login.txt (mode 0600).
//
// Everything it makes is the server's alone (umask 077 while it runs, the folder 0700), whatever
// the caller's umask; it changes the process's umask for that time, so call it where nothing else
// makes files meanwhile.
//
// Idempotent: every file is made under a hidden temporary name (which the server never serves)
// and renamed when whole; files already there are kept, so changing the sizes below needs a
// fresh folder. contents.json is rewritten only when its text changes.

#include <filesystem>
#include <string>

#include "server/ServerLog.h"

namespace cadro::server {

struct DemoOptions {
  struct Size {
    int width;
    int height;  // both even, for 4:2:0 video
  };
  double short_seconds = 6;
  double long_seconds = 180;
  int fps = 25;
  Size hd{640, 360};        // "V_HD" of the short trails
  Size fhd{960, 540};       // "V_FHD" of the short trails
  Size long_hd{426, 240};   // the long trail, at a low bit rate
  Size long_fhd{640, 360};
  std::string url_base = "https://localhost/trails/";
  std::string ffmpeg = "ffmpeg";  // looked up on PATH
};

// false (logged) when ffmpeg is missing or fails, or a file cannot be written.
[[nodiscard]] bool MakeDemoData(const std::filesystem::path& dataDir, const DemoOptions& options, const LogSink& log);

}  // namespace cadro::server
