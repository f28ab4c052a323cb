#pragma once
// The requests after the handshake with their method names, capabilities and
// answer times, and the check of the plugin's "hello" result against the manifest.
#include <cstdint>
#include <set>
#include <string>

#include "plugins/json.h"
#include "plugins/manifest.h"

namespace plugins {

enum class Operation : int {
    search = 0,
    browse = 1,
    describe = 2,
    prepare = 3,
    refresh = 4,
    configure = 5,
    action = 6,
    settingsStatus = 7,
    itemAction = 8,
};

struct MethodInfo {
    const char* method;
    const char* capability;
    int64_t seconds;  // how long the host waits for the answer
};

// The method table; empty texts and 0 seconds for a value outside it.
MethodInfo methodInfo(Operation operation);

struct HelloResult {
    std::set<std::string> capabilities;     // known capabilities offered and declared
    std::set<std::string> searchSourceIds;  // search sources offered, all declared
    int32_t maxConcurrentRequests = 1;      // 1 to 8
    bool ok = false;                        // the other fields mean nothing when false
};

HelloResult readHello(const Json& result, const Manifest& manifest);

// Reads an array of names into destination: each a clean string of 1 to 128
// bytes, never repeated; names outside known (when given) are skipped, the
// others must be declared. On false destination holds what was added before
// the failing element.
bool readNameSet(const Json& array, std::set<std::string>& destination, const std::set<std::string>& declared,
                 const std::set<std::string>* known);

}  // namespace plugins
