// Items and pages: which shapes pass, which are refused, and the normalisations byte for byte.
#include <gtest/gtest.h>

#include "plugins/items.h"

namespace {

using plugins::Json;

// One row for checkItem, which reports validity as its result, visibility through an output
// argument, and normalises the item in place.
struct ItemCase {
    const char* item;
    bool valid;
    // Compared only when valid is true; in refused rows this value has no effect on the test.
    bool shown;
    const char* after;  // the item after the check, when it changes (nullptr: unchanged)
};

// Null is not treated alike everywhere: a null browseMode, artist or description is removed, while
// a null live or durationMs refuses the item. An empty artist passes, but an empty browseMode does
// not. durationMs must be an integer from 0 to 86400000.
TEST(Items, CheckItem) {
    // An episode without browseMode "children" is hidden, and so is a station with browseMode
    // "list". Hidden items pass without a title, whereas the same episode with "children" is
    // visible and is refused until it has one.
    const ItemCase cases[] = {
        {R"({"reference":"r","type":"station","title":"T"})", true, true, nullptr},
        {R"({"reference":"r","type":"program","title":"T","x":[1]})", true, true, nullptr},
        {R"({"reference":"r","type":"station"})", false, true, nullptr},
        {R"({"reference":"r","type":"episode"})", true, false, nullptr},
        {R"({"reference":"r","type":"episode","browseMode":"children","title":"T"})", true, true, nullptr},
        {R"({"reference":"r","type":"episode","browseMode":"children"})", false, true, nullptr},
        {R"({"reference":"r","type":"station","browseMode":"list"})", true, false, nullptr},
        {R"({"reference":"r","type":"station","browseMode":null,"title":"T"})", true, true,
         R"({"reference":"r","type":"station","title":"T"})"},
        {R"({"reference":"r","type":"station","browseMode":""})", false, false, nullptr},
        {R"({"reference":"r","type":"station","browseMode":5})", false, false, nullptr},
        {R"({"reference":"r","type":"station","browseMode":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", false, false, nullptr},
        {R"({"type":"station","title":"T"})", false, false, nullptr},
        {R"({"reference":"","type":"station","title":"T"})", false, false, nullptr},
        {R"({"reference":"r\n","type":"station","title":"T"})", false, false, nullptr},
        {R"({"reference":"r","title":"T"})", false, false, nullptr},
        {R"(["reference"])", false, false, nullptr},
        {R"({"reference":"r","type":"station","title":"T","artist":""})", true, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","artist":null})", true, true,
         R"({"reference":"r","type":"station","title":"T"})"},
        {R"({"reference":"r","type":"station","title":"T","artist":"a\nb"})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","live":true,"hasVideo":false,"playable":true})", true, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","live":null})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","live":"true"})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","playable":1})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","durationMs":86400000})", true, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","durationMs":86400001})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","durationMs":-1})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","durationMs":1.5})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","durationMs":null})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","description":null})", true, true,
         R"({"reference":"r","type":"station","title":"T"})"},
        {R"({"reference":"r","type":"station","title":"T","description":7})", false, true, nullptr},
        {R"({"reference":"r","type":"station","title":"T","description":"a\tb\n\u0085c\u0007"})", true, true,
         R"({"reference":"r","type":"station","title":"T","description":"a b\nc"})"},
        // A hidden item is not checked further: its bad members stay as they are.
        {R"({"reference":"r","type":"x","live":"no","artist":null})", true, false, nullptr},
    };
    for (const ItemCase& c : cases) {
        // Parsed afresh for each row, because checkItem may remove or rewrite members of the
        // object it gets.
        Json item = Json::parse(c.item);
        // Starts as the opposite of the expected value, so a check that forgets to set it fails
        // instead of passing by luck.
        bool shown = !c.shown;
        EXPECT_EQ(plugins::checkItem(item, shown), c.valid) << c.item;
        if (c.valid) {
            EXPECT_EQ(shown, c.shown) << c.item;
            // Compares parsed values, so key order and spacing in the row's text do not matter.
            // Without an after text the item must equal its input, which also catches unwanted
            // edits.
            EXPECT_EQ(item, Json::parse(c.after ? c.after : c.item)) << c.item;
        }
    }
}

TEST(Items, CleanDisplayTextByteForByte) {
    // The tab turns into a blank and the line feed stays, while U+0085 (C2 85) and 07 vanish.
    EXPECT_EQ(plugins::cleanDisplayText("a\x09" "b\x0A\xC2\x85" "c\x07"), "a b\nc");
    // Only the control bytes go: DEL, ESC and CR are dropped, and the printable rest of the escape
    // sequence stays as text.
    EXPECT_EQ(plugins::cleanDisplayText("\x7F\x1B[31m\r"), "[31m");
    EXPECT_EQ(plugins::cleanDisplayText("\xC2\xA0\xC2\x9F\xC2"), "\xC2\xA0\xC2");  // NBSP kept, U+009F dropped, last 0xC2 kept
    EXPECT_EQ(plugins::cleanDisplayText(""), "");

    std::string e;
    // 2500 characters of two bytes make 5000 bytes, over the limit of 4096. The three-byte
    // ellipsis leaves room for 4093, which would split a character, so the cut falls back to 4092
    // and the result has 4092 + 3 = 4095 bytes.
    for (int i = 0; i < 2500; ++i) e += "\xC3\xA9";
    const std::string cut = plugins::cleanDisplayText(e);
    EXPECT_EQ(cut.size(), 4095u);
    EXPECT_EQ(cut, e.substr(0, 4092) + "\xE2\x80\xA6");
    // Exactly 4096 bytes stay whole; one more byte forces a cut to 4093 plus the ellipsis, which
    // is 4096 again.
    EXPECT_EQ(plugins::cleanDisplayText(std::string(4096, 'a')), std::string(4096, 'a'));
    EXPECT_EQ(plugins::cleanDisplayText(std::string(4097, 'a')), std::string(4093, 'a') + "\xE2\x80\xA6");
    // The length counts after cleaning: 4100 bytes with 4 dropped controls stay whole.
    EXPECT_EQ(plugins::cleanDisplayText(std::string(4096, 'a') + "\x01\x02\x03\x04"), std::string(4096, 'a'));
}

