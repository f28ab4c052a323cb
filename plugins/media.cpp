/*
 * Checks the media a plugin has prepared and extracts a locator's request headers.
 * checkPreparedMedia checks the session members, then passes each audio or video locator it finds
 * to checkLocator, which runs isAllowedHeader on the headers before it looks at address and
 * transport. mediaHeaders does not repeat these checks, so its output follows the header rules
 * only if the locator was checked first.
 */
#include "plugins/media.h"

#include "core/text.h"
#include "plugins/items.h"
#include "plugins/protocol.h"

namespace plugins {
namespace {

bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isRefusedHeaderName(const std::string& name) {
    // Header names are case-insensitive in HTTP, so "Range" and "RANGE" have to match the
    // lower-case list.
    const std::string lower = asciiLowerCopy(name);
    for (const char* refused : {"host", "content-length", "transfer-encoding", "connection", "range", "te", "trailer",
                                "upgrade", "expect", "keep-alive", "proxy-connection"})
        if (lower == refused) return true;
    return false;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The locator must be an object with a "kind", as at() would throw otherwise; checkPreparedMedia
// makes sure of that before the call.
bool checkLocator(const MediaLocator& locator) {
    const auto headers = locator.find("headers");
    if (headers != locator.end()) {
        // Absent headers are fine, but a null "headers" is not an object and fails.
        if (!headers->is_object() || headers->size() > kMaxMediaHeaders) return false;
        for (const auto& [name, value] : headers->items())
            if (!isAllowedHeader(name, value)) return false;
    }
    if (locator.at("kind") != "url") return false;
    if (!hasCleanString(locator, "url", kMaxMediaUrl) || !hasCleanString(locator, "transport", 8)) return false;
    const std::string& url = locator.at("url").get_ref<const std::string&>();
    if (!startsWith(url, "https://") && !startsWith(url, "http://") && !startsWith(url, "file:")) return false;
    const Json& transport = locator.at("transport");
    return transport == "http" || transport == "hls" || transport == "radio";
}

}  // namespace

bool isAllowedHeader(const std::string& name, const Json& value) {
    if (name.empty() || name.size() > kMaxHeaderName) return false;
    for (const char c : name)
        if (!isTokenCharacter(c)) return false;
    if (isRefusedHeaderName(name)) return false;
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    // An empty value is allowed; an empty name is not.
    if (text.size() > kMaxHeaderValue) return false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != 0x09) || b == 0x7F) return false;
    }
    return true;
}

bool checkPreparedMedia(const PreparedMedia& result) {
    if (!hasCleanString(result, "sessionId", 2048)) return false;
    const auto start = result.find("startMs");
    if (start == result.end() || !isIntegerInRange(*start, 86400000)) return false;
    const auto live = result.find("live");
    if (live == result.end() || !live->is_boolean()) return false;
    bool seen = false;
    for (const char* member : {"audio", "video"}) {
        const auto locator = result.find(member);
        // Absent and null both mean that this locator is not offered. One of the two must be
        // there, which seen records for the final result.
        if (locator == result.end() || locator->is_null()) continue;
        if (!hasCleanString(*locator, "kind", 10)) return false;
        seen = true;
        // One bad locator fails the whole answer, even when the other is valid.
        if (!checkLocator(*locator)) return false;
    }
    return seen;
}

std::vector<std::pair<std::string, std::string>> mediaHeaders(const MediaLocator& locator) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!locator.is_object()) return out;
    const auto headers = locator.find("headers");
    if (headers == locator.end() || !headers->is_object()) return out;
    for (const auto& [name, value] : headers->items())
        if (value.is_string()) out.emplace_back(name, value.get<std::string>());
    return out;
}

}  // namespace plugins
