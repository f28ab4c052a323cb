/*
 * Pins down the JSON-RPC 2.0 text exchanged with plugins, without starting a process. Requests are
 * compared byte for byte as single lines, and single responses are checked for strict shape and
 * for the code their error object is reduced to. The last part feeds chunks of bytes to
 * RpcLineReader, which joins them into lines, passes valid responses to a callback and counts
 * invalid lines. The reader keeps a partial line between feeds, so chunks have to reach the same
 * reader in order.
 */
#include "plugins/protocol.h"

#include "plugins/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using plugins::Json;
using plugins::Rpc;
using plugins::RpcLineReader;

// Without an id the key is left out altogether, which makes the line a JSON-RPC notification. The
// largest 64-bit id must appear with all its digits, which a detour through a double would lose.
TEST(WriteRequest, ExactLines) {
    EXPECT_EQ(plugins::writeRequest("search", Json::object(), 7),
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"search\",\"params\":{}}\n");
    EXPECT_EQ(plugins::writeRequest("search", Json::object(), std::nullopt),
              "{\"jsonrpc\":\"2.0\",\"method\":\"search\",\"params\":{}}\n");
    // Keys sorted at every level, no spaces, non-ASCII text as UTF-8 bytes.
    const Json params = {{"z", 1}, {"a", {{"y", "\xC5\xBE"}, {"b", nullptr}}}};
    EXPECT_EQ(plugins::writeRequest("m", params, 18446744073709551615ull),
              "{\"id\":18446744073709551615,\"jsonrpc\":\"2.0\",\"method\":\"m\","
              "\"params\":{\"a\":{\"b\":null,\"y\":\"\xC5\xBE\"},\"z\":1}}\n");
}

// The limit covers the JSON text but not its line feed: a text of 1048576 bytes gives a line of
// 1048577. One byte more gives an empty string instead of a line, and PluginProcess::sendLine
// refuses that.
TEST(WriteRequest, SizeLimit) {
    // {"id":1,"jsonrpc":"2.0","method":"m","params":"<pad>"}
    const size_t overhead = plugins::writeRequest("m", "", 1).size() - 1;
    const std::string fits(plugins::kMaxRequestText - overhead, 'x');
    const std::string line = plugins::writeRequest("m", fits, 1);
    EXPECT_EQ(line.size(), 1048577u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(plugins::writeRequest("m", fits + "x", 1), "");
}

// Bad text is reported by an exception and not by the empty string used for excess length, so
// callers have two kinds of failure to handle.
TEST(WriteRequest, InvalidUtf8Throws) {
    EXPECT_THROW(plugins::writeRequest("m", {{"q", "\xFF"}}, 1), Json::type_error);
}

TEST(WriteRequest, PasswordSentAndCallerCopyKept) {
    const Json params = {{"password", "secret"}, {"user", "u"}};
    const std::string line = plugins::writeRequest("configure", params, 2);
    EXPECT_NE(line.find("\"password\":\"secret\""), std::string::npos);
    EXPECT_EQ(params["password"], "secret");  // only the request's own copy is wiped
    // A password that is not a string must still be written as it is, so the wiping cannot assume
    // a string.
    const Json number = {{"password", 5}};
    EXPECT_NE(plugins::writeRequest("configure", number, 3).find("\"password\":5"), std::string::npos);
}

TEST(Wipe, ZeroesKeepingLength) {
    std::string s = "secret";
    plugins::wipe(s);
    // Compares length and content: a string that was merely cleared would have size 0 and fail.
    EXPECT_EQ(s, std::string(6, '\0'));
}

// The type counts, not just the value: 1.0 and true are refused although they convert to 1, and -1
// must not wrap to a large unsigned number. Signed and unsigned integers are both accepted, and
// max itself is in range.
TEST(IsIntegerInRange, Values) {
    const struct {
        Json value;
        uint64_t max;
        bool expected;
    } cases[] = {
        {Json(0), 10, true},        {Json(10u), 10, true},      {Json(11u), 10, false},
        {Json(-1), 10, false},      {Json(1.0), 10, false},     {Json("1"), 10, false},
        {Json(nullptr), 10, false}, {Json(true), 10, false},    {Json(int64_t{5}), 5, true},
        {Json(18446744073709551615ull), 18446744073709551615ull, true},
    };
    for (const auto& c : cases) EXPECT_EQ(plugins::isIntegerInRange(c.value, c.max), c.expected) << c.value;
}

// A response needs the version text "2.0", an unsigned integer id and exactly one of result and
// error, with no method or params. A repeated key and an array of responses are refused too. Since
// "result":null is valid, a null result alone does not mean failure; callers have to look at valid
// and error.
TEST(ReadResponse, Shapes) {
    const struct {
        const char* line;
        bool valid;
        uint64_t id;
        int32_t error;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", true, 1, 0},
        {R"({"jsonrpc":"2.0","id":1,"result":null})", true, 1, 0},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"result":[1]})", true, 18446744073709551615ull, 0},
        {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"x"}})", true, 4, -32601},
        {R"({"jsonrpc":"2.0","id":4,"error":{"code":1003,"message":"x","data":{"kind":"notFound"}}})", true, 4,
         1003},
        {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":-1,"result":{}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1.0,"result":{}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":"1","result":{}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","result":{}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"x"}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"method":"x"})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"params":{}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","method":"notify","params":{}})", false, 0, 0},
        {R"({"jsonrpc":2.0,"id":1,"result":{}})", false, 0, 0},
        {R"({"jsonrpc":"2.0 ","id":1,"result":{}})", false, 0, 0},
        {R"({"id":1,"result":{}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1,"error":"bad"})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"x"}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", false, 0, 0},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", false, 0, 0},
        {R"([{"jsonrpc":"2.0","id":1,"result":{}}])", false, 0, 0},
        {"", false, 0, 0},
        {"not json", false, 0, 0},
    };
    for (const auto& c : cases) {
        const Rpc rpc = plugins::readResponse(c.line);
        EXPECT_EQ(rpc.valid, c.valid) << c.line;
        EXPECT_EQ(rpc.id, c.id) << c.line;
        EXPECT_EQ(rpc.error, c.error) << c.line;
        // A refused line or an error must not leave a partly read result behind for the caller.
        if (!rpc.valid || rpc.error != 0) {
            EXPECT_TRUE(rpc.result.is_null()) << c.line;
        }
    }
    EXPECT_EQ(plugins::readResponse(R"({"jsonrpc":"2.0","id":3,"result":{"a":[1,"b"]}})").result,
              Json::parse(R"({"a":[1,"b"]})"));
}

