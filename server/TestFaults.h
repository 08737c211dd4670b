#pragma once

// Failure injection for client tests, compiled in but reachable only when the server runs with
// --test-faults, and then only from loopback addresses (others get 403; the faults never touch
// their requests).
//
//   POST   /_test/faults   body: a JSON object, replacing the current rule ("{}" or empty clears)
//   DELETE /_test/faults   clears the rule
//
// Keys of the rule (unknown keys and wrong types are refused with 400, so a typo in a test
// fails loudly instead of testing nothing):
//   "path"           only requests whose path starts with this text (default: every path)
//   "times"          the rule applies to this many matching requests, then clears (0: until cleared)
//   "status"         answer with this status and an empty body instead of the content
//   "delay_ms"       wait this long before answering (at most 60000)
//   "cut_after"      send only this many body bytes, then close the connection
//   "ignore_range"   answer a Range request with 200 and the whole body
//   "omit_length"    send the body chunked, without Content-Length (HEAD: no length either)
//   "omit_content_range"  a 206 answer without Content-Range, so only Content-Length is left
//
// Threads: any HTTPS worker thread; one mutex guards the rule.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cadro::server {

struct FaultRule {
  std::string path;
  int64_t times = 0;
  int status = 0;
  int64_t delay_ms = 0;
  int64_t cut_after = -1;  // -1: no cut
  bool ignore_range = false;
  bool omit_length = false;
  bool omit_content_range = false;
};

class TestFaults {
 public:
  // Replaces the rule from a request body; the reason when refused (the rule is then unchanged).
  [[nodiscard]] std::string Set(std::string_view body);
  void Clear();
  // The rule when it applies to this path, counting one use of "times".
  std::optional<FaultRule> Take(std::string_view path);

 private:
  std::mutex mutex;  // guards rule
  std::optional<FaultRule> rule;
};

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackAddress(std::string_view address);

}  // namespace cadro::server
