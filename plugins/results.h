#pragma once
// Every answer after the handshake checked against the operation it answers,
// and the search filters that apply to a search source with their defaults.
#include <string>

#include "plugins/json.h"
#include "plugins/methods.h"

namespace plugins {

// The results of "action" and "settingsStatus" are JSON objects as the plugin sent them.
using ActionResult = Json;
using SettingsStatus = Json;

constexpr size_t kMaxStatusOptionLists = 64;
constexpr size_t kMaxStatusOptions = 200;

// Validates (and normalises in place) the result record of the operation:
// pages, a shown item, prepared media, any object for "configure", an action
// result, a settings status; any other operation is refused.
bool resultMatchesOperation(Operation operation, Json& result);

// ActionResult: "status" "complete", or "pending" with an "operationId" (a null one is removed).
bool checkActionResult(ActionResult& result);
// SettingsStatus: "signedIn", "status" and the optional option lists.
bool checkSettingsStatus(const SettingsStatus& result);

// Copies of the manifest's filter declarations that apply to the source, in order.
Json filtersForSource(const Json& document, const std::string& sourceId);
// "default" when declared, else false for a boolean filter, else the first option's "id", else null.
Json filterDefault(const Json& filter);

}  // namespace plugins
