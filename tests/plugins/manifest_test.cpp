// The manifest reader: every field rule against a base manifest with one
// defect, the declarations' check order, and the name predicates.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "plugins/manifest.h"

namespace {

using plugins::Json;

// The complete message for a text that is not a single unambiguous JSON object; no field name
// follows it.
const char* const kJsonError = "Neplatný nebo nejednoznačný JSON manifestu.";
// Only the beginning of a message: the name of the refused field is appended, so a missing id ends
// in "manifestu: id".
const std::string kFieldError = "Neplatné nebo chybějící pole manifestu: ";

// A manifest that passes as it stands. All six members are required, which the rows that erase
// them one at a time confirm. Its empty capabilities list means no declaration list is demanded,
// so a patch can add a single defect.
Json baseManifest() {
    return Json::parse(R"({"id":"cz.example.test","name":"Test","version":"1.0","protocolVersions":[1],
                          "command":["plugin.exe"],"capabilities":[]})");
}

// Reads the text and returns the error, empty on success. On the way it checks for every text that
// a manifest is present exactly when the error is empty, so no caller has to repeat that.
std::string errorOf(const std::string& text) {
    std::optional<plugins::Manifest> m;
    // Not empty on purpose: readManifest has to clear the old message on success, or the check
    // below fails.
    std::string error = "stale";
    plugins::readManifest(m, text, error);
    EXPECT_EQ(m.has_value(), error.empty()) << text;
    return error;
}

// One change to the base manifest and the outcome expected from it. The text in field is the exact
// ending of the message, and its form varies: a source without types is reported as "types", but
// one with an empty types list as "searchSources.types".
struct Case {
    const char* what;
    std::function<void(Json&)> patch;
    const char* field;  // nullptr: the manifest passes
};

// A complete setting of type action. Besides being tested itself, it serves as the target that the
// actionId of password and text settings must name.
Json action(const char* key) { return {{"key", key}, {"type", "action"}, {"label", "A"}}; }
// Has no options member, because a boolean filter that carries one is refused, even when the list
// is empty.
Json boolFilter(const char* id) { return {{"id", id}, {"type", "boolean"}, {"label", "F"}}; }
// Option ids run from "o0" to "o" plus options-1, so they never repeat and "o1" exists from two
// options on.
Json selectFilter(const char* id, size_t options) {
    // options starts as an explicit empty array, so a count of 0 tests an empty list and not a
    // missing member.
    Json f = {{"id", id}, {"type", "select"}, {"label", "F"}, {"options", Json::array()}};
    for (size_t i = 0; i < options; ++i) f["options"].push_back({{"id", "o" + std::to_string(i)}, {"label", "O"}});
    return f;
}
// Works on its own copy, so a patch must assign the result back to m. It replaces the capabilities
// with search alone; a test that needs others has to set them afterwards. The extra braces make
// searchSources an array holding one object.
Json withSource(Json m) {
    m["capabilities"] = {"search"};
    m["searchSources"] = {{{"id", "main"}, {"name", "Main"}, {"types", {"station"}}}};
    return m;
}

// Drives the table tests: patch a manifest, serialise it, read it and compare the message.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Built anew for each row, so that a patch cannot leak into the next one.
        Json m = baseManifest();
        c.patch(m);
        // The reader gets text, so number types must survive dump: 1.0 is written as 1.0, not 1,
        // and can still be refused as a float.
        const std::string error = errorOf(m.dump());
        // Compares the complete message, so a row also fails when the manifest is refused because
        // of a different field.
        EXPECT_EQ(error, c.field ? kFieldError + c.field : std::string()) << c.what;
    }
}

// "[]" and "\"x\"" are valid JSON but not objects, and the repeated id is refused even though both
// values are equal. None of these texts gets as far as a message about a field.
TEST(Manifest, NotOneUnambiguousObjectIsAJsonError) {
    for (const char* text : {"", "[]", "\"x\"", "{\"id\":\"a.b\",\"id\":\"a.b\"}", "{} {}", "{\"a\":1,}", "{/*c*/}"})
        EXPECT_EQ(errorOf(text), kJsonError) << text;
}

