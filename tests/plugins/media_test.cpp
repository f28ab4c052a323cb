// Prepared media and their locators: accepted and refused shapes, and the headers.
#include <gtest/gtest.h>

#include <functional>

#include "plugins/media.h"

namespace {

using plugins::Json;

// Runs prepared-media results through the validator and checks its verdicts, then checks how
// headers are read out of a locator. The base result is valid and holds one audio locator; a row's
// lambda changes a fresh copy of it, and the verdict must match the row's flag. Header rows are
// tried twice, once directly and once inside a prepared-media result, so both entry points must
// agree. The last test covers extraction, which leaves out a bad header where validation refuses
// the whole result.
Json base() {
    return Json::parse(R"({"sessionId":"s","startMs":0,"live":false,
                          "audio":{"kind":"url","url":"https://h/a.m3u8","transport":"hls"}})");
}

// The patch edits the JSON in place, and the label is printed only when the verdict is wrong, so
// it should tell the rows apart.
struct Case {
    const char* what;
    std::function<void(Json&)> patch;
    bool valid;
};

// Names carry the index, X-H0 up to X-H(n-1), so the object really has n members. A repeated name
// would overwrite its predecessor and the 64/65 limit would not be reached.
Json headers(size_t n) {
    Json h = Json::object();
    for (size_t i = 0; i < n; ++i) h["X-H" + std::to_string(i)] = "v";
    return h;
}

TEST(Media, PreparedMedia) {
    const std::vector<Case> cases = {
        {"base", [](Json&) {}, true},
        {"audio null, no video", [](Json& m) { m["audio"] = nullptr; }, false},
        {"no locator at all", [](Json& m) { m.erase("audio"); }, false},
        {"audio null, video given", [](Json& m) { m["video"] = m["audio"]; m["audio"] = nullptr; }, true},
        {"both given", [](Json& m) { m["video"] = m["audio"]; }, true},
        {"bad video after good audio", [](Json& m) { m["video"] = {{"kind", "url"}}; }, false},
        {"audio not an object", [](Json& m) { m["audio"] = "https://h/"; }, false},
        {"no sessionId", [](Json& m) { m.erase("sessionId"); }, false},
        {"empty sessionId", [](Json& m) { m["sessionId"] = ""; }, false},
        {"no startMs", [](Json& m) { m.erase("startMs"); }, false},
        {"startMs max", [](Json& m) { m["startMs"] = 86400000; }, true},
        {"startMs over", [](Json& m) { m["startMs"] = 86400001; }, false},
        {"startMs float", [](Json& m) { m["startMs"] = 0.0; }, false},
        {"no live", [](Json& m) { m.erase("live"); }, false},
        {"live a number", [](Json& m) { m["live"] = 0; }, false},
        {"kind capitals", [](Json& m) { m["audio"]["kind"] = "URL"; }, false},
        {"kind 11 bytes", [](Json& m) { m["audio"]["kind"] = "urlurlurlur"; }, false},
        {"kind missing", [](Json& m) { m["audio"].erase("kind"); }, false},
        {"url prefix capitals", [](Json& m) { m["audio"]["url"] = "HTTPS://h/"; }, false},
        {"url http", [](Json& m) { m["audio"]["url"] = "http://h/"; }, true},
        {"url file", [](Json& m) { m["audio"]["url"] = "file:///tmp/a.mp3"; }, true},
        {"url other scheme", [](Json& m) { m["audio"]["url"] = "ftp://h/"; }, false},
        {"url with a space", [](Json& m) { m["audio"]["url"] = "https://h/a b"; }, true},
        {"url with a tab", [](Json& m) { m["audio"]["url"] = "https://h/a\tb"; }, false},
        {"url with CR LF", [](Json& m) { m["audio"]["url"] = "https://h/\r\nX: y"; }, false},
        {"url 32767 bytes", [](Json& m) { m["audio"]["url"] = "https://" + std::string(32767 - 8, 'a'); }, true},
        {"url 32768 bytes", [](Json& m) { m["audio"]["url"] = "https://" + std::string(32768 - 8, 'a'); }, false},
        {"transport capitals", [](Json& m) { m["audio"]["transport"] = "HLS"; }, false},
        {"transport prefix only", [](Json& m) { m["audio"]["transport"] = "https"; }, false},
        {"transport radio", [](Json& m) { m["audio"]["transport"] = "radio"; }, true},
        {"transport http", [](Json& m) { m["audio"]["transport"] = "http"; }, true},
        {"headers null", [](Json& m) { m["audio"]["headers"] = nullptr; }, false},
        {"headers an array", [](Json& m) { m["audio"]["headers"] = Json::array(); }, false},
        {"headers empty", [](Json& m) { m["audio"]["headers"] = Json::object(); }, true},
        {"64 headers", [](Json& m) { m["audio"]["headers"] = headers(64); }, true},
        {"65 headers", [](Json& m) { m["audio"]["headers"] = headers(65); }, false},
    };
    for (const Case& c : cases) {
        // A new base for each row keeps one patch from leaking into the next.
        Json m = base();
        c.patch(m);
        EXPECT_EQ(plugins::checkPreparedMedia(m), c.valid) << c.what;
    }
    // A top-level value of the wrong type must give false, not an exception.
    EXPECT_FALSE(plugins::checkPreparedMedia(Json::array()));
}

