/*
 * Pins the UTF-8 and UTF-16 conversions and the strict UTF-8 check to exact results. Both
 * conversion tests walk tables with the same row type but feed opposite columns, so malformed
 * input sits in the column being converted. Conversion replaces malformed input with U+FFFD and
 * carries on, while the strict check refuses it.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// The count of U+FFFD matters: a cut-off but so far valid prefix such as E2 82 gives one, while in
// E0 80 AF no two bytes fit together, so it gives three.
TEST(Unicode, Utf8ToUtf16Table) {
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two-byte", "a\xC3\xA9", u"a\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"truncated sequence at end", "a\xE2\x82", u"a\uFFFD"},
        {"truncated sequence mid", "\xE2\x82z", u"\uFFFDz"},
        {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead", "\xFF", u"\uFFFD"},
    };
    for (const Utf8Case& c : cases) EXPECT_EQ(platform::utf8ToUtf16(c.utf8), c.utf16) << c.name;
}

// In the reversed pair neither half finds its partner, so each becomes its own EF BF BD.
TEST(Unicode, Utf16ToUtf8Table) {
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"pair", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
        {"lone high surrogate", "a\xEF\xBF\xBD" "b", std::u16string{u'a', char16_t(0xD800), u'b'}},
        {"lone low surrogate", "\xEF\xBF\xBD", std::u16string{char16_t(0xDC00)}},
        {"high surrogate at end", "x\xEF\xBF\xBD", std::u16string{u'x', char16_t(0xDBFF)}},
        {"reversed pair", "\xEF\xBF\xBD\xEF\xBF\xBD", std::u16string{char16_t(0xDC00), char16_t(0xD800)}},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Utf8Case& c : cases) EXPECT_EQ(platform::utf16ToUtf8(c.utf16), c.utf8) << c.name;
}

TEST(Unicode, StrictUtf8) {
    EXPECT_TRUE(platform::isStrictUtf8(""));
    EXPECT_TRUE(platform::isStrictUtf8("p\xC5\x99\xC3\xADklad"));
    EXPECT_FALSE(platform::isStrictUtf8("\xC0\x80"));
    EXPECT_FALSE(platform::isStrictUtf8("\xED\xB0\x80"));
    EXPECT_FALSE(platform::isStrictUtf8("ab\xE2"));
}

}  // namespace