// An id may have 128 bytes: "a." plus 126 letters passes and one more letter fails. A first label
// that is a device name, such as con or com1, gets its own message, while com10 is an ordinary
// name. Optional members may be absent, but once present they must be valid: an empty or null
// cache is refused, not taken as missing. Unknown top-level keys do no harm.
TEST(Manifest, TopLevelFields) {
    // Protocol versions must be distinct integers from 1 to 2147483647; the rows above that
    // maximum make sure that large unsigned values are refused and not narrowed to int. The first
    // command element must be a relative path to an .exe in any letter case, with a name before
    // the extension. Later elements are arguments and may be empty. The limit of 64 elements
    // includes the program. Unknown capabilities pass, but refresh needs prepare beside it.
    runCases({
        {"base", [](Json&) {}, nullptr},
        {"no id", [](Json& m) { m.erase("id"); }, "id"},
        {"id without dot", [](Json& m) { m["id"] = "plugin"; }, "id"},
        {"id upper case", [](Json& m) { m["id"] = "Cz.x"; }, "id"},
        {"id empty label", [](Json& m) { m["id"] = "a..b"; }, "id"},
        {"id label ends in dash", [](Json& m) { m["id"] = "a-.b"; }, "id"},
        {"id 129 bytes", [](Json& m) { m["id"] = "a." + std::string(127, 'b'); }, "id"},
        {"id 128 bytes", [](Json& m) { m["id"] = "a." + std::string(126, 'b'); }, nullptr},
        {"id a number", [](Json& m) { m["id"] = 5; }, "id"},
        {"id con", [](Json& m) { m["id"] = "con.example"; }, "id (rezervované jméno zařízení)"},
        {"id com1", [](Json& m) { m["id"] = "com1.example"; }, "id (rezervované jméno zařízení)"},
        {"id com10", [](Json& m) { m["id"] = "com10.example"; }, nullptr},
        {"no name", [](Json& m) { m.erase("name"); }, "name"},
        {"empty name", [](Json& m) { m["name"] = ""; }, "name"},
        {"name with newline", [](Json& m) { m["name"] = "a\nb"; }, "name"},
        {"name with DEL", [](Json& m) { m["name"] = "a\x7f"; }, "name"},
        {"name 2049 bytes", [](Json& m) { m["name"] = std::string(2049, 'n'); }, "name"},
        {"no version", [](Json& m) { m.erase("version"); }, "version"},
        {"cache Session", [](Json& m) { m["cache"] = "Session"; }, "cache"},
        {"cache empty", [](Json& m) { m["cache"] = ""; }, "cache"},
        {"cache null", [](Json& m) { m["cache"] = nullptr; }, "cache"},
        {"author empty", [](Json& m) { m["author"] = ""; }, "author"},
        {"nameEn number", [](Json& m) { m["nameEn"] = 1; }, "nameEn"},
        {"license tab", [](Json& m) { m["license"] = "a\tb"; }, "license"},
        {"website empty", [](Json& m) { m["website"] = ""; }, "website"},
        {"unknown key kept", [](Json& m) { m["x-extra"] = {1, 2}; }, nullptr},
        {"icon good", [](Json& m) { m["icon"] = "img/icon.png"; }, nullptr},
        {"icon dot-dot", [](Json& m) { m["icon"] = "img\\..\\icon.png"; }, "icon"},
        {"icon trailing blank", [](Json& m) { m["icon"] = "icon.png "; }, "icon"},
        {"versions missing", [](Json& m) { m.erase("protocolVersions"); }, "protocolVersions"},
        {"versions empty", [](Json& m) { m["protocolVersions"] = Json::array(); }, "protocolVersions"},
        {"versions repeated", [](Json& m) { m["protocolVersions"] = {1, 1}; }, "protocolVersions"},
        {"versions zero", [](Json& m) { m["protocolVersions"] = {0}; }, "protocolVersions"},
        {"versions negative", [](Json& m) { m["protocolVersions"] = {-1}; }, "protocolVersions"},
        {"versions float", [](Json& m) { m["protocolVersions"] = {1.0}; }, "protocolVersions"},
        {"versions string", [](Json& m) { m["protocolVersions"] = {"1"}; }, "protocolVersions"},
        {"versions max", [](Json& m) { m["protocolVersions"] = {2147483647}; }, nullptr},
        {"versions over max", [](Json& m) { m["protocolVersions"] = {2147483648u}; }, "protocolVersions"},
        {"versions huge unsigned", [](Json& m) { m["protocolVersions"] = {18446744073709551615u}; }, "protocolVersions"},
        {"command with arguments", [](Json& m) { m["command"] = {"bin/Plugin.EXE", "", "--x"}; }, nullptr},
        {"command missing", [](Json& m) { m.erase("command"); }, "command"},
        {"command empty", [](Json& m) { m["command"] = Json::array(); }, "command"},
        {"command no exe", [](Json& m) { m["command"] = {"plugin"}; }, "command"},
        {"command only exe", [](Json& m) { m["command"] = {".exe"}; }, "command"},
        {"command up", [](Json& m) { m["command"] = {"../x.exe"}; }, "command"},
        {"command drive", [](Json& m) { m["command"] = {"C:\\x.exe"}; }, "command"},
        {"command absolute", [](Json& m) { m["command"] = {"/x.exe"}; }, "command"},
        {"command doubled separator", [](Json& m) { m["command"] = {"bin//x.exe"}; }, "command"},
        {"command 64 elements", [](Json& m) { m["command"] = Json::array({"p.exe"}); for (int i = 1; i < 64; ++i) m["command"].push_back("a"); }, nullptr},
        {"command 65 elements", [](Json& m) { m["command"] = Json::array({"p.exe"}); for (int i = 1; i < 65; ++i) m["command"].push_back("a"); }, "command"},
        {"command argument with tab", [](Json& m) { m["command"] = {"p.exe", "a\tb"}; }, "command"},
        {"command argument 4097 bytes", [](Json& m) { m["command"] = {"p.exe", std::string(4097, 'a')}; }, "command"},
        {"command argument a number", [](Json& m) { m["command"] = {"p.exe", 1}; }, "command"},
        {"capabilities missing", [](Json& m) { m.erase("capabilities"); }, "capabilities"},
        {"capabilities refresh alone", [](Json& m) { m["capabilities"] = {"refresh"}; }, "capabilities"},
        {"capabilities refresh with prepare", [](Json& m) { m["capabilities"] = {"refresh", "prepare"}; }, nullptr},
        {"capabilities unknown", [](Json& m) { m["capabilities"] = {"foo"}; }, nullptr},
        {"capabilities repeated", [](Json& m) { m["capabilities"] = {"a", "a"}; }, "capabilities"},
        {"capabilities empty name", [](Json& m) { m["capabilities"] = {""}; }, "capabilities"},
        {"capabilities 129-byte name", [](Json& m) { m["capabilities"] = {std::string(129, 'c')}; }, "capabilities"},
    });
}

