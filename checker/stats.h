#pragma once
// Statistics of catalogue results (search, browse and item-action pages): what
// the player would show, descriptions it has to clean, programme times it cannot
// read, item types it hides; and the pick of the item for the media steps.
#include <cstdint>
#include <string>

#include "plugins/json.h"
#include "plugins/protocol.h"

class Check;
struct ItemPick;

struct ResultStats {
    uint64_t items = 0;
    uint64_t displayable = 0;
    uint64_t withDescription = 0;
    uint64_t badDescriptions = 0;
    uint64_t unreadableTimes = 0;
    bool lastPage = false;
    std::string notShown;
};

// Counts one raw result and updates the session's type map, group and video candidate.
void collectResultStats(Check& check, const plugins::Json& result, ResultStats& stats);
// Prints the statistics block under the label; fails when nothing would be shown.
void printResultStats(const char* label, const ResultStats& stats);
// Picks the first playable, non-group item of a validated answer, once.
void keepFirstPlayableItem(ItemPick& pick, const plugins::Rpc& answer);
// An object whose "browseMode" is the string "children".
bool isBrowsableGroup(const plugins::Json& item);
