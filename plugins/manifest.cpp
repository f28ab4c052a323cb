/*
 * Turns manifest text into a Manifest or an error message. readManifest parses the text and calls
 * validate, which reads the fields in a fixed order; the shared readers throw
 * std::invalid_argument with a field name, and the catch in readManifest builds the message from
 * it. Capabilities and search sources are read before the filters and item actions that are
 * checked against them. The name predicates at the end hold no state and work on bytes.
 */
#include "plugins/manifest.h"

#include <cstdint>
#include <stdexcept>

#include "core/text.h"
#include "plugins/declarations.h"

namespace plugins {
namespace {

constexpr size_t kMaxIdBytes = 128;
constexpr size_t kMaxTextBytes = 2048;
constexpr size_t kMaxCommandElements = 64;
constexpr size_t kMaxCommandBytes = 4096;
constexpr size_t kMaxPathBytes = 4096;
// The largest 32-bit signed value, so an accepted version fits the int it is stored as.
constexpr int64_t kMaxProtocolVersion = 2147483647;

[[noreturn]] void fail(const char* field) { throw std::invalid_argument(field); }

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Null when object is not an object or lacks the key. A member whose value is JSON null is still
// found, so the readers refuse it even where the field is optional. The pointer refers into object
// and lasts only while that stays unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The part before the first '.', ASCII-lowered, names a device of the platform
// the manifests come from.
bool isReservedDeviceName(std::string_view name) {
    // Only the part before the first dot counts, so "NUL.tar.gz" is reserved just like "nul".
    const std::string stem = asciiLowerCopy(std::string(name.substr(0, name.find('.'))));
    for (const char* reserved : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == reserved) return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) return false;
    const std::string_view tail = std::string_view(stem).substr(3);
    // "com1" and "lpt9" are reserved, but "com10" is not: its tail is two bytes and no superscript
    // digit. The superscripts are two bytes each in UTF-8.
    if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";  // superscript 1, 2, 3
}

std::set<int> readProtocolVersions(const Json& document) {
    std::set<int> versions;
    for (const Json& element : arrayField(document, "protocolVersions", true)) {
        int64_t value = 0;
        // Tested before is_number_integer, which is also true for unsigned values: a number above
        // the int64_t range would change its value in that conversion. Fractional forms such as
        // 1.0 match neither test and fail.
        if (element.is_number_unsigned()) {
            const uint64_t u = element.get<uint64_t>();
            if (u > static_cast<uint64_t>(kMaxProtocolVersion)) fail("protocolVersions");
            value = static_cast<int64_t>(u);
        } else if (element.is_number_integer()) {
            value = element.get<int64_t>();
        } else {
            fail("protocolVersions");
        }
        if (value < 1 || value > kMaxProtocolVersion) fail("protocolVersions");
        if (!versions.insert(static_cast<int>(value)).second) fail("protocolVersions");
    }
    if (versions.empty()) fail("protocolVersions");
    return versions;
}

std::vector<std::string> readCommand(const Json& document) {
    const Json& array = arrayField(document, "command", true);
    if (array.empty() || array.size() > kMaxCommandElements) fail("command");
    std::vector<std::string> command;
    for (const Json& element : array) {
        // Arguments may be empty strings. An empty program path passes here too, but
        // isSafeRelativePath refuses it below.
        if (!isCleanString(element, kMaxCommandBytes, true)) fail("command");
        command.push_back(element.get<std::string>());
    }
    const std::string& program = command.front();
    // The length test comes before substr so that size() - 4 cannot wrap around. ".exe" alone
    // fails, "a.exe" passes, and "A.EXE" passes because the ending is lowered before the
    // comparison.
    if (!isSafeRelativePath(program) || program.size() <= 4 ||
        asciiLowerCopy(program.substr(program.size() - 4)) != ".exe")
        fail("command");
    return command;
}

std::set<std::string> readSearchSources(const Json& document) {
    std::set<std::string> ids;
    for (const Json& source : arrayField(document, "searchSources", false)) {
        const std::string id = readStringField(source, "id", true, kMaxTextBytes);
        // An absent list gives an empty set; validate decides whether that is acceptable,
        // depending on the "search" capability.
        if (!isValidSourceId(id) || !ids.insert(id).second) fail("searchSources.id");
        readStringField(source, "name", true, kMaxTextBytes);
        readStringField(source, "nameEn", false, kMaxTextBytes);
        readIcon(source);
        if (readStringSet(source, "types", true).empty()) fail("searchSources.types");
    }
    return ids;
}

// The order of the reads decides which field is reported when several are wrong, so moving a line
// changes the error message.
Manifest validate(Json& document) {
    Manifest m;
    m.id = readStringField(document, "id", true, kMaxIdBytes);
    if (!isValidIdSyntax(m.id)) fail("id");
    // The syntax has already passed, so only the file name rule can still fail: "con.example" is a
    // well-formed id, but its first label is a device name.
    if (!isValidPluginId(m.id)) fail("id (rezervované jméno zařízení)");
    m.name = readStringField(document, "name", true, kMaxTextBytes);
    m.version = readStringField(document, "version", true, kMaxTextBytes);
    // Without the member, the mode stays at the default CacheNone, the same as for an explicit
    // "none".
    if (member(document, "cache")) {
        const std::string cache = readStringField(document, "cache", true, kMaxTextBytes);
        if (cache == "session") {
            m.cache = CacheSession;
        } else if (cache == "persistent") {
            m.cache = CachePersistent;
        } else if (cache != "none") {
            fail("cache");
        }
    }
    // Read only to check them; the values are not copied into fields but remain available in the
    // stored document.
    for (const char* key : {"author", "nameEn", "license", "website"}) readStringField(document, key, false, kMaxTextBytes);
    readIcon(document);
    m.protocolVersions = readProtocolVersions(document);
    m.command = readCommand(document);
    m.capabilities = readStringSet(document, "capabilities", true);
    if (m.capabilities.count("refresh") && !m.capabilities.count("prepare")) fail("capabilities");
    m.searchSourceIds = readSearchSources(document);
    if (m.capabilities.count("search") && m.searchSourceIds.empty()) fail("searchSources");
    readSettings(document);
    readSearchFilters(document, m.searchSourceIds);
    readItemActions(document, m.capabilities);
    // Has to come last, since the readers above still need the document. The strings and sets in m
    // are copies and are not affected by the move.
    m.document = std::move(document);
    return m;
}

}  // namespace

