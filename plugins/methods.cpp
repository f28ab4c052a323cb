/*
 * Gives each Operation its fixed MethodInfo and checks a plugin's hello answer against its
 * manifest. readHello goes through the answer step by step and sets ok only at the end, so an
 * early return can carry sets that are already partly filled. It uses readNameSet for both
 * capabilities and search sources, which keeps the plugin from claiming a name its manifest does
 * not declare.
 */
#include "plugins/methods.h"

#include "plugins/protocol.h"

namespace plugins {
namespace {

const std::set<std::string>& knownCapabilities() {
    static const std::set<std::string> kKnown = {"settings", "search",  "browse",     "describe",
                                                 "prepare",  "refresh", "itemActions"};
    return kKnown;
}

}  // namespace

MethodInfo methodInfo(Operation operation) {
    switch (operation) {
        case Operation::search: return {"search", "search", 15};
        case Operation::browse: return {"browse", "browse", 15};
        case Operation::describe: return {"describe", "describe", 15};
        case Operation::prepare: return {"prepare", "prepare", 180};
        case Operation::refresh: return {"refresh", "refresh", 30};
        case Operation::configure: return {"configure", "settings", 5};
        case Operation::action: return {"action", "settings", 5};
        case Operation::settingsStatus: return {"settingsStatus", "settings", 5};
        case Operation::itemAction: return {"itemAction", "itemActions", 15};
    }
    // Reached only by a value without a case above. Leaving out a default label lets compilers
    // warn when a new enumerator is not handled.
    return {"", "", 0};
}

bool readNameSet(const Json& array, std::set<std::string>& destination, const std::set<std::string>& declared,
                 const std::set<std::string>* known) {
    if (!array.is_array()) return false;
    // Kept apart from destination so that a repeated name fails even when it is unknown and would
    // be skipped. After a false result, destination may already hold some names.
    std::set<std::string> seen;
    for (const Json& element : array) {
        if (!isCleanString(element, 128, false)) return false;
        const std::string& name = element.get_ref<const std::string&>();
        if (!seen.insert(name).second) return false;
        // Must come before the declared test: an unknown name is ignored, while a known but
        // undeclared one fails. With "search" declared, ["search", "foo"] gives {"search"} and
        // ["browse"] fails. When known is null, nothing is skipped.
        if (known && !known->count(name)) continue;
        if (!declared.count(name)) return false;
        destination.insert(name);
    }
    return true;
}

HelloResult readHello(const Json& result, const Manifest& manifest) {
    HelloResult hello;
    if (!result.is_object()) return hello;
    const auto version = result.find("version");
    if (version == result.end() || !isIntegerInRange(*version, 1) || *version != 1) return hello;
    // The manifest must list version 1 as well; one that lists only 2 fails here.
    if (!manifest.protocolVersions.count(1)) return hello;
    const auto capabilities = result.find("capabilities");
    const auto sources = result.find("searchSourceIds");
    if (capabilities == result.end() || sources == result.end()) return hello;
    if (!readNameSet(*capabilities, hello.capabilities, manifest.capabilities, &knownCapabilities())) return hello;
    if (!readNameSet(*sources, hello.searchSourceIds, manifest.searchSourceIds, nullptr)) return hello;
    // Tested again although the manifest obeys the same rule, because the answer may name fewer
    // capabilities: "refresh" alone fails even if both are declared.
    if (hello.capabilities.count("refresh") && !hello.capabilities.count("prepare")) return hello;
    // Only this direction is checked; "search" with an empty source list passes.
    if (!hello.searchSourceIds.empty() && !hello.capabilities.count("search")) return hello;
    const auto concurrent = result.find("maxConcurrentRequests");
    if (concurrent != result.end()) {
        // Accepts 1 to 8, with 0 refused by its own test. Without the member, the field keeps its
        // initial value.
        if (!isIntegerInRange(*concurrent, 8) || *concurrent == 0) return hello;
        hello.maxConcurrentRequests = concurrent->get<int32_t>();
    }
    hello.ok = true;
    return hello;
}

}  // namespace plugins
