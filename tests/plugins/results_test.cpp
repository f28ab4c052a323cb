// Results checked against their operations, and the search filters of a source.
#include <gtest/gtest.h>

#include "plugins/results.h"

namespace {

using plugins::Json;
using plugins::Operation;

// When valid is false, after is not used: the tests do not say what state a refused result is left
// in.
struct Case {
    Operation op;
    const char* result;
    bool valid;
    const char* after;  // the result after the check when it changes
};

// The ids run from "0" to n - 1 without repeats, because a repeated id within one list is itself a
// reason for refusal and would hide the count limit.
Json optionList(size_t n) {
    Json list = Json::array();
    for (size_t i = 0; i < n; ++i) list.push_back({{"id", std::to_string(i)}, {"label", "L"}});
    return list;
}

// The check also tidies the result in place. A null operationId counts as absent: it is removed
// from a complete action and makes a pending one invalid, whereas null options are refused. Option
// ids must be unique within one list but may recur in another. Operation value 9 refuses the same
// {} that configure accepts.
TEST(Results, MatchOperation) {
    const char* const page = R"({"items":[{"reference":"a","type":"x"}],"nextPageToken":""})";
    // The incomplete item is dropped and the page stays valid, while describe refuses a whole
    // result that is incomplete. The empty page token becomes null.
    const char* const pageAfter = R"({"items":[],"nextPageToken":null})";
    const char* const media = R"({"sessionId":"s","startMs":0,"live":true,"audio":{"kind":"url","url":"http://h/","transport":"http"}})";
    const std::vector<Case> cases = {
        {Operation::search, page, true, pageAfter},
        {Operation::browse, page, true, pageAfter},
        {Operation::itemAction, page, true, pageAfter},
        {Operation::search, "{}", false, nullptr},
        {Operation::describe, R"({"reference":"r","type":"station","title":"T","artist":null})", true,
         R"({"reference":"r","type":"station","title":"T"})"},
        {Operation::describe, R"({"reference":"r","type":"group"})", false, nullptr},
        {Operation::prepare, media, true, nullptr},
        {Operation::refresh, media, true, nullptr},
        {Operation::prepare, "{}", false, nullptr},
        {Operation::configure, "{}", true, nullptr},
        {Operation::configure, "[]", false, nullptr},
        {Operation::configure, "null", false, nullptr},
        {Operation::action, R"({"status":"complete"})", true, nullptr},
        {Operation::action, R"({"status":"pending"})", false, nullptr},
        {Operation::action, R"({"status":"pending","operationId":"o"})", true, nullptr},
        {Operation::action, R"({"status":"complete","operationId":null})", true, R"({"status":"complete"})"},
        {Operation::action, R"({"status":"pending","operationId":null})", false, nullptr},
        {Operation::action, R"({"status":"pending","operationId":""})", false, nullptr},
        {Operation::action, R"({"status":"complete","operationId":5})", false, nullptr},
        {Operation::action, R"({"status":"Complete"})", false, nullptr},
        {Operation::action, R"({})", false, nullptr},
        {Operation::action, R"([])", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"idle"})", true, nullptr},
        {Operation::settingsStatus, R"({"signedIn":true,"status":"pending","options":{}})", true, nullptr},
        {Operation::settingsStatus, R"({"signedIn":true,"status":"complete"})", true, nullptr},
        {Operation::settingsStatus, R"({"signedIn":true,"status":"failed"})", true, nullptr},
        {Operation::settingsStatus, R"({"status":"idle"})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":0,"status":"idle"})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"Idle"})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"idle","options":null})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"idle","options":{"a":[{"id":"x","label":"X"},{"id":"x","label":"Y"}]}})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"idle","options":{"a":[{"id":"x","label":"X"}],"b":[{"id":"x","label":"Y"}]}})", true, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"idle","options":{"a":[{"id":"x"}]}})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"idle","options":{"a":{}}})", false, nullptr},
        {Operation::settingsStatus, R"({"signedIn":false,"status":"idle","options":{"a":["x"]}})", false, nullptr},
        {static_cast<Operation>(9), "{}", false, nullptr},
    };
    for (const Case& c : cases) {
        // Parsed anew for each case and not const, because the check may change it.
        Json result = Json::parse(c.result);
        EXPECT_EQ(plugins::resultMatchesOperation(c.op, result), c.valid) << static_cast<int>(c.op) << " " << c.result;
        if (c.valid) {
            // Without an after text the result must equal its input, which catches unwanted edits
            // too.
            EXPECT_EQ(result, Json::parse(c.after ? c.after : c.result)) << c.result;
        }
    }
}

