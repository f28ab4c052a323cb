#pragma once
// The package manifest "plugin.json": its validated fields, the shared field
// readers (which raise std::invalid_argument carrying the field name) and the
// name predicates that also guard package entry names and plugin ids.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/json.h"

namespace plugins {

enum CacheMode : int { CacheNone = 0, CacheSession = 1, CachePersistent = 2 };

struct Manifest {
    CacheMode cache = CacheNone;
    std::string id;
    std::string name;
    std::string version;
    std::vector<std::string> command;  // program path relative to the package, then its arguments
    std::set<int> protocolVersions;
    std::set<std::string> capabilities;
    std::set<std::string> searchSourceIds;
    Json document;  // the whole manifest object as read
};

// Fills result and leaves error empty, or leaves result empty and sets error to
// "Neplatný nebo nejednoznačný JSON manifestu." or "Neplatné nebo chybějící pole
// manifestu: " followed by the name of the first field that failed.
void readManifest(std::optional<Manifest>& result, const std::string& text, std::string& error);

// "session", "persistent", or "none" for any other value.
const char* cacheModeName(CacheMode mode);

// A JSON string of at most maxBytes, no byte below 0x20 and no 0x7F; non-empty
// unless emptyAllowed.
bool isCleanString(const Json& value, size_t maxBytes, bool emptyAllowed);

// Field readers; each raises std::invalid_argument(key) when it fails.
std::string readStringField(const Json& object, const char* key, bool required, size_t maxBytes);
const Json& arrayField(const Json& object, const char* key, bool required);
std::set<std::string> readStringSet(const Json& object, const char* key, bool required);
void readIcon(const Json& object);

// Name predicates on UTF-8 bytes.
bool isValidIdSyntax(std::string_view id);
bool isSafeFileName(std::string_view name);
bool isSafeRelativePath(std::string_view path);
bool isValidPluginId(std::string_view id);
bool isValidSourceId(std::string_view id);

}  // namespace plugins
