/*
 * Checks the text helpers on UTF-8 strings: normalisation, comparison, number formatting, trimming
 * and cutting. Comparisons that ignore case are ordinal, while culture comparison and number
 * formatting depend on the current locale, which those tests set for a scope. Most cases pair an
 * input with its exact expected result.
 */
#include <gtest/gtest.h>

#include "platform/Text.h"
#include "platform/testing/LocaleScope.h"

namespace {

using platform::Text;
using platform::testing::LocaleScope;

TEST(PlatformText, NormalisesToComposedForm) {
    EXPECT_EQ(Text::Nfc("e\xCC\x81"), "\xC3\xA9");  // e + combining acute -> é
    EXPECT_EQ(Text::Nfc("plain"), "plain");
}

TEST(PlatformText, CaseInsensitiveComparisonIsOrdinal) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The "Ä" pair shows that case folding goes beyond ASCII, and "abc" against "ab" that a mere
    // prefix is not equal.
    for (const Case& c : {Case{"Track.MP3", "track.mp3", true}, Case{"ÄRGER", "ärger", true},
                          Case{"a", "b", false}, Case{"abc", "ab", false}, Case{"", "", true}}) {
        EXPECT_EQ(Text::EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
    // By bytes 'B' (0x42) comes before 'a' (0x61), so a negative result shows that case is folded
    // before ordering.
    EXPECT_LT(Text::CompareIgnoreCase("apple", "Banana"), 0);
    EXPECT_GT(Text::CompareIgnoreCase("b", "A"), 0);
}

TEST(PlatformText, CultureCompareUsesTheLocaleCollation) {
    LocaleScope locale("de_DE");
    EXPECT_LT(Text::CompareCulture("Äpfel", "Birnen"), 0);  // byte order would put Ä after B
    EXPECT_LT(Text::CompareCulture("apple", "Banana"), 0);
    EXPECT_EQ(Text::CompareCulture("same", "same"), 0);
}

TEST(PlatformText, FixedFormatUsesTheLocaleSeparator) {
    struct Case {
        const char* locale;
        double value;
        int decimals;
        const char* expected;
    };
    // Halves round away from zero: 2.25 gives "2,3", not "2,2", and 0.5 gives "1". Thousands are
    // not grouped, and -0.01 rounds to a zero without a sign.
    for (const Case& c : {Case{"en_US", 1.5, 1, "1.5"}, Case{"de_DE", 1.5, 1, "1,5"}, Case{"fr_FR", 2.25, 1, "2,3"},
                          Case{"en_US", 1023.6, 0, "1024"}, Case{"en_US", 0.5, 0, "1"},
                          Case{"en_US", 123456.0, 0, "123456"}, Case{"en_US", -0.01, 1, "0.0"}}) {
        LocaleScope locale(c.locale);
        EXPECT_EQ(Text::FormatFixed(c.value, c.decimals), c.expected) << c.locale << " " << c.value;
    }
}

TEST(PlatformText, TrimAndBlankUseUnicodeWhiteSpace) {
    EXPECT_EQ(Text::Trim("  a b \t\n"), "a b");
    EXPECT_EQ(Text::Trim("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
    EXPECT_EQ(Text::Trim(""), "");
    EXPECT_TRUE(Text::IsBlank(" \t"));
    EXPECT_TRUE(Text::IsBlank("\xC2\xA0"));
    // An optional that holds no string counts as blank.
    EXPECT_TRUE(Text::IsNullOrBlank(std::optional<std::string>()));
    EXPECT_FALSE(Text::IsBlank(" x "));
}

TEST(PlatformText, SuffixesAndLastParts) {
    EXPECT_TRUE(Text::EndsWithIgnoreCase("video.MP4.DOWNLOADING", ".downloading"));
    // The text is shorter than the suffix, which must give false.
    EXPECT_FALSE(Text::EndsWithIgnoreCase("ing", ".downloading"));
    EXPECT_EQ(Text::ToLower("Song.MP3"), "song.mp3");
    EXPECT_EQ(Text::AfterLast("a/b/c.mp4", '/'), "c.mp4");
    // Without the separator the whole text comes back; with the separator at the end the result is
    // empty.
    EXPECT_EQ(Text::AfterLast("plain", '/'), "plain");
    EXPECT_EQ(Text::AfterLast("dir/", '/'), "");
}

}  // namespace
