/*
 * Runs tables of literal inputs through two URL functions. resolveUrl joins a base and a reference
 * into an http(s) URL and answers with an empty string when it refuses. isValidHttpUrl judges one
 * complete URL with the same 2000-byte limit and also turns away malformed UTF-8. The tests share
 * no state, and a failed row prints its input.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The join is textual: everything after the base's last path slash is replaced, and dot segments
// stay. So "?x=1" on /a/b.m3u8 gives /a/?x=1, and "../c.ts" gives /a/../c.ts. "1a:b" counts as a
// path because a scheme cannot start with a digit.
TEST(ResolveUrl, References) {
    const struct {
        std::string base, reference, expected;
    } cases[] = {
        {"http://h/a/b.m3u8?t=1", "seg1.ts", "http://h/a/seg1.ts"},
        {"http://h/a/b.m3u8?t=1", "?x=1", "http://h/a/?x=1"},
        {"http://h/a/b.m3u8?t=1", "../c.ts", "http://h/a/../c.ts"},
        {"http://h/a/b.m3u8#f", "#g", "http://h/a/#g"},
        {"http://h", "x.ts", "http://h/x.ts"},
        {"http://h?q=1", "x.ts", "http://h/x.ts"},
        {"https://h:8443/a/b", "/c", "https://h:8443/c"},
        {"http://h", "/c", "http://h/c"},
        // A base without a path: the authority ends at its query, as the host check reads it.
        {"http://h?q=1", "/c", "http://h/c"},
        {"http://h#f", "/c", "http://h/c"},
        {"HTTPS://h/a", "//cdn/x", "HTTPS://cdn/x"},
        {"http://h/a", "HTTP://Other/X", "HTTP://Other/X"},
        {"", "HTTP://Other/X", "HTTP://Other/X"},
        {"garbage", "https://o/x", "https://o/x"},
        {"http://h/a/", "1a:b", "http://h/a/1a:b"},
        {"http://h/a/", "a+b-c.d", "http://h/a/a+b-c.d"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveUrl(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
}

TEST(ResolveUrl, Refusals) {
    const std::string base = "http://h/a/b";
    const struct {
        // Rows that use the shared base blame the reference; the last four vary the base instead.
        std::string base, reference;
    } cases[] = {
        {base, ""},
        {base, "ftp://x/y"},
        {base, "data:abc"},
        {base, "C:\\x"},
        {base, "mailto:a"},
        {base, "file:///etc/passwd"},
        {base, "a b"},
        {base, "a\tb"},
        {base, "a\x7F"},
        {base, "a\nb"},
        {base, "http://"},
        {base, "http://?x"},
        {base, "x\xC0\x80"},           // overlong
        {base, "x\xED\xA0\x80"},       // an encoded surrogate
        {base, "x\xF4\x90\x80\x80"},   // above U+10FFFF
        {base, "x\xE2\x82"},           // cut short
        {"", "x.ts"},
        {"h/a", "x.ts"},
        {"ab", "//x"},
        {"ftp://h/a", "x"},  // resolves, but not to http(s)
    };
    for (const auto& c : cases) EXPECT_EQ(resolveUrl(c.base, c.reference), "") << c.base << " + " << c.reference;
}

TEST(ResolveUrl, LengthLimitAndUtf8) {
    const std::string base = "http://h/";
    // The limit counts the joined result: the base is 9 bytes, so 1991 letters reach exactly 2000
    // and one more is refused.
    const std::string at2000(2000 - base.size(), 'a');
    EXPECT_EQ(resolveUrl(base, at2000), base + at2000);
    EXPECT_EQ(resolveUrl(base, at2000 + "a"), "");
    // Sequences of two, three and four bytes come through unchanged, without percent-encoding.
    EXPECT_EQ(resolveUrl(base, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"), base + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5");
}

// F4 8F BF BF encodes U+10FFFF, the highest code point. The last row passes its length, 10,
// because a plain literal would end at the NUL and become a different URL.
TEST(IsValidHttpUrl, Table) {
    const struct {
        std::string url;
        bool valid;
    } cases[] = {
        {"http://", false},
        {"HTTPS://h", true},
        {"http://h", true},
        {"http://h/" + std::string(1991, 'a'), true},   // 2000 bytes
        {"http://h/" + std::string(1992, 'a'), false},  // 2001 bytes
        {"http://h/a b", false},
        {"http://h/\xC0", false},
        {"http://h/\xF4\x8F\xBF\xBF", true},
        {"http:/h", false},
        {"ftp://h/x", false},
        {"http:///x", false},
        {std::string("http://h/\0", 10), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidHttpUrl(c.url), c.valid) << c.url;
}

}  // namespace
