// The records inside plugin answers: the "hello" result against a manifest,
// pages and items, prepared media with its locators and request headers,
// action results and settings status. The first byte chooses the record, the
// rest is the JSON text of the result. What the checker relies on once a
// record passed is checked here too.
#include <optional>

#include "fuzz/fuzz.h"
#include "plugins/items.h"
#include "plugins/manifest.h"
#include "plugins/media.h"
#include "plugins/methods.h"
#include "plugins/results.h"
#include "testutil.h"

namespace {

using plugins::Json;
using plugins::Operation;

// The manifest is read from the source tree on the first call and kept for the process, so later
// inputs cost no file access and the returned reference stays valid.
const plugins::Manifest& sampleManifest() {
    static const plugins::Manifest manifest = [] {
        std::optional<plugins::Manifest> m;
        std::string error;
        plugins::readManifest(m, testutil::readFile(ZORV_SOURCE_DIR "/examples/sample/plugin.json"), error);
        // This must come before the dereference below, because reading an empty optional is
        // undefined.
        fuzz::require(m.has_value(), "the sample manifest reads");
        return *m;
    }();
    return manifest;
}

// Called only for results that resultMatchesOperation accepted, which is why members are indexed
// without a test for their presence. Operations that reach the default case have nothing checked
// here.
void checkPromises(Operation op, const Json& result) {
    switch (op) {
        case Operation::search:
        case Operation::browse:
        case Operation::itemAction:
            fuzz::require(result["items"].is_array() && result["items"].size() <= plugins::kMaxPageItems,
                          "a page holds at most 200 items");
            break;
        case Operation::describe: fuzz::require(result["type"].is_string(), "a described item has a type"); break;
        case Operation::prepare:
        case Operation::refresh:
            fuzz::require(result["sessionId"].is_string(), "prepared media has a session");
            for (const char* member : {"audio", "video"}) {
                const auto locator = result.find(member);
                // Either medium may be missing or null, so it is looked up with find: the
                // "prepare" seed has a null video, the "refresh-file" seed has no video member at
                // all.
                if (locator == result.end() || locator->is_null()) continue;
                fuzz::require((*locator)["url"].is_string(), "a locator has an address");
                const auto headers = plugins::mediaHeaders(*locator);
                fuzz::require(headers.size() <= plugins::kMaxMediaHeaders, "at most 64 request headers");
                // The headers taken from the locator are put through the single-header test again,
                // so the two functions must agree on what is allowed.
                for (const auto& [name, value] : headers)
                    fuzz::require(plugins::isAllowedHeader(name, Json(value)), "every header passed is allowed");
            }
            break;
        default: break;
    }
}

void readHello(const Json& result) {
    const plugins::Manifest& manifest = sampleManifest();
    const plugins::HelloResult hello = plugins::readHello(result, manifest);
    // A refused answer promises nothing, so its fields are not looked at.
    if (!hello.ok) return;
    fuzz::require(hello.maxConcurrentRequests >= 1 && hello.maxConcurrentRequests <= 8, "1 to 8 requests at once");
    // Both loops check one direction only: what is offered must be declared, while a declared name
    // may be left out of the offer.
    for (const std::string& c : hello.capabilities)
        fuzz::require(manifest.capabilities.count(c) == 1, "offered capabilities are declared");
    for (const std::string& s : hello.searchSourceIds)
        fuzz::require(manifest.searchSourceIds.count(s) == 1, "offered search sources are declared");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Of the twelve choices, 0 to 8 are operations, 9 is the hello result, 10 an item and 11 plain
    // display text. The byte 21 also gives 9. A new operation needs this modulus and the tests
    // below changed together.
    const uint8_t choice = in.byte() % 12;
    const std::string text = in.rest();
    // Display text is not JSON, so it has to be handled before the parse.
    if (choice == 11) {
        (void)plugins::cleanDisplayText(text);
        return 0;
    }
    Json value = plugins::CtiJson(text);
    // Text that does not parse comes back as a discarded value, which has no members to check.
    if (value.is_discarded()) return 0;
    if (choice <= 8) {
        // The cast relies on the operations being numbered from 0 to 8 without gaps; the seeds
        // below write the same numbers.
        const auto op = static_cast<Operation>(choice);
        if (plugins::resultMatchesOperation(op, value)) checkPromises(op, value);
    } else if (choice == 9) {
        readHello(value);
    } else {
        bool shown = false;
        plugins::checkItem(value, shown);
        (void)plugins::isHiddenItem(value);
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    // The operation's own number becomes the first byte, so the target's cast gives the same
    // operation back as long as the number is at most 8.
    const auto add = [&](const std::string& name, Operation op, const std::string& json) {
        seeds.add(name, std::string(1, static_cast<char>(op)) + json);
    };
    add("search-page", Operation::search,
        R"({"items":[{"reference":"a","type":"station","title":"T","live":true},)"
        R"({"reference":"b","type":"group","browseMode":"children","title":"G"}],"nextPageToken":"n","totalCount":2})");
    add("browse-hidden", Operation::browse, R"({"items":[{"reference":"h","type":"x"}],"nextPageToken":""})");
    add("describe", Operation::describe,
        R"({"reference":"r","type":"program","title":"T","artist":"A","description":"d\tx\u0001","durationMs":5000})");
    add("prepare", Operation::prepare,
        R"({"sessionId":"s","startMs":0,"live":true,"audio":{"kind":"url","url":"https://h/a.m3u8",)"
        R"("transport":"hls","headers":{"Referer":"https://h/","X-Token":"t"}},"video":null})");
    add("refresh-file", Operation::refresh,
        R"({"sessionId":"s2","startMs":100,"live":false,"audio":{"kind":"url","url":"file:///tmp/a.mp3","transport":"http"}})");
    add("configure", Operation::configure, R"({"ok":true})");
    add("action", Operation::action, R"({"status":"pending","operationId":"o1"})");
    add("settings", Operation::settingsStatus,
        R"({"signedIn":true,"status":"complete","options":{"quality":[{"id":"high","label":"H"}]}})");
    add("item-action", Operation::itemAction, R"({"items":[],"nextPageToken":null})");
    // The first byte 9 leads to readHello. The limit of 4 requests lies inside the range of 1 to 8
    // checked there.
    seeds.add("hello", "\x09" R"({"version":1,"capabilities":["search","browse","prepare","x-new"],)"
                       R"("searchSourceIds":["stations"],"maxConcurrentRequests":4})");
    seeds.add("item", "\x0A" R"({"reference":"r","type":"episode","browseMode":"children","title":"T"})");
    // The text mixes one-byte controls with U+0085, which takes two bytes in UTF-8, and the 4100
    // letters after them make it 4116 bytes long.
    seeds.add("display-text", "\x0B" + std::string("line\nnext\ttab\x7F\xC2\x85") + std::string(4100, 'x'));
}
