// The server's audio channel list: any body reads as nothing or as channels that each have a
// name to show and a group to join, trimmed.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "voice/AudioChannels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto list = cadro::AudioChannels::Parse(json);
  if (!list) return 0;
  for (const auto& c : *list) {
    if (c.name.empty() || c.group.empty()) std::abort();
    if (c.name.front() == ' ' || c.name.back() == ' ' || c.group.front() == ' ' || c.group.back() == ' ') std::abort();
  }
  return 0;
}