void readManifest(std::optional<Manifest>& result, const std::string& text, std::string& error) {
    // Both outputs are reset first, so nothing from an earlier call remains after a failure.
    error.clear();
    result.reset();
    Json document = CtiJson(text);
    if (document.is_discarded() || !document.is_object()) {
        error = "Neplatný nebo nejednoznačný JSON manifestu.";
        return;
    }
    try {
        result = validate(document);
    } catch (const std::invalid_argument& e) {
        result.reset();
        error = std::string("Neplatné nebo chybějící pole manifestu: ") + e.what();
    }
}

const char* cacheModeName(CacheMode mode) {
    switch (mode) {
        case CacheSession: return "session";
        case CachePersistent: return "persistent";
        default: return "none";
    }
}

bool isCleanString(const Json& value, size_t maxBytes, bool emptyAllowed) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    if (s.size() > maxBytes || (s.empty() && !emptyAllowed)) return false;
    for (const char c : s) {
        // The cast keeps UTF-8 bytes from 0x80 up out of the < 0x20 test, which they would meet as
        // negative values where char is signed.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

// A present but empty string throws even when the field is optional, so an empty result means that
// the member is absent.
std::string readStringField(const Json& object, const char* key, bool required, size_t maxBytes) {
    const Json* value = member(object, key);
    if (!value) {
        if (required) fail(key);
        return std::string();
    }
    if (!isCleanString(*value, maxBytes, false)) fail(key);
    return value->get<std::string>();
}

const Json& arrayField(const Json& object, const char* key, bool required) {
    // Static because the function returns a reference: an absent optional list still needs an
    // object that outlives the call.
    static const Json kEmpty = Json::array();
    const Json* value = member(object, key);
    if (!value) {
        if (required) fail(key);
        return kEmpty;
    }
    if (!value->is_array()) fail(key);
    return *value;
}

// A repeated element throws instead of being merged. An empty array gives an empty set, so callers
// that need at least one name test for it themselves.
std::set<std::string> readStringSet(const Json& object, const char* key, bool required) {
    std::set<std::string> names;
    for (const Json& element : arrayField(object, key, required)) {
        if (!isCleanString(element, kMaxIdBytes, false)) fail(key);
        if (!names.insert(element.get<std::string>()).second) fail(key);
    }
    return names;
}

void readIcon(const Json& object) {
    const std::string icon = readStringField(object, "icon", false, kMaxTextBytes);
    if (!icon.empty() && !isSafeRelativePath(icon)) fail("icon");
}

bool isValidIdSyntax(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes || id.find('.') == std::string_view::npos) return false;
    size_t start = 0;
    // The <= makes a trailing dot visible. For "a.b." of size 4, start goes 0, 2, 4, and the last
    // round finds an empty label and refuses it. For "a.b" the last label ends at 3, start becomes
    // 4 and the loop stops.
    while (start <= id.size()) {
        size_t end = id.find('.', start);
        if (end == std::string_view::npos) end = id.size();
        const std::string_view label = id.substr(start, end - start);
        if (label.empty() || !isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
        for (const char c : label)
            if (!isLowerAlnum(c) && c != '-') return false;
        start = end + 1;
    }
    return true;
}

// Takes a single path component; isSafeRelativePath splits at '\' and '/' before calling it.
bool isSafeFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Windows strips trailing dots and spaces, so such a name could end up denoting a different
    // file.
    if (name.back() == '.' || name.back() == ' ') return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
    }
    return !isReservedDeviceName(name);
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    size_t start = 0;
    while (true) {
        const size_t end = path.find_first_of("\\/", start);
        // An empty component is refused as a name, so "/a", "a//b" and "a/" all fail. "bin/../x"
        // fails at its second component, which keeps the path from climbing out of its base
        // directory.
        if (!isSafeFileName(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
            return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool isValidPluginId(std::string_view id) { return isValidIdSyntax(id) && isSafeFileName(id); }

bool isValidSourceId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id)
        if (!isLowerAlnum(c) && c != '-' && c != '_') return false;
    return true;
}

}  // namespace plugins
