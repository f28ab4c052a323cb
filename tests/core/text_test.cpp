#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextConversion, EmptyAndReplacement) {
    EXPECT_EQ(wideToUtf8(u""), "");
    EXPECT_EQ(utf8ToWide(""), u"");
    EXPECT_EQ(wideToUtf8(std::u16string{char16_t(0xD83C)}), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8ToWide(std::string("x\0y", 3)), std::u16string(u"x\0y", 3));
    EXPECT_EQ(wideToUtf8(utf8ToWide("Příliš žluťoučký kůň")), "Příliš žluťoučký kůň");
}

TEST(TextUrls, UrlPathEnd) {
    const struct {
        std::string text;
        size_t end;
    } cases[] = {
        {"HTTP://h/a?b#c", 10}, {"https://h/a#x?y", 11}, {"C:\\dir\\a?b", 10},
        {"file:///a?b", 11},    {"http://h/a", 10},      {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(urlPathEnd(c.text), c.end) << c.text;
}

TEST(TextUrls, HasExtension) {
    const struct {
        std::string text;
        const char* ext;
        bool want;
    } cases[] = {
        {"http://h/list.M3U8?token=1", ".m3u8", true},
        {".m3u", ".m3u8", false},
        {"C:\\music\\b.mp4", ".mp4", true},
        {"C:\\music\\b.mp4", ".MP4", true},
        {"C:\\music\\b.mp4?x", ".mp4", false},
        {"https://h/a.mp4#frag", ".mp4", true},
        {"/x/a.mp3", ".mp4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasExtension(c.text, c.ext), c.want) << c.text << " " << c.ext;
}

TEST(TextPaths, ToLongPath) {
    const std::u16string drive239 = u"C:\\" + std::u16string(236, u'a');
    EXPECT_EQ(drive239.size(), 239u);
    EXPECT_EQ(toLongPath(drive239), drive239);

    std::u16string slashed = u"C:/" + std::u16string(230, u'a') + u"/bcdefg";
    ASSERT_EQ(slashed.size(), 240u);
    std::u16string back = slashed;
    for (char16_t& c : back)
        if (c == u'/') c = u'\\';
    EXPECT_EQ(toLongPath(slashed), u"\\\\?\\" + back);

    const std::u16string unc = u"//server/share/" + std::u16string(240, u'x');
    std::u16string uncBack = unc.substr(2);
    for (char16_t& c : uncBack)
        if (c == u'/') c = u'\\';
    EXPECT_EQ(toLongPath(unc), u"\\\\?\\UNC\\" + uncBack);

    const std::u16string relative = u"dir/" + std::u16string(296, u'r');
    EXPECT_EQ(toLongPath(relative), relative);

    for (const std::u16string prefix : {u"\\\\?\\", u"\\\\.\\"}) {
        const std::u16string p = prefix + u"C:\\" + std::u16string(400, u'z');
        EXPECT_EQ(toLongPath(p), p);
    }
    const std::u16string noSep = u"X:" + std::u16string(300, u'y');
    EXPECT_EQ(toLongPath(noSep), noSep);
    const std::u16string anyFirst = u"7:\\" + std::u16string(300, u'q');
    EXPECT_EQ(toLongPath(anyFirst), u"\\\\?\\" + anyFirst);
}

TEST(TextCommandLine, QuoteArgument) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"", u"\"\""},
        {u"a b", u"\"a b\""},
        {u"C:\\dir\\", u"\"C:\\dir\\\\\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"a\\\\b", u"\"a\\\\b\""},
        {u"tab\there", u"\"tab\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.in), c.out) << wideToUtf8(c.in);
}

TEST(TextUrls, IsHttpUrl) {
    const struct {
        std::u16string in;
        bool want;
    } cases[] = {
        {u"HtTpS://x", true}, {u"http://", true}, {u"https://", true}, {u"http:/x", false},
        {u"http:", false},    {u"ftp://x", false}, {u"", false},       {u"htt\u0440://x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHttpUrl(c.in), c.want) << wideToUtf8(c.in);
}

TEST(TextPaths, IsNetworkPath) {
    const struct {
        std::string in;
        bool want;
    } cases[] = {
        {"\\\\srv\\share", true}, {"/\\srv", true}, {"//srv/share", true}, {"\\/x", true},
        {"Z:", false},            {"Z:x", false},   {"Z:\\dir", false},    {"relative/dir", false},
        {"/", false},             {"/tmp", false},  {"/proc/self", false}, {"", false},
        {"/no/such/folder/here", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isNetworkPath(c.in), c.want) << c.in;
}

TEST(TextCase, AsciiLowerOnly) {
    EXPECT_EQ(asciiLowerCopy("ABC.EXE"), "abc.exe");
    EXPECT_EQ(asciiLowerCopy("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays
    EXPECT_EQ(toLowerAscii("CON@[Z]"), "con@[z]");
}

TEST(TextCut, TruncateUtf8) {
    const std::string s = "a\xC3\xA9";
    EXPECT_EQ(truncateUtf8(s, 2), "a");
    EXPECT_EQ(truncateUtf8(s, 3), s);
    EXPECT_EQ(truncateUtf8(s, 10), s);
    EXPECT_EQ(truncateUtf8(s, 0), "");
    EXPECT_EQ(truncateUtf8("\xE2\x82\xAC", 2), "");
    EXPECT_EQ(truncateUtf8("ab\xF0\x9F\x8E\xB5", 5), "ab");
}

}  // namespace
