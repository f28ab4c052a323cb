// The plugin's standard output as it arrives: bytes in pieces of any size cut
// into lines, each read as a JSON-RPC response and its error classified.
#include "fuzz/fuzz.h"
#include "plugins/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::Steps steps(in.byte());
    plugins::RpcLineReader reader;
    const std::string bytes = in.rest();
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t n = steps.next(bytes.size() - at);
        // Each piece is a view into bytes, so nothing is copied here, and a line may be spread
        // over several calls. The callback sees a response only when the reader has judged it
        // valid.
        const bool more = reader.feed(std::string_view(bytes).substr(at, n), [](plugins::Rpc&& rpc) {
            fuzz::require(rpc.valid, "the line reader hands on only valid responses");
        });
        at += n;
        // Once feed returns false the rest of the input is left unread.
        if (!more) break;
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string lines =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1,\"capabilities\":[\"search\"]}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":1001,\"message\":\"m\",\"data\":{\"kind\":\"auth\"}}}\r\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"no\"}}\n"
        "not json\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{}}\n"
        "{\"jsonrpc\":\"1.0\",\"id\":4,\"result\":null}\n";
    seeds.add("whole", std::string(1, '\0') + lines);
    // With a choice of 1 each piece is a single byte, so lines are cut at all possible places.
    seeds.add("bytewise", std::string(1, '\1') + lines);
    seeds.add("pieces", std::string(1, '\x2F') + lines);
    // The explicit length of 4 keeps the leading zero byte, which would otherwise end the string
    // at once.
    seeds.add("bom-first", std::string("\0\xEF\xBB\xBF", 4) + lines);
    std::string invalid(1, '\x40');
    // These are 101 lines of "x", none of them JSON.
    for (int i = 0; i < 101; ++i) invalid += "x\n";
    seeds.add("invalid-lines", invalid);
}
