/*
 * Decides whether a plugin's answer has the form its operation calls for, and works out which
 * search filters belong to a source and what they start with. resultMatchesOperation picks the
 * check by operation; a check may edit the record it is given, so callers should go on with that
 * same object. The filter functions change nothing and return copies.
 */
#include "plugins/results.h"

#include <set>

#include "plugins/items.h"
#include "plugins/media.h"

namespace plugins {
namespace {

// A missing member and an explicit null look alike to the caller. The reference points into the
// object or at the shared null, so it must not outlive the object.
const Json& memberOrNull(const Json& object, const char* key) {
    static const Json kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

bool checkOptionList(const Json& options) {
    if (!options.is_array() || options.size() > kMaxStatusOptions) return false;
    std::set<std::string> ids;
    for (const Json& option : options) {
        if (!hasCleanString(option, "id", 2048) || !hasCleanString(option, "label", 2048)) return false;
        // insert reports false for an id already in the set, so a second option with the same id
        // refuses the whole list.
        if (!ids.insert(option.at("id").get<std::string>()).second) return false;
    }
    return true;
}

}  // namespace

bool checkActionResult(ActionResult& result) {
    if (!result.is_object()) return false;
    const auto id = result.find("operationId");
    if (id != result.end()) {
        if (id->is_null()) {
            // Removing the null here lets contains() below stand for a usable id: "pending" with a
            // null "operationId" is refused. The removal stays even if the status is then refused.
            result.erase(id);
        } else if (!isCleanJsonString(*id, 2048, false)) {
            return false;
        }
    }
    const Json& status = memberOrNull(result, "status");
    if (status == "complete") return true;
    if (status == "pending") return result.contains("operationId");
    return false;
}

bool checkSettingsStatus(const SettingsStatus& result) {
    if (!result.is_object()) return false;
    const auto signedIn = result.find("signedIn");
    if (signedIn == result.end() || !signedIn->is_boolean()) return false;
    const Json& status = memberOrNull(result, "status");
    // A missing status arrives as null, differs from all four words and is refused.
    if (status != "idle" && status != "pending" && status != "complete" && status != "failed") return false;
    const auto options = result.find("options");
    if (options == result.end()) return true;
    if (!options->is_object() || options->size() > kMaxStatusOptionLists) return false;
    for (const Json& list : *options)
        if (!checkOptionList(list)) return false;
    return true;
}

bool resultMatchesOperation(Operation operation, Json& result) {
    switch (operation) {
        case Operation::search:
        case Operation::browse:
        case Operation::itemAction: return checkPage(result);
        case Operation::describe: {
            bool shown = false;
            return checkItem(result, shown) && shown;
        }
        case Operation::prepare:
        case Operation::refresh: return checkPreparedMedia(result);
        case Operation::configure: return result.is_object();
        case Operation::action: return checkActionResult(result);
        case Operation::settingsStatus: return checkSettingsStatus(result);
    }
    // Reached by an operation value without a case above.
    return false;
}

Json filtersForSource(const Json& document, const std::string& sourceId) {
    Json applying = Json::array();
    if (!document.is_object()) return applying;
    const auto filters = document.find("searchFilters");
    if (filters == document.end() || !filters->is_array()) return applying;
    for (const Json& filter : *filters) {
        const bool hasSources = filter.is_object() && filter.contains("sources");
        // A filter without "sources" applies everywhere. With "sources" it must list this source,
        // so an empty list or a value that is not an array applies nowhere.
        bool applies = !hasSources;
        if (hasSources && filter.at("sources").is_array())
            for (const Json& source : filter.at("sources"))
                if (source == sourceId) applies = true;
        if (applies) applying.push_back(filter);
    }
    return applying;
}

Json filterDefault(const Json& filter) {
    if (!filter.is_object()) return nullptr;
    const auto declared = filter.find("default");
    // A declared null is returned as it is and does not fall through to the options.
    if (declared != filter.end()) return *declared;
    if (memberOrNull(filter, "type") == "boolean") return false;
    const Json& options = memberOrNull(filter, "options");
    if (options.is_array() && !options.empty()) {
        const Json& first = options.front();
        if (first.is_object()) return memberOrNull(first, "id");
    }
    return nullptr;
}

}  // namespace plugins
