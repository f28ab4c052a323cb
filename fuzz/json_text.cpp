// The strict JSON reader over any text: the manifest and every line of a plugin
// go through it first.
#include "fuzz/fuzz.h"
#include "plugins/json.h"
#include "testutil.h"

// Parses the whole input as one JSON text and, if it is accepted, serialises the value again. Both
// results are dropped, so a finding can only come from a crash or an exception that escapes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const plugins::Json value = plugins::CtiJson(std::string(fuzz::view(data, size)));
    if (!value.is_discarded()) (void)value.dump();
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    seeds.add("manifest.json", testutil::readFile(ZORV_SOURCE_DIR "/examples/sample/plugin.json"));
    seeds.add("response", R"({"jsonrpc":"2.0","id":7,"result":{"items":[{"reference":"a","type":"station"}]}})");
    seeds.add("error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x","data":{"kind":"auth"}}})");
    // The two long integers are the largest uint64_t and the smallest int64_t.
    seeds.add("scalars", R"([null,true,false,0,-0,1.5e-3,18446744073709551615,-9223372036854775808,""])");
    seeds.add("escapes", R"({"a\u00e9\ud83d\ude00":"\"\\\/\b\f\n\r\t"})");
    seeds.add("duplicate", R"({"a":1,"b":{"a":2},"a":3})");
    // 32 nested arrays; the next seed opens 33 objects, one level more.
    seeds.add("deep", std::string(32, '[') + std::string(32, ']'));
    seeds.add("too-deep", std::string(33, '{') + "}");
    seeds.add("comment", "{/* no */\"a\":1}");
    seeds.add("trailing", "{} {}");
    seeds.add("utf8", "[\"\xC5\xBE\xC3\xA1\", \"\xF0\x9F\x8E\xB5\"]");
}
