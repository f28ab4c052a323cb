#pragma once
// The lists a manifest declares around the plugin: "settings", "searchFilters"
// and "itemActions". The readers only check; the validated lists stay in the
// manifest document. Each raises std::invalid_argument with the name of the
// first member or rule that failed, members checked in a fixed order.
#include <set>
#include <string>

#include "plugins/json.h"

namespace plugins {

void readSettings(const Json& manifest);
void readSearchFilters(const Json& manifest, const std::set<std::string>& searchSourceIds);
void readItemActions(const Json& manifest, const std::set<std::string>& capabilities);

}  // namespace plugins