// The search capability demands searchSources, but the list is checked whenever it is present: an
// object in its place is refused although the base manifest has no capabilities.
TEST(Manifest, SearchSources) {
    // An element that is not an object is reported through the first member looked for, so the
    // string "main" ends in "id". The repeated source is a full copy of the first, and its id is
    // what gets refused.
    runCases({
        {"search without sources", [](Json& m) { m["capabilities"] = {"search"}; }, "searchSources"},
        {"search with a source", [](Json& m) { m = withSource(m); }, nullptr},
        {"sources not an array", [](Json& m) { m["searchSources"] = Json::object(); }, "searchSources"},
        {"source id upper case", [](Json& m) { m = withSource(m); m["searchSources"][0]["id"] = "Main"; }, "searchSources.id"},
        {"source id 65 bytes", [](Json& m) { m = withSource(m); m["searchSources"][0]["id"] = std::string(65, 'a'); }, "searchSources.id"},
        {"source id repeated", [](Json& m) { m = withSource(m); m["searchSources"].push_back(m["searchSources"][0]); }, "searchSources.id"},
        {"source without types", [](Json& m) { m = withSource(m); m["searchSources"][0].erase("types"); }, "types"},
        {"source with empty types", [](Json& m) { m = withSource(m); m["searchSources"][0]["types"] = Json::array(); }, "searchSources.types"},
        {"source a string", [](Json& m) { m["searchSources"] = {"main"}; }, "id"},
        {"source without name", [](Json& m) { m = withSource(m); m["searchSources"][0].erase("name"); }, "name"},
        {"source bad icon", [](Json& m) { m = withSource(m); m["searchSources"][0]["icon"] = "/i.png"; }, "icon"},
    });
}

