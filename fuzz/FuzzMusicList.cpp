// The server's music list: every name kept becomes a file in the music folder, so none may hold a
// path separator or name a folder; track sizes are never negative.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/AppLog.h"
#include "music/MyMusic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto list = cadro::MyMusic::ReadList(json);
  cadro::AppLog::pending().Clear();  // each left-out name is logged
  if (!list) return 0;
  for (const auto& [name, bytes] : list->tracks) {
    if (name.empty() || name == "." || name == ".." || bytes < 0) std::abort();
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) std::abort();
  }
  return 0;
}
