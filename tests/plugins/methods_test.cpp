// The method table and the check of a hello result against the manifest.
#include <gtest/gtest.h>

#include "plugins/methods.h"

namespace {

using plugins::Json;
using plugins::Operation;

// Checks the table that maps an operation to its method name, capability and time in seconds, and
// the reading of a plugin's hello result against its manifest. The shared manifest declares
// protocol version 1, two source ids and some capabilities, among them one the host does not know
// and without browse. Hello texts are parsed and compared with it, so a result can fail by its own
// shape or by claiming more than was declared. The last test calls the name-list reader directly
// to fix what it leaves behind on failure.
plugins::Manifest manifest() {
    plugins::Manifest m;
    m.protocolVersions = {1};
    m.capabilities = {"search", "prepare", "refresh", "settings", "foo"};
    m.searchSourceIds = {"a", "b"};
    return m;
}

TEST(Methods, Table) {
    struct Row {
        Operation op;
        const char* method;
        const char* capability;
        int64_t seconds;
    };
    // Method and capability names can differ: configure, action and settingsStatus all fall under
    // "settings", and itemAction needs "itemActions". The two casts stand for values outside the
    // enumeration, which must give empty strings and zero seconds.
    const Row rows[] = {
        {Operation::search, "search", "search", 15},
        {Operation::browse, "browse", "browse", 15},
        {Operation::describe, "describe", "describe", 15},
        {Operation::prepare, "prepare", "prepare", 180},
        {Operation::refresh, "refresh", "refresh", 30},
        {Operation::configure, "configure", "settings", 5},
        {Operation::action, "action", "settings", 5},
        {Operation::settingsStatus, "settingsStatus", "settings", 5},
        {Operation::itemAction, "itemAction", "itemActions", 15},
        {static_cast<Operation>(9), "", "", 0},
        {static_cast<Operation>(-1), "", "", 0},
    };
    for (const Row& r : rows) {
        const plugins::MethodInfo info = plugins::methodInfo(r.op);
        // Compares the characters, not the pointers. A null pointer does not equal "", so unknown
        // operations must still return real empty strings.
        EXPECT_STREQ(info.method, r.method);
        EXPECT_STREQ(info.capability, r.capability);
        EXPECT_EQ(info.seconds, r.seconds);
    }
}

TEST(Methods, HelloAccepted) {
    // Empty lists are valid, but the members themselves must be there. Without
    // maxConcurrentRequests the result is 1.
    const plugins::HelloResult minimal =
        plugins::readHello(Json::parse(R"({"version":1,"capabilities":[],"searchSourceIds":[]})"), manifest());
    EXPECT_TRUE(minimal.ok);
    EXPECT_TRUE(minimal.capabilities.empty());
    EXPECT_TRUE(minimal.searchSourceIds.empty());
    EXPECT_EQ(minimal.maxConcurrentRequests, 1);

    // "foo" is declared but not a capability the host knows: skipped.
    const plugins::HelloResult full = plugins::readHello(
        Json::parse(R"({"version":1,"capabilities":["search","foo","xyz","refresh","prepare"],"searchSourceIds":["b"],
                        "maxConcurrentRequests":8,"extra":true})"),
        manifest());
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.capabilities, (std::set<std::string>{"prepare", "refresh", "search"}));
    EXPECT_EQ(full.searchSourceIds, (std::set<std::string>{"b"}));
    // 8 is the highest accepted value; 9 and 0 are refused below.
    EXPECT_EQ(full.maxConcurrentRequests, 8);
}

TEST(Methods, HelloRefused) {
    // Numbers must be JSON integers, so 1.0 and 2.0 fail. Duplicates fail even for a skipped name,
    // as in "xyz","xyz". Source "a" is declared, yet it is refused when the search capability is
    // not claimed.
    const char* const refused[] = {
        R"({"version":2,"capabilities":[],"searchSourceIds":[]})",
        R"({"version":1.0,"capabilities":[],"searchSourceIds":[]})",
        R"({"version":"1","capabilities":[],"searchSourceIds":[]})",
        R"({"capabilities":[],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":[]})",
        R"({"version":1,"searchSourceIds":[]})",
        R"({"version":1,"capabilities":{},"searchSourceIds":[]})",
        R"({"version":1,"capabilities":["search","search"],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":["xyz","xyz"],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":["browse"],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":["refresh"],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":[],"searchSourceIds":["a"]})",
        R"({"version":1,"capabilities":["search"],"searchSourceIds":["c"]})",
        R"({"version":1,"capabilities":["search"],"searchSourceIds":["a","a"]})",
        R"({"version":1,"capabilities":[""],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":["a\tb"],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":[5],"searchSourceIds":[]})",
        R"({"version":1,"capabilities":[],"searchSourceIds":[],"maxConcurrentRequests":0})",
        R"({"version":1,"capabilities":[],"searchSourceIds":[],"maxConcurrentRequests":9})",
        R"({"version":1,"capabilities":[],"searchSourceIds":[],"maxConcurrentRequests":-1})",
        R"({"version":1,"capabilities":[],"searchSourceIds":[],"maxConcurrentRequests":2.0})",
        R"({"version":1,"capabilities":[],"searchSourceIds":[],"maxConcurrentRequests":null})",
        R"([])",
    };
    for (const char* text : refused) EXPECT_FALSE(plugins::readHello(Json::parse(text), manifest()).ok) << text;
    // An unknown name would merely be skipped, as "xyz" is above, so it is the length of 129 bytes
    // that makes this fail.
    const Json longName = {{"version", 1}, {"capabilities", {std::string(129, 'x')}}, {"searchSourceIds", Json::array()}};
    EXPECT_FALSE(plugins::readHello(longName, manifest()).ok);

    // The hello text is the accepted minimal one; only the manifest changes, so version 1 has to
    // be declared there too.
    plugins::Manifest noV1 = manifest();
    noV1.protocolVersions = {2};
    EXPECT_FALSE(plugins::readHello(Json::parse(R"({"version":1,"capabilities":[],"searchSourceIds":[]})"), noV1).ok);
}

// Names are added in list order until one fails: "a" goes in, the undeclared "c" stops the reading
// and "b" is not reached. After false the set may be partly filled, so its content must not be
// taken as a result.
TEST(Methods, NameSetKeepsWhatWasAddedBeforeAFailure) {
    std::set<std::string> out;
    const std::set<std::string> declared = {"a", "b"};
    EXPECT_FALSE(plugins::readNameSet(Json::parse(R"(["a","c","b"])"), out, declared, nullptr));
    EXPECT_EQ(out, (std::set<std::string>{"a"}));
    out.clear();
    // An empty array is a valid list of no names, whereas null is not a list.
    EXPECT_TRUE(plugins::readNameSet(Json::array(), out, declared, nullptr));
    EXPECT_FALSE(plugins::readNameSet(Json(nullptr), out, declared, nullptr));
}

}  // namespace
