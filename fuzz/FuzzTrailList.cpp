// The server's trail list into listed entries: whatever the document names, every file an entry
// reads or writes on the phone lies inside the cache folder.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "trails/TrailContents.h"
#include "trails/TrailEntry.h"

namespace fs = std::filesystem;

namespace {

const fs::path CacheDir = "/cache/trails";

void Inside(const fs::path& p) {
  const fs::path n = p.lexically_normal();
  auto [r, q] = std::mismatch(CacheDir.begin(), CacheDir.end(), n.begin(), n.end());
  if (r != CacheDir.end() || q == n.end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = cadro::TrailContents::Read(text);
  if (!read.contents) {
    if (read.error.empty()) std::abort();
    return 0;
  }
  if (read.contents->url_base.empty()) std::abort();
  for (const auto& entry : cadro::TrailEntry::BuildAll(*read.contents, CacheDir)) {
    if (!entry || !entry->Data->id || entry->Id().empty()) std::abort();
    Inside(entry->LocalDir);
    Inside(entry->CachePath());
    Inside(entry->PartialPath());
    if (entry->CoverPath()) Inside(*entry->CoverPath());
    (void)entry->BestUrl();
    (void)entry->CoverUrl();
    (void)entry->Details();
  }
  return 0;
}
