/*
 * Checks which JSON texts CtiJson accepts and that accepted ones keep their values. A refused text
 * shows up as a discarded value, so the tests ask is_discarded. The limits are tried on both sides
 * with generated texts, and a table covers nesting, duplicate keys, comments, byte-order marks and
 * broken UTF-8.
 */
#include "plugins/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using plugins::CtiJson;

// Gives depth arrays inside one another, the innermost empty; nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A valid JSON text of exactly n bytes: a string padded with 'x'.
std::string textOfSize(size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// The limit of 1048576 bytes counts the whole text, including the two quotes.
TEST(CtiJson, SizeLimit) {
    EXPECT_FALSE(CtiJson(textOfSize(1048576)).is_discarded());
    EXPECT_TRUE(CtiJson(textOfSize(1048577)).is_discarded());
}

TEST(CtiJson, AcceptedAndRefusedTexts) {
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"32 levels", nested(32), true},
        {"33 levels", nested(33), false},
        {"33 levels, broken text", std::string(33, '[') + "1,", false},
        {"brackets inside a string", "[\"" + std::string(40, '[') + "\"]", true},
        {"escaped quote inside a string", "[\"\\\"" + std::string(40, '{') + "\"]", true},
        {"mixed 33 levels", std::string(16, '[') + std::string(17, '{') , false},
        {"starts with ]", "]", false},
        {"starts with }", "}", false},
        {"lone [", "[", false},
        {"duplicate key", R"({"a":1,"a":1})", false},
        {"duplicate key via escape", R"({"a":1,"\u0061":2})", false},
        {"keys a and A", R"({"a":1,"A":2})", true},
        {"key repeated in nested object", R"({"a":{"a":1}})", true},
        {"key repeated in sibling objects", R"([{"a":1},{"a":2}])", true},
        {"duplicate deep inside", R"({"x":[{"b":1,"b":2}]})", false},
        {"line comment", "{\"a\":1} // c", false},
        {"block comment", "/* c */ {}", false},
        {"trailing comma", "[1,2,]", false},
        {"second value", "{} {}", false},
        {"empty text", "", false},
        {"only white space", "  \n ", false},
        {"scalar with white space", " 42 ", true},
        {"string scalar", "\"s\"", true},
        {"true", "true", true},
        {"byte-order mark first", "\xEF\xBB\xBF{\"a\":1}", true},
        {"byte-order mark later", "{\"a\":1}\xEF\xBB\xBF", false},
        {"byte-order mark inside a string", "\"\xEF\xBB\xBF\"", true},
        {"invalid UTF-8 in a string", "\"\xC3\x28\"", false},
        {"overlong UTF-8 in a string", "\"\xC0\xAF\"", false},
        {"control character in a string", "\"a\x01\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!CtiJson(c.text).is_discarded(), c.accepted) << c.name;
}

TEST(CtiJson, ValuesAreTheParsedOnes) {
    const plugins::Json v = CtiJson(R"({"b":[1,-2,3.5],"a":"\u00e9","n":null})");
    // Stops the test here on a refused text, since the lookups by key below need an object.
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["a"], "\xC3\xA9");
    EXPECT_EQ(v["b"][1], -2);
    EXPECT_TRUE(v["n"].is_null());
    // Objects serialise with their keys in ascending byte order.
    EXPECT_EQ(v.dump(), R"({"a":"é","b":[1,-2,3.5],"n":null})");
    // One leading byte-order mark is skipped, and white space may follow it.
    EXPECT_EQ(CtiJson("\xEF\xBB\xBF 7"), 7);
}

}  // namespace
