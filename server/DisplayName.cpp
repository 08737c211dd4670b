/*
 * Turns UTF-8 text into the stored form of a display name, or into a case-folded key for lookups.
 * Bytes are decoded to code points, judged or filtered one at a time, trimmed and composed to NFC,
 * then decoded again, because length and visibility are measured on the form that is stored. One
 * entry point refuses a bad name, another repairs it, and the third folds case without applying
 * the name rules. Failures, ICU errors included, come back as nullopt, and no state is kept
 * between calls.
 */
#include "server/DisplayName.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

namespace cadro::server {
namespace {

// The code points of valid UTF-8; nullopt for malformed, overlong or surrogate bytes.
std::optional<std::vector<UChar32>> CodePoints(std::string_view text) {
  std::vector<UChar32> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves i past the whole character and leaves c negative on an ill-formed sequence, so
    // one bad byte fails the whole text.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// Tab and newline count as control characters here. CheckDisplayName tests before it trims, so
// "Ann\n" is refused, while CleanDisplayName turns it into "Ann".
bool Forbidden(UChar32 c) {
  const auto type = u_charType(c);
  if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) return true;
  // Bidi embeddings, overrides, isolates and marks reorder the text around the name.
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C)
    return true;
  return c == 0xFEFF;
}

// Wider than white space: U+200B, for instance, is default-ignorable. Such characters may stand
// beside visible ones but cannot make up a name alone.
bool Invisible(UChar32 c) { return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

std::optional<std::string> Nfc(const std::vector<UChar32>& points) {
  icu::UnicodeString text;
  for (UChar32 c : points) text.append(c);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::vector<UChar32> Trimmed(std::vector<UChar32> points) {
  size_t first = 0, last = points.size();
  while (first < last && u_isUWhiteSpace(points[first])) ++first;
  while (last > first && u_isUWhiteSpace(points[last - 1])) --last;
  return {points.begin() + static_cast<std::ptrdiff_t>(first), points.begin() + static_cast<std::ptrdiff_t>(last)};
}

bool Visible(const std::vector<UChar32>& points) {
  for (UChar32 c : points)
    if (!Invisible(c)) return true;
  return false;
}

}  // namespace

// Length is counted after NFC: 64 pairs of "e" and U+0301 are 128 code points on input but 64 when
// stored, so they pass.
std::optional<std::string> CheckDisplayName(std::string_view name) {
  auto points = CodePoints(name);
  if (!points) return std::nullopt;
  for (UChar32 c : *points)
    if (Forbidden(c)) return std::nullopt;
  auto normal = Nfc(Trimmed(std::move(*points)));
  if (!normal) return std::nullopt;
  auto stored = CodePoints(*normal);
  if (!stored || stored->size() > MaxDisplayNameChars || !Visible(*stored)) return std::nullopt;
  return normal;
}

std::optional<std::string> CleanDisplayName(std::string_view name) {
  auto points = CodePoints(name);
  if (!points) return std::nullopt;
  std::erase_if(*points, Forbidden);
  auto normal = Nfc(Trimmed(std::move(*points)));
  if (!normal) return std::nullopt;
  auto stored = CodePoints(*normal);
  if (!stored) return std::nullopt;
  if (stored->size() > MaxDisplayNameChars) {
    stored->resize(MaxDisplayNameChars);
    // A cut may leave a combining mark's base behind or white space at the end: normalise again.
    normal = Nfc(Trimmed(std::move(*stored)));
    if (!normal) return std::nullopt;
    stored = CodePoints(*normal);
    if (!stored) return std::nullopt;
  }
  if (!Visible(*stored)) return std::nullopt;
  return normal;
}

// Full folding can lengthen text: "Straße" and "STRASSE" both become "strasse". White space is
// kept, so a caller that wants it trimmed does that first.
std::optional<std::string> FoldedNfc(std::string_view text) {
  auto points = CodePoints(text);
  if (!points) return std::nullopt;
  auto normal = Nfc(*points);
  if (!normal) return std::nullopt;
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(*normal);
  folded.foldCase();
  // Folding can undo NFC (a few letters fold to a decomposed pair): normalise once more.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString out = nfc->normalize(folded, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace cadro::server
