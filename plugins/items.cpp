/*
 * Validates catalogue items and brings them into shape in place. checkPage checks the page's own
 * members, runs checkItem on each entry and packs the shown ones at the front of the list.
 * checkItem first checks the members that isShown reads, then applies the stricter rules only if
 * the item is shown. A false result can leave the JSON partly changed, because nulls are removed
 * and descriptions cleaned while the checks go on.
 */
#include "plugins/items.h"

#include "core/text.h"
#include "plugins/manifest.h"
#include "plugins/protocol.h"

namespace plugins {
namespace {

// Removes the member when it is null; true when it is present afterwards.
bool presentAfterDroppingNull(Json& object, const char* member) {
    const auto it = object.find(member);
    if (it == object.end()) return false;
    if (it->is_null()) {
        object.erase(it);
        return false;
    }
    return true;
}

// Needs a string "type", which both callers check first, as at() and get_ref() throw otherwise. A
// browseMode that is not null decides alone: "children" shows the item and any other value hides
// it, even a station. Null is handled here because isHiddenItem cannot remove it from a const
// item.
bool isShown(const Json& item) {
    const auto mode = item.find("browseMode");
    if (mode != item.end() && !mode->is_null()) return *mode == "children";
    return isStationOrProgram(item.at("type").get_ref<const std::string&>());
}

bool checkShownMembers(Json& item) {
    if (!hasCleanString(item, "title", 2048)) return false;
    if (presentAfterDroppingNull(item, "artist") && !isCleanJsonString(item["artist"], 2048, true)) return false;
    // Null is not dropped for these flags, so a flag must be absent or a real boolean.
    for (const char* flag : {"live", "hasVideo", "playable"}) {
        const auto it = item.find(flag);
        if (it != item.end() && !it->is_boolean()) return false;
    }
    if (presentAfterDroppingNull(item, "description")) {
        Json& description = item["description"];
        if (!description.is_string()) return false;
        // Control characters in a description are cleaned away, whereas in a title or artist they
        // make the item invalid.
        description = cleanDisplayText(description.get_ref<const std::string&>());
    }
    const auto duration = item.find("durationMs");
    return duration == item.end() || isIntegerInRange(*duration, kMaxDurationMs);
}

}  // namespace

bool isCleanJsonString(const Json& value, size_t maximum, bool allowEmpty) {
    return isCleanString(value, maximum, allowEmpty);
}

bool hasCleanString(const Json& object, const char* member, size_t maximum) {
    if (!object.is_object()) return false;
    const auto it = object.find(member);
    return it != object.end() && isCleanJsonString(*it, maximum, false);
}

bool isStationOrProgram(const std::string& type) { return type == "station" || type == "program"; }

bool checkItem(PluginItem& item, bool& shown) {
    shown = false;
    if (!hasCleanString(item, "reference", 2048) || !hasCleanString(item, "type", 128)) return false;
    if (presentAfterDroppingNull(item, "browseMode") && !isCleanJsonString(item["browseMode"], 64, false)) return false;
    shown = isShown(item);
    return !shown || checkShownMembers(item);
}

// False can mean shown or malformed, so it must not be read as "shown".
bool isHiddenItem(const PluginItem& item) {
    if (!hasCleanString(item, "reference", 2048) || !hasCleanString(item, "type", 128)) return false;
    return !isShown(item);
}

bool checkPage(ItemPage& page) {
    if (!page.is_object()) return false;
    const auto items = page.find("items");
    if (items == page.end() || !items->is_array()) return false;
    const auto token = page.find("nextPageToken");
    // The token member must exist even on a page without a successor, where it is null or empty.
    if (token == page.end()) return false;
    if (!token->is_null() && !isCleanJsonString(*token, 2048, true)) return false;
    if (*token == "") *token = nullptr;
    if (presentAfterDroppingNull(page, "totalCount") && !isIntegerInRange(page["totalCount"], 1000000000)) return false;
    Json& list = page["items"];
    // The limit counts hidden entries too, since it is applied before they are dropped.
    if (list.size() > kMaxPageItems) return false;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        bool shown = false;
        if (!checkItem(list[i], shown)) return false;
        if (!shown) continue;
        // Packs shown items forward. For shown, hidden, shown: index 0 stays, 1 is skipped, 2
        // moves to 1, and the erase below cuts the list to two. The test avoids moving an element
        // onto itself.
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    return true;
}

std::string cleanDisplayText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a signed char would make bytes from 0x80 up negative, and the < 0x20
        // test would drop all non-ASCII text.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0x0A) {
            out.push_back('\n');
        } else if (b == 0x09) {
            out.push_back(' ');
        } else if (b < 0x20 || b == 0x7F) {
            continue;
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            ++i;  // a C1 control character (U+0080 to U+009F)
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    // The appended ellipsis takes three bytes in UTF-8, hence the 3 held back. The length is
    // measured after cleaning, so dropped bytes do not count.
    if (out.size() > kMaxDisplayText) out = truncateUtf8(out, kMaxDisplayText - 3) + "\xE2\x80\xA6";
    return out;
}

}  // namespace plugins
