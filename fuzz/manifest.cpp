// The package manifest "plugin.json": the JSON reader, every field and the
// declared settings, search filters and item actions; for a manifest that
// passes, the filters of each search source with their defaults.
#include <optional>

#include "fuzz/fuzz.h"
#include "plugins/manifest.h"
#include "plugins/results.h"
#include "testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<plugins::Manifest> manifest;
    std::string error;
    plugins::readManifest(manifest, std::string(fuzz::view(data, size)), error);
    if (!manifest) return 0;
    for (const std::string& source : manifest->searchSourceIds)
        for (const plugins::Json& filter : plugins::filtersForSource(manifest->document, source))
            (void)plugins::filterDefault(filter);
    (void)plugins::cacheModeName(manifest->cache);
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("sample.json", testutil::readFile(ZORV_SOURCE_DIR "/examples/sample/plugin.json"));
    seeds.add("minimal.json", R"({"id":"cz.a.b","name":"N","version":"1","protocolVersions":[1],)"
                              R"("command":["p.exe"],"capabilities":[]})");
    seeds.add("icon-and-args.json",
              R"({"id":"cz.a.b","name":"N","version":"1","protocolVersions":[1,2],"cache":"persistent",)"
              R"("command":["bin/p.exe","--x"],"icon":"icon.png","capabilities":["search"],)"
              R"("searchSources":[{"id":"s","name":"S","types":["program"]}]})");
    seeds.add("bad-path.json", R"({"id":"cz.a.b","name":"N","version":"1","protocolVersions":[1],)"
                               R"("command":["../p.exe"],"capabilities":[]})");
}
