/*
 * Parses JSON text strictly. Size and nesting are checked on the raw text first, then the library
 * parser runs with exceptions off and a callback that notes repeated keys. Failures come back as
 * the discarded value, which callers must test for.
 */
#include "plugins/json.h"

#include <set>
#include <vector>

namespace plugins {
namespace {

// One pass over the raw bytes: refuses nesting past the limit, or a closing
// bracket with nothing open, before the parser sees the text.
bool nestingWithinLimit(const std::string& text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings do not count. In "a\"[" the escaped quote leaves the string
        // open, so the bracket after it is ignored.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if (c == ']' || c == '}') {
            // Kinds of bracket are not matched: "[}" passes here and is left to the parser to
            // refuse.
            if (--depth < 0) return false;
        }
    }
    return true;
}

}  // namespace

Json CtiJson(const std::string& text) {
    if (text.size() > kMaxJsonText) return Json(Json::value_t::discarded);
    if (!nestingWithinLimit(text)) return Json(Json::value_t::discarded);

    // One key set per open object, innermost last. {"a":{"a":1}} is accepted because the inner
    // object has its own set; {"a":1,"a":2} is not.
    std::vector<std::set<std::string>> keySets;
    bool duplicate = false;
    const Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                keySets.emplace_back();
                break;
            case Json::parse_event_t::key:
                if (!keySets.empty() && !keySets.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            case Json::parse_event_t::object_end:
                if (!keySets.empty()) keySets.pop_back();
                break;
            default:
                break;
        }
        // Returning false would only drop the element from the result, so a repeated key is
        // recorded in the flag and refused after parsing.
        return true;
    };
    Json value = Json::parse(text, callback, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (duplicate) return Json(Json::value_t::discarded);
    return value;
}

}  // namespace plugins
