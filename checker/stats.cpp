/*
 * Judges raw catalogue results by what the player would show of them. collectResultStats runs over
 * the items of one result and adds to a ResultStats, while countItem also leaves references in the
 * Check for later steps. printResultStats then turns the totals into messages and throws a Finding
 * when nothing could be shown, so it has to run after the collecting. keepFirstPlayableItem works
 * apart from the counting and picks one item from an answer.
 */
#include "checker/stats.h"

#include "checker/check.h"
#include "checker/console.h"
#include "checker/finding.h"
#include "checker/programme_time.h"
#include "plugins/items.h"

namespace {

// Used for the wording of the warning; whether a description counts as bad is decided by
// plugins::cleanDisplayText.
constexpr size_t kDisplayTextLimit = 4096;

bool isStringMember(const plugins::Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string();
}

// An item that doesn't mention the member passes, so leaving out "playable" doesn't rule it out; a
// member that is present has to equal true.
bool absentOrTrue(const plugins::Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() || *it == true;
}

// Lists each hidden kind once. The backquotes are part of the search, so `show` is not mistaken
// for a piece of `showcase`.
void noteHiddenKind(ResultStats& stats, const std::string& kind) {
    const std::string quoted = "`" + kind + "`";
    if (stats.notShown.find(quoted) != std::string::npos) return;
    if (!stats.notShown.empty()) stats.notShown += ", ";
    stats.notShown += quoted;
}

void noteShownItem(Check& check, const plugins::Json& item, const std::string& kind, bool group) {
    if (!isStringMember(item, "reference")) return;
    const std::string reference = item["reference"].get<std::string>();
    check.typeMap.emplace(kind, reference);
    // A group returns here in either case, so it can't become the video candidate.
    if (group) {
        if (check.groupReference.empty()) check.groupReference = reference;
        return;
    }
    // The first fitting item wins. Since a missing "hasVideo" is accepted too, the flag set below
    // records whether the item really stated it.
    if (check.videoCandidate.empty() && absentOrTrue(item, "hasVideo") && absentOrTrue(item, "playable")) {
        check.videoCandidate = reference;
        check.videoCandidateReportsVideo = item.contains("hasVideo");
    }
}

void countItem(Check& check, const plugins::Json& item, ResultStats& stats) {
    // Entries that are not objects or lack a string type are left out of every count, so
    // stats.items can be smaller than the array.
    if (!item.is_object() || !isStringMember(item, "type")) return;
    ++stats.items;
    if (isStringMember(item, "description")) {
        ++stats.withDescription;
        const std::string text = item["description"].get<std::string>();
        // A description is bad when cleaning would change it, which compares the whole text
        // instead of repeating the cleaning rules here.
        if (plugins::cleanDisplayText(text) != text) ++stats.badDescriptions;
    }
    stats.unreadableTimes += countUnreadableTimes(item);
    const std::string type = item["type"].get<std::string>();
    const auto mode = item.find("browseMode");
    std::string kind = type;
    bool shown = false;
    bool group = false;
    // Without a browse mode the type decides. With "children" the item is shown as a group
    // whatever its type, and another mode hides it, listed under the mode's JSON text instead of
    // the type.
    if (mode == item.end() || mode->is_null()) {
        shown = plugins::isStationOrProgram(type);
    } else if (isBrowsableGroup(item)) {
        shown = group = true;
    } else {
        kind = "browseMode " + mode->dump();
    }
    if (shown) {
        ++stats.displayable;
        noteShownItem(check, item, kind, group);
    } else {
        noteHiddenKind(stats, kind);
    }
}

}  // namespace

bool isBrowsableGroup(const plugins::Json& item) {
    if (!item.is_object()) return false;
    const auto mode = item.find("browseMode");
    return mode != item.end() && *mode == "children";
}

