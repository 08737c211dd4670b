// The group session's message handlers fed what a server could send, in any order: any action
// with any data, as text or not JSON at all. No socket: the session is driven by hand.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "CommClient/Session.h"

using LibCommClient::Bytes;
using LibCommClient::Session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  size_t passedOn = 0;
  Session session("127.0.0.1", 9, nullptr, [&](const Bytes&) {
    ++passedOn;
    return 0;
  });
  // A join is pending half the time, so the member list and error replies complete it.
  std::optional<LibCommClient::JoinTask> join;
  if (in.ConsumeBool()) {
    try {
      join.emplace(session.JoinGroup("fuzz"));
    } catch (const std::exception&) {
      // Not connected: the send throws and no join is pending.
    }
  }
  while (in.remaining_bytes() > 0) {
    const std::string text = in.ConsumeRandomLengthString(4096);
    session.OnTcpMessage(Bytes(text.begin(), text.end()));
    for (const auto& [id, member] : session.Members())
      if (!member) std::abort();
    (void)session.Group();
  }
  return 0;
}