// Both arguments are raw JSON text pasted into the object, so rest has to bring its own leading
// comma. The default supplies a null nextPageToken; an empty rest leaves that member out.
Json page(const std::string& items, const std::string& rest = R"(,"nextPageToken":null)") {
    return Json::parse(R"({"items":)" + items + rest + "}");
}

// Builds n visible, valid items with distinct references "0" to n-1, so that only their number can
// decide whether a page passes.
Json shownItems(size_t n) {
    Json items = Json::array();
    for (size_t i = 0; i < n; ++i) items.push_back({{"reference", std::to_string(i)}, {"type", "station"}, {"title", "T"}});
    return items;
}

// Hidden items are removed from a valid page, but one visible item that is invalid refuses the
// whole page. nextPageToken must be present: null and a text pass, and an empty text becomes null.
// A null totalCount is removed, and a number must lie between 0 and 1000000000. A page may carry
// 200 items, not 201.
TEST(Items, CheckPage) {
    struct Case {
        Json page;
        bool valid;
        const char* after;
    };
    const char* const a = R"({"reference":"a","type":"station","title":"A"})";
    // Hidden through its type, so pages keep a and c in their order and drop this one.
    const char* const b = R"({"reference":"b","type":"other"})";
    const char* const c = R"({"reference":"c","type":"program","title":"C"})";
    const std::vector<Case> cases = {
        {page("[]"), true, nullptr},
        {page(std::string("[") + a + "," + b + "," + c + "]"), true,
         R"({"items":[{"reference":"a","type":"station","title":"A"},{"reference":"c","type":"program","title":"C"}],"nextPageToken":null})"},
        {page(std::string("[") + b + "," + b + "]"), true, R"({"items":[],"nextPageToken":null})"},
        {page(std::string("[") + a + "," + c + R"(,{"reference":"d","type":"station"}])"), false, nullptr},
        {page(shownItems(200).dump()), true, nullptr},
        {page(shownItems(201).dump()), false, nullptr},
        {page("[]", ""), false, nullptr},
        {page("[]", R"(,"nextPageToken":"")"), true, R"({"items":[],"nextPageToken":null})"},
        {page("[]", R"(,"nextPageToken":"t")"), true, nullptr},
        {page("[]", R"(,"nextPageToken":"t\n")"), false, nullptr},
        {page("[]", R"(,"nextPageToken":1)"), false, nullptr},
        {page("[]", R"(,"nextPageToken":null,"totalCount":null)"), true, R"({"items":[],"nextPageToken":null})"},
        {page("[]", R"(,"nextPageToken":null,"totalCount":1000000000)"), true, nullptr},
        {page("[]", R"(,"nextPageToken":null,"totalCount":1000000001)"), false, nullptr},
        {page("[]", R"(,"nextPageToken":null,"totalCount":-1)"), false, nullptr},
        {page("{}"), false, nullptr},
        {Json::parse(R"({"nextPageToken":null})"), false, nullptr},
        {Json::array(), false, nullptr},
    };
    for (const Case& k : cases) {
        // A copy, because checkPage edits its argument and k.page is still needed as the expected
        // value and for the failure message.
        Json p = k.page;
        EXPECT_EQ(plugins::checkPage(p), k.valid) << k.page.dump();
        if (k.valid) {
            EXPECT_EQ(p, k.after ? Json::parse(k.after) : k.page) << k.page.dump();
        }
    }
}

TEST(Items, HiddenItems) {
    EXPECT_FALSE(plugins::isHiddenItem(Json::parse(R"({"reference":"r","type":"program"})")));
    EXPECT_TRUE(plugins::isHiddenItem(Json::parse(R"({"reference":"r","type":"group"})")));
    // Without a reference the item does not count as hidden, although its type is neither station
    // nor program.
    EXPECT_FALSE(plugins::isHiddenItem(Json::parse(R"({"type":"group"})")));
    // browseMode "children" makes an item of any type visible, and a null browseMode in the next
    // check behaves as if absent.
    EXPECT_FALSE(plugins::isHiddenItem(Json::parse(R"({"reference":"r","type":"group","browseMode":"children"})")));
    EXPECT_FALSE(plugins::isHiddenItem(Json::parse(R"({"reference":"r","type":"station","browseMode":null})")));
    // Being hidden does not mean being valid: checkItem refuses this same browseMode.
    EXPECT_TRUE(plugins::isHiddenItem(Json::parse(R"({"reference":"r","type":"station","browseMode":5})")));
    EXPECT_TRUE(plugins::isStationOrProgram("station"));
    EXPECT_FALSE(plugins::isStationOrProgram("Station"));
}

}  // namespace