// An actionId may name an action that comes later in the list, so it can be resolved only once all
// settings are known. It must name a setting of type action; naming a text setting is refused.
// Passwords need an actionId, while booleans and selects may not have one.
TEST(Manifest, Settings) {
    // A password may not have a default, and neither may a text that carries an actionId, even
    // when the default is empty. Without an actionId an empty text default is fine. An action may
    // have neither member. A select must have options, though the list may be empty, and its
    // default must be the id of one of them.
    runCases({
        {"password naming a later action", [](Json& m) { m["settings"] = {{{"key", "pw"}, {"type", "password"}, {"label", "P"}, {"actionId", "login"}}, action("login")}; }, nullptr},
        {"password naming a text", [](Json& m) { m["settings"] = {{{"key", "pw"}, {"type", "password"}, {"label", "P"}, {"actionId", "t"}}, {{"key", "t"}, {"type", "text"}, {"label", "T"}}}; }, "settings.actionId"},
        {"password without actionId", [](Json& m) { m["settings"] = {{{"key", "pw"}, {"type", "password"}, {"label", "P"}}}; }, "actionId"},
        {"password with default", [](Json& m) { m["settings"] = {{{"key", "pw"}, {"type", "password"}, {"label", "P"}, {"default", "x"}, {"actionId", "a"}}, action("a")}; }, "settings.default"},
        {"text with actionId and default", [](Json& m) { m["settings"] = {{{"key", "t"}, {"type", "text"}, {"label", "T"}, {"actionId", "a"}, {"default", ""}}, action("a")}; }, "settings.default"},
        {"text with empty default", [](Json& m) { m["settings"] = {{{"key", "t"}, {"type", "text"}, {"label", "T"}, {"default", ""}}}; }, nullptr},
        {"text default with newline", [](Json& m) { m["settings"] = {{{"key", "t"}, {"type", "text"}, {"label", "T"}, {"default", "a\n"}}}; }, "settings.default"},
        {"boolean default a string", [](Json& m) { m["settings"] = {{{"key", "b"}, {"type", "boolean"}, {"label", "B"}, {"default", "true"}}}; }, "settings.default"},
        {"boolean with actionId", [](Json& m) { m["settings"] = {{{"key", "b"}, {"type", "boolean"}, {"label", "B"}, {"actionId", "a"}}, action("a")}; }, "settings.actionId"},
        {"action with default", [](Json& m) { m["settings"] = {{{"key", "a"}, {"type", "action"}, {"label", "A"}, {"default", true}}}; }, "settings.action"},
        {"action with actionId", [](Json& m) { m["settings"] = {{{"key", "a"}, {"type", "action"}, {"label", "A"}, {"actionId", "a"}}}; }, "settings.action"},
        {"key repeated", [](Json& m) { m["settings"] = {action("a"), action("a")}; }, "settings.key"},
        {"type number", [](Json& m) { m["settings"] = {{{"key", "n"}, {"type", "number"}, {"label", "N"}}}; }, "settings.type"},
        {"no label", [](Json& m) { m["settings"] = {{{"key", "n"}, {"type", "text"}}}; }, "label"},
        {"not an object", [](Json& m) { m["settings"] = {1}; }, "key"},
        {"key 65 bytes", [](Json& m) { m["settings"] = {action(std::string(65, 'k').c_str())}; }, "key"},
        {"select options repeated", [](Json& m) { m["settings"] = {{{"key", "s"}, {"type", "select"}, {"label", "S"}, {"options", {{{"id", "x"}, {"label", "X"}}, {{"id", "x"}, {"label", "Y"}}}}}}; }, "settings.options"},
        {"select default not an option", [](Json& m) { m["settings"] = {{{"key", "s"}, {"type", "select"}, {"label", "S"}, {"default", "y"}, {"options", {{{"id", "x"}, {"label", "X"}}}}}}; }, "settings.options/default"},
        {"select default an option", [](Json& m) { m["settings"] = {{{"key", "s"}, {"type", "select"}, {"label", "S"}, {"default", "x"}, {"options", {{{"id", "x"}, {"label", "X"}}}}}}; }, nullptr},
        {"select empty options", [](Json& m) { m["settings"] = {{{"key", "s"}, {"type", "select"}, {"label", "S"}, {"options", Json::array()}}}; }, nullptr},
        {"select without options", [](Json& m) { m["settings"] = {{{"key", "s"}, {"type", "select"}, {"label", "S"}}}; }, "options"},
        {"select with actionId", [](Json& m) { m["settings"] = {{{"key", "s"}, {"type", "select"}, {"label", "S"}, {"actionId", "a"}, {"options", Json::array()}}}; }, "settings.actionId"},
        // Two defects in one element: the earlier member in check order decides.
        {"label checked before key repeat", [](Json& m) { m["settings"] = {action("a"), {{"key", "a"}, {"type", "action"}}}; }, "label"},
        {"key repeat checked before type", [](Json& m) { m["settings"] = {action("a"), {{"key", "a"}, {"type", "number"}, {"label", "L"}}}; }, "settings.key"},
    });
}

