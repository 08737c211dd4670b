#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Text helpers over ICU. Texts are UTF-8; "the locale" is ICU's default locale (the user's).
class Text {
public:
    // Unicode normalisation form C.
    static std::string Nfc(std::string_view text);

    // Ordinal comparison after full case folding, independent of the locale.
    static bool EqualsIgnoreCase(std::string_view a, std::string_view b);
    static int CompareIgnoreCase(std::string_view a, std::string_view b);

    // Collation order of the locale: negative, 0 or positive. Makes a collator per call: a sort
    // uses a CultureOrder.
    static int CompareCulture(std::string_view a, std::string_view b);

    // The locale's collation order with one collator for many comparisons.
    class CultureOrder {
    public:
        CultureOrder();
        ~CultureOrder();
        CultureOrder(const CultureOrder&) = delete;
        CultureOrder& operator=(const CultureOrder&) = delete;
        int Compare(std::string_view a, std::string_view b) const;

    private:
        struct Collator;
        std::unique_ptr<Collator> collator;  // null when the locale has none: byte order then
    };

    // The locale's decimal separator, e.g. "." or ",".
    static std::string DecimalSeparator();
    // `value` rounded half away from zero to `decimals` places, with the locale's decimal
    // separator and no grouping.
    static std::string FormatFixed(double value, int decimals);

    // White space is Unicode's White_Space property.
    static std::string Trim(std::string_view text);
    static bool IsBlank(std::string_view text);
    static bool IsNullOrBlank(const std::optional<std::string>& text) { return !text || IsBlank(*text); }
    // Only spaces, tabs, CR and LF: for protocol and file lines, where nothing else counts.
    static std::string_view TrimAscii(std::string_view text) {
        constexpr std::string_view Blank = " \t\r\n";
        const auto first = text.find_first_not_of(Blank);
        if (first == std::string_view::npos) return {};
        return text.substr(first, text.find_last_not_of(Blank) - first + 1);
    }

    // Lower case by Unicode's locale-independent rules.
    static std::string ToLower(std::string_view text);
    static bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);

    // Saved lists are UTF-8 with a byte-order mark; readers skip one.
    static constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
    static std::string_view SkipByteOrderMark(std::string_view text) {
        return text.starts_with(ByteOrderMark) ? text.substr(ByteOrderMark.size()) : text;
    }

    // The text after the last `separator`; the whole text when it holds none.
    static std::string_view AfterLast(std::string_view text, char separator);
};

}  // namespace platform