// Both limits are inclusive: 200 options in a list and 64 lists pass, 201 and 65 do not.
TEST(Results, SettingsStatusOptionLimits) {
    Json status = {{"signedIn", false}, {"status", "idle"}, {"options", {{"a", optionList(200)}}}};
    EXPECT_TRUE(plugins::resultMatchesOperation(Operation::settingsStatus, status));
    status["options"]["a"] = optionList(201);
    EXPECT_FALSE(plugins::resultMatchesOperation(Operation::settingsStatus, status));
    Json many = Json::object();
    for (int i = 0; i < 64; ++i) many["m" + std::to_string(i)] = Json::array();
    // Replaces all the options, including the list of 201, so the next refusal can come only from
    // the number of lists.
    status["options"] = many;
    EXPECT_TRUE(plugins::resultMatchesOperation(Operation::settingsStatus, status));
    // m0 to m63 are present already, so this is the 65th list; empty lists count as well.
    status["options"]["m64"] = Json::array();
    EXPECT_FALSE(plugins::resultMatchesOperation(Operation::settingsStatus, status));
}

// A filter without sources applies to both sources asked for here, and one with sources only where
// the id is listed. The order of the document is kept, so "all" comes before "both" for source a.
TEST(Results, FiltersForSource) {
    const Json document = Json::parse(R"({"searchFilters":[
        {"id":"all","type":"boolean"},
        {"id":"other","type":"boolean","sources":["b"]},
        {"id":"both","type":"boolean","sources":["b","a"]}]})");
    const Json forA = plugins::filtersForSource(document, "a");
    ASSERT_EQ(forA.size(), 2u);
    EXPECT_EQ(forA[0]["id"], "all");
    EXPECT_EQ(forA[1]["id"], "both");
    EXPECT_EQ(plugins::filtersForSource(document, "b").size(), 3u);
    // A missing searchFilters, or one that is not an array, gives an empty array and not null, so
    // the result can be looped over without a check.
    EXPECT_EQ(plugins::filtersForSource(Json::object(), "a"), Json::array());
    EXPECT_EQ(plugins::filtersForSource(Json::parse(R"({"searchFilters":{}})"), "a"), Json::array());
}

// A default that is present wins, even when it is null or does not suit the type, as 5 for a
// select. Otherwise a boolean gives false and a select the id of its first option. Where no such
// value can be found, as with an empty option list or an option without an id, the answer is null
// and not an exception.
TEST(Results, FilterDefault) {
    const std::vector<std::pair<const char*, Json>> rows = {
        {R"({"type":"select","default":5})", 5},
        {R"({"type":"boolean","default":null})", nullptr},
        {R"({"type":"boolean"})", false},
        {R"({"type":"select","options":[{"id":"first"},{"id":"second"}]})", "first"},
        {R"({"type":"select","options":[]})", nullptr},
        {R"({"type":"select"})", nullptr},
        {R"({"type":"select","options":[{"label":"no id"}]})", nullptr},
        {R"({"options":[7]})", nullptr},
        {R"({"type":5})", nullptr},
    };
    for (const auto& [filter, expected] : rows) EXPECT_EQ(plugins::filterDefault(Json::parse(filter)), expected) << filter;
}

}  // namespace