// At most 16 filters pass, and a select needs 1 to 50 options, unlike a select in settings, which
// may have none. The sources of a filter must be a non-empty list of declared source ids. The role
// addWithVideo is allowed once per manifest, only on a boolean filter, and only when that filter
// has no sources.
TEST(Manifest, SearchFilters) {
    // The base manifest has no searchFilters: indexing creates a null member, and the first
    // push_back turns it into an array. A filter that is not an object is reported under the
    // list's name, not as a missing id. A boolean filter with options is reported under
    // searchFilters.default, the same ending as for a default of the wrong type.
    runCases({
        {"16 filters", [](Json& m) { for (int i = 0; i < 16; ++i) m["searchFilters"].push_back(boolFilter(("f" + std::to_string(i)).c_str())); }, nullptr},
        {"17 filters", [](Json& m) { for (int i = 0; i < 17; ++i) m["searchFilters"].push_back(boolFilter(("f" + std::to_string(i)).c_str())); }, "searchFilters"},
        {"not an object", [](Json& m) { m["searchFilters"] = {"f"}; }, "searchFilters"},
        {"id upper case", [](Json& m) { m["searchFilters"] = {boolFilter("Genre")}; }, "searchFilters.id"},
        {"id repeated", [](Json& m) { m["searchFilters"] = {boolFilter("f"), boolFilter("f")}; }, "searchFilters.id"},
        {"id missing", [](Json& m) { m["searchFilters"] = {{{"type", "boolean"}, {"label", "F"}}}; }, "id"},
        {"type other", [](Json& m) { m["searchFilters"] = {{{"id", "f"}, {"type", "text"}, {"label", "F"}}}; }, "searchFilters.type"},
        {"boolean with options", [](Json& m) { Json f = boolFilter("f"); f["options"] = Json::array(); m["searchFilters"] = {f}; }, "searchFilters.default"},
        {"boolean default a string", [](Json& m) { Json f = boolFilter("f"); f["default"] = "true"; m["searchFilters"] = {f}; }, "searchFilters.default"},
        {"select 50 options", [](Json& m) { m["searchFilters"] = {selectFilter("f", 50)}; }, nullptr},
        {"select 51 options", [](Json& m) { m["searchFilters"] = {selectFilter("f", 51)}; }, "searchFilters.options"},
        {"select no options", [](Json& m) { m["searchFilters"] = {selectFilter("f", 0)}; }, "searchFilters.options"},
        {"select options missing", [](Json& m) { Json f = selectFilter("f", 1); f.erase("options"); m["searchFilters"] = {f}; }, "options"},
        {"select option not an object", [](Json& m) { Json f = selectFilter("f", 1); f["options"] = {"x"}; m["searchFilters"] = {f}; }, "searchFilters.options"},
        {"select option repeated", [](Json& m) { Json f = selectFilter("f", 1); f["options"].push_back(f["options"][0]); m["searchFilters"] = {f}; }, "searchFilters.options"},
        {"select default a number", [](Json& m) { Json f = selectFilter("f", 2); f["default"] = 5; m["searchFilters"] = {f}; }, "searchFilters.default"},
        {"select default an option", [](Json& m) { Json f = selectFilter("f", 2); f["default"] = "o1"; m["searchFilters"] = {f}; }, nullptr},
        {"sources declared", [](Json& m) { m = withSource(m); Json f = boolFilter("f"); f["sources"] = {"main"}; m["searchFilters"] = {f}; }, nullptr},
        {"sources undeclared", [](Json& m) { m = withSource(m); Json f = boolFilter("f"); f["sources"] = {"other"}; m["searchFilters"] = {f}; }, "searchFilters.sources"},
        {"sources empty", [](Json& m) { Json f = boolFilter("f"); f["sources"] = Json::array(); m["searchFilters"] = {f}; }, "searchFilters.sources"},
        {"sources not an array", [](Json& m) { Json f = boolFilter("f"); f["sources"] = "main"; m["searchFilters"] = {f}; }, "sources"},
        {"role on a boolean", [](Json& m) { Json f = boolFilter("f"); f["role"] = "addWithVideo"; m["searchFilters"] = {f}; }, nullptr},
        {"role twice", [](Json& m) { Json f = boolFilter("f"); f["role"] = "addWithVideo"; Json g = f; g["id"] = "g"; m["searchFilters"] = {f, g}; }, "searchFilters.role"},
        {"role on a select", [](Json& m) { Json f = selectFilter("f", 1); f["role"] = "addWithVideo"; m["searchFilters"] = {f}; }, "searchFilters.role"},
        {"role with sources", [](Json& m) { m = withSource(m); Json f = boolFilter("f"); f["sources"] = {"main"}; f["role"] = "addWithVideo"; m["searchFilters"] = {f}; }, "searchFilters.role"},
        {"role other", [](Json& m) { Json f = boolFilter("f"); f["role"] = "x"; m["searchFilters"] = {f}; }, "searchFilters.role"},
        {"role empty", [](Json& m) { Json f = boolFilter("f"); f["role"] = ""; m["searchFilters"] = {f}; }, "role"},
    });
}

