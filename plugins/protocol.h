#pragma once
// JSON-RPC 2.0 over lines: request lines for the plugin's standard input, the
// reader that cuts the plugin's standard output into response lines, and the
// classification of error responses.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/json.h"

namespace plugins {

// One response as the host sees it.
struct Rpc {
    bool valid = false;  // the line was a well-formed response
    uint64_t id = 0;     // its "id"
    int32_t error = 0;   // 0 for a result, else the classified code (never 0)
    Json result;         // "result" of a result response, null otherwise
};

struct ErrorKind {
    int32_t code;
    const char* kind;
};

// The application error codes and the "kind" each must carry in "data"; 1008 is not one.
extern const std::array<ErrorKind, 8> ErrorKindTable;

constexpr size_t kMaxRequestText = 0x100000;  // JSON text of one request line, without its line feed
constexpr size_t kMaxResponseLine = 0x100000;  // one incoming line before its line feed
constexpr uint32_t kMaxInvalidLines = 100;     // the reader gives up at this many invalid lines

// The request line with its line feed, keys in ascending byte order, no spaces;
// a notification when no id is given. Empty when the JSON text would be longer
// than 1,048,576 bytes. A string that is not valid UTF-8 throws the JSON
// library's type error. A string "password" in the copy of params is zeroed
// after serialising.
std::string writeRequest(const std::string& method, const Json& params, std::optional<uint64_t> id);

// Reads one line (without its line feed) as a response; never throws for bad input.
Rpc readResponse(const std::string& line);

// The code of an error object: -32700, -32600 to -32603 as they are, an
// application code with its matching "kind", -32600 for a malformed error and
// -32000 for everything else.
int32_t classifyError(const Json& error);

// True for a JSON integer (signed or unsigned, never a float) with 0 <= value <= maximum.
bool isIntegerInRange(const Json& value, uint64_t maximum);

// Cuts the plugin's standard output into lines and reads each as a response.
class RpcLineReader {
public:
    using Callback = std::function<void(Rpc&&)>;

    // Takes the bytes just read; calls back once per valid response completed by
    // them, in order. False: an overlong line, or the 100th invalid line; the
    // reader is not used again after that.
    bool feed(std::string_view bytes, const Callback& callback);

    // Complete lines that were not valid responses; never reset.
    uint32_t invalidLines() const { return invalidLines_; }

private:
    std::string line_;
    bool firstLine_ = true;
    uint32_t invalidLines_ = 0;
};

}  // namespace plugins