void collectResultStats(Check& check, const plugins::Json& result, ResultStats& stats) {
    if (!result.is_object()) return;
    const auto items = result.find("items");
    if (items == result.end() || !items->is_array()) return;
    const auto token = result.find("nextPageToken");
    // Overwritten by each call while the counts add up, so after several pages it describes the
    // latest one.
    stats.lastPage = token == result.end() || token->is_null() || *token == "";
    for (const plugins::Json& item : *items) countItem(check, item, stats);
}

// Warnings are printed before the final verdict, so the hidden types are already on the console
// when the Finding is thrown. A result without counted items prints nothing and doesn't fail.
void printResultStats(const char* label, const ResultStats& s) {
    if (s.items == 0) return;
    // The counters are uint64_t, but %zu takes a size_t, so each value is converted for the
    // variadic call.
    const auto n = [](uint64_t v) { return static_cast<size_t>(v); };
    if (s.withDescription > 0)
        consolePrintf("[i] %s: description má %zu z %zu položek / %zu of %zu items have a description", label,
                      n(s.withDescription), n(s.items), n(s.withDescription), n(s.items));
    if (s.badDescriptions > 0)
        consolePrintf(
            "[VAROVÁNÍ / WARNING] %s: %zu popisů má řídicí znaky nebo přes %zu bajtů, Zorv je vyčistí a zkrátí / "
            "%zu descriptions contain control characters or exceed %zu bytes; Zorv strips and truncates them",
            label, n(s.badDescriptions), kDisplayTextLimit, n(s.badDescriptions), kDisplayTextLimit);
    if (s.unreadableTimes > 0)
        consolePrintf(
            "[VAROVÁNÍ / WARNING] %s: %zu hodnot startsAt/endsAt Zorv nepřečte, pořad bude bez času; piš RFC 3339 "
            "v UTC, např. 2026-12-07T18:00:00Z / %zu startsAt/endsAt values Zorv cannot read, the show will have "
            "no time; use RFC 3339 in UTC, e.g. 2026-12-07T18:00:00Z",
            label, n(s.unreadableTimes), n(s.unreadableTimes));
    if (!s.notShown.empty())
        consolePrintf(
            "[VAROVÁNÍ / WARNING] %s: %zu z %zu položek má typ, který Zorv nezobrazí (%s); zobrazuje jen `station`, "
            "`program` a skupiny s browseMode `children` / %zu of %zu items have a type Zorv does not show; only "
            "`station`, `program` and groups with browseMode `children` are shown",
            label, n(s.items - s.displayable), n(s.items), consoleSafe(s.notShown).c_str(),
            n(s.items - s.displayable), n(s.items));
    if (s.displayable > 0) return;
    // One hidden item with more pages to come proves little, so it gets the warning below. Two
    // hidden items, or one on the last page, throw.
    if (s.lastPage || s.items != 1)
        throw Finding{label,
                      "Zorv by z výsledku nezobrazil ani jednu položku (zobrazuje jen typy station a program a "
                      "skupiny s browseMode children)",
                      "Zorv would show none of the result items (it shows only station and program types and "
                      "groups with browseMode children)"};
    consolePrintf(
        "[VAROVÁNÍ / WARNING] %s: načtená položka má typ, který Zorv nezobrazí, výsledek pokračuje další stránkou; "
        "ověř ji / the loaded item has a type Zorv does not show and the result continues on the next page; check it",
        label);
}

void keepFirstPlayableItem(ItemPick& pick, const plugins::Rpc& answer) {
    // Once found is set, later answers leave the pick alone, so this can be called for one page
    // after another.
    if (pick.found || answer.error != 0 || !answer.result.is_object()) return;
    const auto items = answer.result.find("items");
    if (items == answer.result.end() || !items->is_array()) return;
    for (const plugins::Json& item : *items) {
        if (!item.is_object() || !absentOrTrue(item, "playable") || isBrowsableGroup(item)) continue;
        // An item without a string reference is passed over and the search goes on with the next.
        if (!isStringMember(item, "reference")) continue;
        pick.reference = item["reference"].get<std::string>();
        pick.item = item;
        pick.found = true;
        return;
    }
}