// There are three outcomes. An object without an integer code and a string message gives -32600.
// The listed standard codes pass whatever the data says, and 1003 passes only with its own kind,
// "notFound"; the remaining rows fall back to -32000. Code 0 falls back as well, so it cannot be
// mistaken for the 0 that means no error in Rpc. The range must be checked before narrowing:
// 4294968297 cut to 32 bits would be 1001.
TEST(ClassifyError, Codes) {
    const struct {
        const char* error;
        int32_t code;
    } cases[] = {
        {R"({"code":1003,"message":"m","data":{"kind":"notFound"}})", 1003},
        {R"({"code":1003,"message":"m","data":{"kind":"network"}})", -32000},
        {R"({"code":1003,"message":"m"})", -32000},
        {R"({"code":1003,"message":"m","data":"notFound"})", -32000},
        {R"({"code":1003,"message":"m","data":{}})", -32000},
        {R"({"code":1003,"message":"m","data":{"kind":1003}})", -32000},
        {R"({"code":-32601,"message":"m"})", -32601},
        {R"({"code":-32700,"message":"m","data":{"kind":"network"}})", -32700},
        {R"({"code":-32600,"message":"m"})", -32600},
        {R"({"code":-32602,"message":"m"})", -32602},
        {R"({"code":-32603,"message":"m"})", -32603},
        {R"({"code":1008,"message":"m","data":{"kind":"network"}})", -32000},
        {R"({"code":1008,"message":"m","data":{"kind":"resourceLimit"}})", -32000},
        {R"({"code":0,"message":"m","data":{"kind":"network"}})", -32000},
        {R"({"code":-5,"message":"m"})", -32000},
        {R"({"code":18446744073709551615,"message":"m","data":{"kind":"network"}})", -32000},
        {R"({"code":4294968297,"message":"m","data":{"kind":"network"}})", -32000},  // 1001 + 2^32
        {R"({"code":1001.0,"message":"m","data":{"kind":"network"}})", -32600},
        {R"({"message":"m"})", -32600},
        {R"({"code":1001,"data":{"kind":"network"}})", -32600},
        {R"({"code":1001,"message":7})", -32600},
        {R"([1001])", -32600},
        {R"("error")", -32600},
    };
    for (const auto& c : cases) EXPECT_EQ(plugins::classifyError(Json::parse(c.error)), c.code) << c.error;

    // Walks the real table, so a new row is tested here without a change to the cases above.
    for (const plugins::ErrorKind& row : plugins::ErrorKindTable) {
        const Json error = {{"code", row.code}, {"message", "m"}, {"data", {{"kind", row.kind}}}};
        EXPECT_EQ(plugins::classifyError(error), row.code) << row.kind;
    }
}

