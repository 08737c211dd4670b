/*
 * Keeps at most one fault rule and hands copies of it to matching requests. Set parses and checks
 * the whole body into a local rule without the lock and swaps it in at the end, so a refused body
 * leaves the current rule alone and Take cannot see a half-built one.
 */
#include "server/TestFaults.h"

#include <nlohmann/json.hpp>

namespace cadro::server {

using nlohmann::json;

std::string TestFaults::Set(std::string_view body) {
  FaultRule r;
  bool empty = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (!empty) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "the body is not a JSON object";
    for (const auto& item : j.items()) {
      const std::string& key = item.key();
      const json& value = item.value();
      // Refuses rather than clamps: 1.5, "5" and 60001 for delay_ms all fail.
      auto integer = [&](int64_t& out, int64_t lo, int64_t hi) {
        if (!value.is_number_integer() || value.get<int64_t>() < lo || value.get<int64_t>() > hi) return false;
        out = value.get<int64_t>();
        return true;
      };
      auto flag = [&](bool& out) {
        if (!value.is_boolean()) return false;
        out = value.get<bool>();
        return true;
      };
      int64_t status = 0;
      // Stays false for an unknown key, so that and a bad value share one refusal.
      bool ok = false;
      if (key == "path") {
        ok = value.is_string();
        if (ok) r.path = value.get<std::string>();
      } else if (key == "times") {
        ok = integer(r.times, 0, 1'000'000);
      } else if (key == "status") {
        ok = integer(status, 100, 599);
        r.status = static_cast<int>(status);
      } else if (key == "delay_ms") {
        ok = integer(r.delay_ms, 0, 60'000);
      } else if (key == "cut_after") {
        ok = integer(r.cut_after, 0, INT64_MAX);
      } else if (key == "ignore_range") {
        ok = flag(r.ignore_range);
      } else if (key == "omit_length") {
        ok = flag(r.omit_length);
      } else if (key == "omit_content_range") {
        ok = flag(r.omit_content_range);
      }
      if (!ok) return "bad or unknown key \"" + key + "\"";
    }
    // "{}" clears; stored as a rule, it would match every path.
    empty = j.empty();
  }
  std::scoped_lock lock(mutex);
  if (empty)
    rule.reset();
  else
    rule = std::move(r);
  return {};
}

void TestFaults::Clear() {
  std::scoped_lock lock(mutex);
  rule.reset();
}

// Prefix match, so an empty rule path matches everything.
std::optional<FaultRule> TestFaults::Take(std::string_view path) {
  std::scoped_lock lock(mutex);
  if (!rule || path.substr(0, rule->path.size()) != rule->path) return std::nullopt;
  FaultRule taken = *rule;
  // With times 2, the first call leaves 1 and the second clears the rule; 0 is not counted down.
  if (rule->times > 0 && --rule->times == 0) rule.reset();
  return taken;
}

bool IsLoopbackAddress(std::string_view a) {
  constexpr std::string_view mapped = "::ffff:";
  if (a.substr(0, mapped.size()) == mapped) a.remove_prefix(mapped.size());
  return a == "::1" || a.substr(0, 4) == "127.";
}

}  // namespace cadro::server