// The itemActions capability and the list depend on each other: either one without the other is
// refused. Up to 8 actions pass. Their types may be left out, but an empty list is refused.
TEST(Manifest, ItemActions) {
    // Declares the capability and appends n actions with ids "a0", "a1" and so on. A row that
    // wants the capability missing or an id repeated must make that change after this call.
    const auto actions = [](Json& m, int n) {
        m["capabilities"] = {"itemActions"};
        for (int i = 0; i < n; ++i) m["itemActions"].push_back({{"id", "a" + std::to_string(i)}, {"label", "A"}});
    };
    // The rows capture the helper by reference, which holds because runCases calls every patch
    // before it returns.
    runCases({
        {"8 actions", [&](Json& m) { actions(m, 8); }, nullptr},
        {"9 actions", [&](Json& m) { actions(m, 9); }, "itemActions"},
        {"actions without capability", [&](Json& m) { actions(m, 1); m["capabilities"] = Json::array(); }, "itemActions"},
        {"capability without actions", [](Json& m) { m["capabilities"] = {"itemActions"}; }, "itemActions"},
        {"empty types", [&](Json& m) { actions(m, 1); m["itemActions"][0]["types"] = Json::array(); }, "itemActions.types"},
        {"types given", [&](Json& m) { actions(m, 1); m["itemActions"][0]["types"] = {"station"}; }, nullptr},
        {"id repeated", [&](Json& m) { actions(m, 2); m["itemActions"][1]["id"] = "a0"; }, "itemActions.id"},
        {"id bad character", [&](Json& m) { actions(m, 1); m["itemActions"][0]["id"] = "a.b"; }, "itemActions.id"},
        {"not an object", [](Json& m) { m["capabilities"] = {"itemActions"}; m["itemActions"] = {1}; }, "itemActions"},
    });
}

// Checks what the reader hands over when nothing is wrong, using values whose order or form could
// get lost on the way.
TEST(Manifest, FieldsOfAValidManifest) {
    Json m = withSource(baseManifest());
    m["cache"] = "persistent";
    // Given in descending order; the manifest keeps a set, so 1 comes before 3 below.
    m["protocolVersions"] = {3, 1};
    m["command"] = {"bin\\p.exe", "", "x"};
    // Must follow withSource, which set search alone. search stays in the list to go with the
    // declared source, and refresh is accepted because prepare is there.
    m["capabilities"] = {"search", "prepare", "refresh"};
    m["extra"] = "kept";
    std::optional<plugins::Manifest> manifest;
    std::string error;
    plugins::readManifest(manifest, m.dump(), error);
    // Ends the test when reading fails, since the lines below dereference the optional.
    ASSERT_TRUE(manifest) << error;
    EXPECT_EQ(manifest->cache, plugins::CachePersistent);
    EXPECT_EQ(manifest->id, "cz.example.test");
    EXPECT_EQ(manifest->name, "Test");
    EXPECT_EQ(manifest->version, "1.0");
    // The command arrives unchanged: the backslash is not turned into a slash, and the empty
    // argument keeps its place.
    EXPECT_EQ(manifest->command, (std::vector<std::string>{"bin\\p.exe", "", "x"}));
    EXPECT_EQ(manifest->protocolVersions, (std::set<int>{1, 3}));
    EXPECT_EQ(manifest->capabilities, (std::set<std::string>{"prepare", "refresh", "search"}));
    EXPECT_EQ(manifest->searchSourceIds, (std::set<std::string>{"main"}));
    // The whole parsed object is kept, including the unknown member extra, which has no field of
    // its own.
    EXPECT_EQ(manifest->document, m);

    // Reuses the manifest filled above, so a second read has to replace the old cache mode and not
    // merely fill an empty optional.
    for (const auto& [value, mode] : std::vector<std::pair<const char*, plugins::CacheMode>>{
             {"none", plugins::CacheNone}, {"session", plugins::CacheSession}}) {
        m["cache"] = value;
        plugins::readManifest(manifest, m.dump(), error);
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->cache, mode);
    }
    EXPECT_STREQ(plugins::cacheModeName(plugins::CacheNone), "none");
    EXPECT_STREQ(plugins::cacheModeName(plugins::CacheSession), "session");
    EXPECT_STREQ(plugins::cacheModeName(plugins::CachePersistent), "persistent");
    // A value outside the enumeration gets the name "none" as its fallback.
    EXPECT_STREQ(plugins::cacheModeName(static_cast<plugins::CacheMode>(7)), "none");
}

