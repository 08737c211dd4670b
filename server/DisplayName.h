#pragma once

// The one rule for names other riders see, for the accounts and the communication server alike:
// valid UTF-8, kept in NFC, without control characters (C0, DEL, C1), line or paragraph
// separators, bidi embeddings, overrides, isolates or marks, or byte-order marks; not blank once
// white space and invisible characters are set aside; at most MaxDisplayNameChars code points.
// Outer white space is trimmed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cadro::server {

inline constexpr size_t MaxDisplayNameChars = 64;

// The name in its stored form, or nullopt when it breaks the rule.
std::optional<std::string> CheckDisplayName(std::string_view name);

// The name with what the rule forbids taken out and cut to the length cap (never inside a
// character); nullopt when nothing visible is left or it is not UTF-8.
std::optional<std::string> CleanDisplayName(std::string_view name);

// NFC, then full case folding: the form emails are stored and looked up in. nullopt when the
// text is not valid UTF-8.
std::optional<std::string> FoldedNfc(std::string_view text);

}  // namespace cadro::server
