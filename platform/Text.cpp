/*
 * Converts UTF-8 text to ICU's UTF-16 strings and back to normalise, fold, collate, trim and
 * lower-case it, and formats decimals for the default locale. Case folding, lower-casing and the
 * blank test first try a path that handles ASCII bytes directly, and go through ICU only when they
 * meet a byte of 0x80 or above. Where an ICU call reports an error status, the code falls back to
 * the unchanged text, byte order or ".", so callers see no error.
 */
#include "platform/Text.h"

#include <unicode/coll.h>
#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace platform {

namespace {
icu::UnicodeString FromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string ToUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

int Sign(int value) { return (value > 0) - (value < 0); }

// Fast paths for the common all-ASCII case, where full case folding is plain lower-casing.
bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string Text::Nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance is a singleton owned by ICU, so it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normalized = nfc->normalize(FromUtf8(text), status);
    return U_SUCCESS(status) ? ToUtf8(normalized) : std::string(text);
}

bool Text::EqualsIgnoreCase(std::string_view a, std::string_view b) { return CompareIgnoreCase(a, b) == 0; }

int Text::CompareIgnoreCase(std::string_view a, std::string_view b) {
    if (IsAscii(a) && IsAscii(b)) {
        const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
        // A text that is a prefix of the other sorts first: "ab" against "ABC" gives -1. These end
        // checks must come before the iterators are dereferenced.
        if (ia == a.end()) return ib == b.end() ? 0 : -1;
        if (ib == b.end()) return 1;
        return Sign(AsciiLower(*ia) - AsciiLower(*ib));
    }
    // Full folding can change the length: "ß" folds to "ss" and so equals "SS".
    return Sign(FromUtf8(a).caseCompare(FromUtf8(b), U_FOLD_CASE_DEFAULT));
}

struct Text::CultureOrder::Collator {
    std::unique_ptr<icu::Collator> icu;
};

Text::CultureOrder::CultureOrder() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_SUCCESS(status) && made) collator = std::make_unique<Collator>(Collator{std::move(made)});
}

// Defined here, where Collator is a complete type, because the unique_ptr member needs that to
// delete it.
Text::CultureOrder::~CultureOrder() = default;

int Text::CultureOrder::Compare(std::string_view a, std::string_view b) const {
    if (!collator) return Sign(a.compare(b));
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult result =
        collator->icu->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                   icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    return U_SUCCESS(status) ? static_cast<int>(result) : Sign(a.compare(b));
}

int Text::CompareCulture(std::string_view a, std::string_view b) { return CultureOrder().Compare(a, b); }

std::string Text::DecimalSeparator() {
    UErrorCode status = U_ZERO_ERROR;
    icu::DecimalFormatSymbols symbols(icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return ".";
    return ToUtf8(symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
}

std::string Text::FormatFixed(double value, int decimals) {
    if (decimals < 0) decimals = 0;
    const double scale = std::pow(10.0, decimals);
    // Rounding first matters because printf typically rounds an exact tie to even: 0.125 with 2
    // decimals becomes 12.5, then 13, and prints "0.13" instead of "0.12".
    const double rounded = std::round(value * scale) / scale;  // half away from zero
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, rounded);
    std::string out(buffer);
    // No "-0.0" for tiny negatives.
    if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    if (auto dot = out.find('.'); dot != std::string::npos) out.replace(dot, 1, DecimalSeparator());
    return out;
}

std::string Text::Trim(std::string_view text) {
    icu::UnicodeString s = FromUtf8(text);
    int32_t start = 0;
    int32_t end = s.length();
    while (start < end && u_isUWhiteSpace(s.char32At(start))) start = s.moveIndex32(start, 1);
    while (end > start) {
        int32_t previous = s.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(s.char32At(previous))) break;
        end = previous;
    }
    // With nothing to trim, the input bytes are returned as they came, without the round trip
    // through UTF-16.
    if (start == 0 && end == s.length()) return std::string(text);
    return ToUtf8(s.tempSubStringBetween(start, end));
}

bool Text::IsBlank(std::string_view text) {
    // Fast path for the common all-ASCII case.
    for (unsigned char c : text) {
        // Everything before this byte was blank, so Trim decides for the whole text.
        if (c >= 0x80) return Trim(text).empty();
        if (c != ' ' && (c < '\t' || c > '\r')) return false;
    }
    return true;
}

std::string Text::ToLower(std::string_view text) {
    if (IsAscii(text)) {
        std::string lower(text);
        for (char& c : lower) c = AsciiLower(c);
        return lower;
    }
    icu::UnicodeString s = FromUtf8(text);
    // The root locale keeps the result the same for every user; under Turkish rules "I" would
    // become a dotless "ı".
    s.toLower(icu::Locale::getRoot());
    return ToUtf8(s);
}

bool Text::EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    if (suffix.size() > text.size()) {
        return false;
    }
    return EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view Text::AfterLast(std::string_view text, char separator) {
    auto at = text.rfind(separator);
    // The result points into `text` and is empty when the separator comes last.
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

}  // namespace platform