// Device names are refused in any letter case and also with an extension, because the part before
// the dot decides: NUL.txt counts as NUL. The superscript digits count too, so lpt followed by C2
// B9 is refused like lpt1. A trailing dot or blank is refused as well.
TEST(ManifestNames, SafeFileName) {
    for (const char* bad : {"", ".", "..", "name.", "name ", "NUL.txt", "Aux", "con", "conin$", "CONOUT$.x", "lpt\xC2\xB9",
                            "com\xC2\xB3.txt", "COM0", "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "a\x01", "a\x7f"})
        EXPECT_FALSE(plugins::isSafeFileName(bad)) << bad;
    // A device name has to match that part completely: com10, comx and nul-x are longer and pass.
    // A leading dot, an inner blank and non-ASCII letters are allowed.
    for (const char* good : {"nul-x", "console", "comx", "com10", "lpt\xC2\xB9x", "a.b", "\xC3\xA9", ".hidden", "a b"})
        EXPECT_TRUE(plugins::isSafeFileName(good)) << good;
}

TEST(ManifestNames, RelativePathAndIds) {
    // Both slash and backslash separate components, and every component has to be a safe file
    // name. That refuses empty components from doubled, leading or trailing separators, the names
    // . and .., the colon of a drive, and nul.txt in a subfolder.
    for (const char* bad : {"", "/a", "a/", "a//b", "a\\\\b", "../a", "a/./b", "C:\\a", "a/nul.txt"})
        EXPECT_FALSE(plugins::isSafeRelativePath(bad)) << bad;
    EXPECT_TRUE(plugins::isSafeRelativePath("a/b\\c.exe"));
    // The limit applies to the whole path in bytes: 4096 pass even as a single component, 4097 do
    // not.
    EXPECT_TRUE(plugins::isSafeRelativePath(std::string(4096, 'a')));
    EXPECT_FALSE(plugins::isSafeRelativePath(std::string(4097, 'a')));

    // An id needs at least two labels joined by dots. Each is non-empty, uses lower-case letters,
    // digits and dashes, and does not begin or end with a dash. Digits alone are enough, as "0.9"
    // shows.
    for (const char* bad : {"a", "a..b", ".a.b", "a.b.", "-a.b", "a-.b", "A.b", "a_b.c", "a.b c"})
        EXPECT_FALSE(plugins::isValidIdSyntax(bad)) << bad;
    for (const char* good : {"a.b", "a-1.b2", "0.9"}) EXPECT_TRUE(plugins::isValidIdSyntax(good)) << good;
    // The labels are well formed, but the first is a device name, which a plugin id must not have;
    // auxx is just a longer word.
    EXPECT_FALSE(plugins::isValidPluginId("aux.b"));
    EXPECT_TRUE(plugins::isValidPluginId("auxx.b"));

    // Source ids follow other rules than plugin ids: no dot is allowed and none is needed, the
    // underscore is permitted, and the length ends at 64 bytes.
    for (const char* bad : {"", "A", "a.b", "a b"}) EXPECT_FALSE(plugins::isValidSourceId(bad)) << bad;
    EXPECT_TRUE(plugins::isValidSourceId("a-b_0"));
    EXPECT_TRUE(plugins::isValidSourceId(std::string(64, 'a')));
    EXPECT_FALSE(plugins::isValidSourceId(std::string(65, 'a')));
}

}  // namespace
