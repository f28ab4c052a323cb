/*
 * Checks the settings, search filters and item actions that a manifest declares; success is simply
 * the absence of an exception. Each reader gets its list from arrayField, which yields an empty
 * list when the member is absent, then walks the elements in order and throws at the first broken
 * rule. The readers share no state. readSearchFilters needs the search source ids and
 * readItemActions the capabilities, so the caller has to read those two sets first.
 */
#include "plugins/declarations.h"

#include <stdexcept>

#include "plugins/manifest.h"

namespace plugins {
namespace {

constexpr size_t kMaxTextBytes = 2048;
constexpr size_t kMaxKeyBytes = 64;
constexpr size_t kMaxFilters = 16;
constexpr size_t kMaxFilterOptions = 50;
constexpr size_t kMaxItemActions = 8;

[[noreturn]] void fail(const char* field) { throw std::invalid_argument(field); }

// Tests presence only: a member set to null counts as present, so "default": null is refused by
// the checks below instead of passing as no default.
bool has(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

// 1 to 64 bytes of a to z, 0 to 9, '-' and '_': the same alphabet as a search source id.
bool isDeclarationId(const std::string& id) { return isValidSourceId(id); }

void readLabels(const Json& element) {
    readStringField(element, "label", true, kMaxTextBytes);
    readStringField(element, "labelEn", false, kMaxTextBytes);
}

// The caller must have found "default" with has() first: at() throws the JSON library's own
// exception for a missing member, and readManifest catches only std::invalid_argument.
bool defaultIsOptionId(const Json& element, const std::set<std::string>& optionIds) {
    const Json& value = element.at("default");
    return value.is_string() && optionIds.count(value.get<std::string>()) != 0;
}

// An empty options list passes here, but then no default can match. The default is compared after
// the loop because it may name any option, including the last.
void readSelectSettingOptions(const Json& setting) {
    std::set<std::string> ids;
    for (const Json& option : arrayField(setting, "options", true)) {
        // An option that is not an object also fails here, reported as "id", because
        // readStringField treats it as lacking the member.
        if (!ids.insert(readStringField(option, "id", true, kMaxTextBytes)).second) fail("settings.options");
        readLabels(option);
    }
    if (has(setting, "default") && !defaultIsOptionId(setting, ids)) fail("settings.options/default");
}

}  // namespace

void readSettings(const Json& manifest) {
    std::set<std::string> keys;
    // Keys of "action" settings and the ids that refer to them are gathered separately and
    // compared after the loop, so a password may stand before the action it names.
    std::set<std::string> actionKeys;
    std::set<std::string> actionIds;  // every "actionId" given by a password or text setting
    for (const Json& setting : arrayField(manifest, "settings", false)) {
        const std::string key = readStringField(setting, "key", true, kMaxKeyBytes);
        const std::string type = readStringField(setting, "type", true, kMaxTextBytes);
        readLabels(setting);
        if (!keys.insert(key).second) fail("settings.key");
        const bool hasDefault = has(setting, "default");
        const bool hasActionId = has(setting, "actionId");
        if (type == "action") {
            if (hasDefault || hasActionId) fail("settings.action");
            actionKeys.insert(key);
        } else if (type == "password" || (type == "text" && hasActionId)) {
            // Reached by each password and by text that has an actionId. For a password without
            // one, the required read below throws "actionId".
            if (hasDefault) fail("settings.default");
            actionIds.insert(readStringField(setting, "actionId", true, kMaxTextBytes));
        } else if (type == "select") {
            if (hasActionId) fail("settings.actionId");
            readSelectSettingOptions(setting);
        } else if (type == "text" || type == "boolean") {
            // Text with an actionId was taken by an earlier branch, so here only a boolean can
            // fail this test.
            if (hasActionId) fail("settings.actionId");
            if (hasDefault) {
                const Json& value = setting.at("default");
                // A text default may be the empty string, unlike the strings read by
                // readStringField.
                const bool ok = type == "text" ? isCleanString(value, kMaxTextBytes, true) : value.is_boolean();
                if (!ok) fail("settings.default");
            }
        } else {
            fail("settings.type");
        }
    }
    // Each actionId must equal the key of an "action" setting. With the action key "login", a
    // password naming "login" passes and one naming "logout" fails; several settings may share one
    // action.
    for (const std::string& id : actionIds)
        if (!actionKeys.count(id)) fail("settings.actionId");
}

void readSearchFilters(const Json& manifest, const std::set<std::string>& searchSourceIds) {
    const Json& filters = arrayField(manifest, "searchFilters", false);
    if (filters.size() > kMaxFilters) fail("searchFilters");
    std::set<std::string> ids;
    bool roleSeen = false;
    for (const Json& filter : filters) {
        if (!filter.is_object()) fail("searchFilters");
        const std::string id = readStringField(filter, "id", true, kMaxKeyBytes);
        // The insert runs only for a well-formed id, and its false result marks a duplicate.
        if (!isDeclarationId(id) || !ids.insert(id).second) fail("searchFilters.id");
        const std::string type = readStringField(filter, "type", true, kMaxTextBytes);
        readLabels(filter);
        if (type == "boolean") {
            if (has(filter, "options")) fail("searchFilters.default");
            if (has(filter, "default") && !filter.at("default").is_boolean()) fail("searchFilters.default");
        } else if (type == "select") {
            const Json& options = arrayField(filter, "options", true);
            if (options.empty() || options.size() > kMaxFilterOptions) fail("searchFilters.options");
            std::set<std::string> optionIds;
            for (const Json& option : options) {
                if (!option.is_object()) fail("searchFilters.options");
                if (!optionIds.insert(readStringField(option, "id", true, 128)).second) fail("searchFilters.options");
                readLabels(option);
            }
            if (has(filter, "default") && !defaultIsOptionId(filter, optionIds)) fail("searchFilters.default");
        } else {
            fail("searchFilters.type");
        }
        const bool hasSources = has(filter, "sources");
        if (hasSources) {
            // When given, the list needs at least one entry and each must be a declared source:
            // with the ids {"a", "b"}, ["a"] passes and ["a", "c"] fails.
            const std::set<std::string> sources = readStringSet(filter, "sources", true);
            if (sources.empty()) fail("searchFilters.sources");
            for (const std::string& source : sources)
                if (!searchSourceIds.count(source)) fail("searchFilters.sources");
        }
        if (has(filter, "role")) {
            const std::string role = readStringField(filter, "role", true, kMaxTextBytes);
            // The one accepted role is limited to a boolean filter without "sources", and to one
            // filter in the whole list; roleSeen carries that last rule from one element to the
            // next.
            if (role != "addWithVideo" || type != "boolean" || hasSources || roleSeen) fail("searchFilters.role");
            roleSeen = true;
        }
    }
}

void readItemActions(const Json& manifest, const std::set<std::string>& capabilities) {
    const Json& actions = arrayField(manifest, "itemActions", false);
    if (actions.size() > kMaxItemActions) fail("itemActions");
    std::set<std::string> ids;
    for (const Json& action : actions) {
        if (!action.is_object()) fail("itemActions");
        const std::string id = readStringField(action, "id", true, kMaxKeyBytes);
        if (!isDeclarationId(id) || !ids.insert(id).second) fail("itemActions.id");
        readLabels(action);
        if (has(action, "types") && readStringSet(action, "types", true).empty()) fail("itemActions.types");
    }
    // The list and the "itemActions" capability must come together. An empty list without the
    // capability gives true == false and passes; an empty list with it gives true == true and
    // fails, as does a filled list without it.
    if (actions.empty() == (capabilities.count("itemActions") != 0)) fail("itemActions");
}

}  // namespace plugins