// Forbidden names match in either case (range, HOST) but only as whole names, so X-Range and
// Hostname pass.
TEST(Media, HeaderRules) {
    struct Row {
        // A std::string with an explicit length can hold the NUL in the three-byte name "A\0B"; a
        // plain C string would end after "A".
        std::string name;
        Json value;
        bool allowed;
    };
    // Names stop at 256 bytes and values at 8192. Values may hold a tab and UTF-8 text, but CR, LF
    // and 0x7F are refused because a line break could start a second header.
    const std::vector<Row> rows = {
        {"Referer", "https://x/", true},
        {"X-Token!#$%&'*+-.^_`|~9", "", true},
        {"range", "bytes=0-", false},
        {"HOST", "h", false},
        {"Content-Length", "1", false},
        {"transfer-encoding", "chunked", false},
        {"Connection", "close", false},
        {"TE", "trailers", false},
        {"Trailer", "x", false},
        {"Upgrade", "h2c", false},
        {"Expect", "100-continue", false},
        {"Keep-Alive", "1", false},
        {"Proxy-Connection", "x", false},
        {"X-Range", "1", true},
        {"Hostname", "1", true},
        {"", "v", false},
        {std::string(256, 'a'), "v", true},
        {std::string(257, 'a'), "v", false},
        {"A B", "v", false},
        {"A:B", "v", false},
        {"A\x80", "v", false},
        {std::string("A\0B", 3), "v", false},
        {"A(B)", "v", false},
        {"X", "a\tb", true},
        {"X", "a\nb", false},
        {"X", "a\rb", false},
        {"X", "a\r\nInjected: 1", false},
        {"X", "a\x7f", false},
        {"X", "\xC3\xA9", true},
        {"X", std::string(8192, 'v'), true},
        {"X", std::string(8193, 'v'), false},
        {"X", 5, false},
        {"X", nullptr, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(plugins::isAllowedHeader(r.name, r.value), r.allowed) << r.name;
        // The same header inside a prepared-media result.
        Json m = base();
        // The JSON library reads a list of two-element lists that start with a string as an
        // object, so this is one member named r.name. The values 5 and null arrive with their own
        // types.
        m["audio"]["headers"] = {{r.name, r.value}};
        EXPECT_EQ(plugins::checkPreparedMedia(m), r.allowed) << r.name;
    }
}

// Order is by byte value, so "User-Agent" (U is 0x55) comes before "referer" (r is 0x72).
TEST(Media, HeadersInByteOrder) {
    // X-Num holds a number and is expected to be missing from the result, without spoiling the
    // other two.
    const Json locator = Json::parse(R"({"headers":{"referer":"r","User-Agent":"u","X-Num":5}})");
    const std::vector<std::pair<std::string, std::string>> expected = {{"User-Agent", "u"}, {"referer", "r"}};
    EXPECT_EQ(plugins::mediaHeaders(locator), expected);
    // No headers member, a null one and a null locator all give an empty list, so a caller needs
    // no check beforehand.
    EXPECT_TRUE(plugins::mediaHeaders(Json::parse(R"({"url":"x"})")).empty());
    EXPECT_TRUE(plugins::mediaHeaders(Json::parse(R"({"headers":null})")).empty());
    EXPECT_TRUE(plugins::mediaHeaders(Json(nullptr)).empty());
}

}  // namespace
