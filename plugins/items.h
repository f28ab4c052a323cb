#pragma once
// Catalogue items and pages of items as the plugin sends them: checked and
// brought into the player's form in place (null members removed, descriptions
// cleaned, hidden items dropped from pages, an empty page token made null).
// Nothing here throws for any JSON value or produces text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/json.h"

namespace plugins {

// A catalogue item and a page of items are JSON objects as the plugin sent
// them (members not named here stay as they are).
using PluginItem = Json;
using ItemPage = Json;

constexpr size_t kMaxPageItems = 200;
constexpr int64_t kMaxDurationMs = 86400000;
constexpr size_t kMaxDisplayText = 4096;

// True when the item is valid; shown tells whether the player lists it. The
// rules for shown items are checked only for shown items.
bool checkItem(PluginItem& item, bool& shown);
bool checkPage(ItemPage& page);

// An item with a clean "reference" and "type" that the player does not show.
bool isHiddenItem(const PluginItem& item);
// Exactly "station" or "program".
bool isStationOrProgram(const std::string& type);
// Line feeds kept, tabs made spaces, other C0 controls, DEL and the C1 controls
// dropped; over 4096 bytes, cut to at most 4093 on a character boundary and "…" appended.
std::string cleanDisplayText(const std::string& text);
// The object has the member and it is a clean string of 1 to maximum bytes.
bool hasCleanString(const Json& object, const char* member, size_t maximum);
// A clean string of at most maximum bytes, empty only when allowed.
bool isCleanJsonString(const Json& value, size_t maximum, bool allowEmpty);

}  // namespace plugins