// Feeds the chunks in order; collects the ids of the responses and each feed's result.
struct FeedRun {
    std::vector<uint64_t> ids;
    // One entry per feed that was made, so it is shorter than the list of chunks when an earlier
    // feed failed.
    std::vector<bool> results;
    uint32_t invalid = 0;
};

// Uses one reader for all chunks, so that a line or byte order mark may be split between them, and
// stops at the first feed that returns false.
FeedRun feedAll(const std::vector<std::string>& chunks) {
    RpcLineReader reader;
    FeedRun run;
    for (const std::string& chunk : chunks) {
        run.results.push_back(reader.feed(chunk, [&](Rpc&& rpc) { run.ids.push_back(rpc.id); }));
        if (!run.results.back()) break;
    }
    run.invalid = reader.invalidLines();
    return run;
}

// Adds no line feed; the cases append their own ending.
std::string ok(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// A valid response line of exactly n bytes (without its line feed).
std::string okOfSize(size_t n) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
    const std::string tail = "\"}";
    // n must be at least 36, the 34 bytes of head plus the 2 of tail, or the subtraction wraps
    // around. For n = 1048576 the filler is 1048540 bytes.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// A line may hold 1048576 bytes before its line feed, and a carriage return counts as one of them.
// Going past that fails the feed at once, even without a line feed, and is not counted as an
// invalid line. Valid lines do not reset the count: 50 empty lines, a response and 50 more reach
// 100, so the feed stops and response 2 is not delivered.
TEST(RpcLineReader, Framing) {
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<uint64_t> ids;
        std::vector<bool> results;
        uint32_t invalid;
    } cases[] = {
        {"BOM and CR on the first line", {bom + ok(1) + "\r\n"}, {1}, {true}, 0},
        {"BOM split over feeds", {"\xEF\xBB", "\xBF" + ok(1) + "\n"}, {1}, {true, true}, 0},
        {"line feed in a later read", {ok(5), "\n"}, {5}, {true, true}, 0},
        {"two responses in one read", {ok(1) + "\n" + ok(2) + "\n"}, {1, 2}, {true}, 0},
        {"partial line waits", {ok(1) + "\n" + ok(2).substr(0, 9)}, {1}, {true}, 0},
        {"empty line is invalid", {"\n" + ok(3) + "\n"}, {3}, {true}, 1},
        {"lone CR line is invalid", {"\r\n"}, {}, {true}, 1},
        {"exactly 1 MiB line", {okOfSize(1048576) + "\n"}, {1}, {true}, 0},
        {"CR counts towards the limit", {okOfSize(1048576) + "\r\n"}, {}, {false}, 0},
        {"partial line past the limit", {std::string(1048576, 'x'), "y"}, {}, {true, false}, 0},
        {"99 invalid lines", {std::string(99, '\n')}, {}, {true}, 99},
        {"100th invalid line stops the feed",
         {std::string(50, '\n') + ok(1) + "\n" + std::string(50, '\n') + ok(2) + "\n"},
         {1},
         {false},
         100},
    };
    for (const auto& c : cases) {
        const FeedRun run = feedAll(c.chunks);
        EXPECT_EQ(run.ids, c.ids) << c.name;
        EXPECT_EQ(run.results, c.results) << c.name;
        EXPECT_EQ(run.invalid, c.invalid) << c.name;
    }
}

// An error response is a valid line, so it goes to the callback with its code instead of into the
// invalid count.
TEST(RpcLineReader, ErrorResponsesReachTheCallback) {
    RpcLineReader reader;
    std::vector<Rpc> seen;
    // The line feed is a separate ordinary literal because a raw string would keep \n as two
    // characters.
    ASSERT_TRUE(reader.feed(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"no"}})"
                            "\n",
                            [&](Rpc&& rpc) { seen.push_back(std::move(rpc)); }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].valid);
    EXPECT_EQ(seen[0].id, 9u);
    EXPECT_EQ(seen[0].error, -32601);
}

}  // namespace
