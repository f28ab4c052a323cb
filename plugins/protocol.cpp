/*
 * Turns requests into single lines of JSON text and reads the lines that come back.
 * RpcLineReader::feed gathers bytes until a line feed and hands the complete line to readResponse,
 * which uses classifyError to reduce an error object to one code; valid responses go to the
 * callback and the others are counted. The partial line, the first-line flag and the count persist
 * between calls, so a reader must serve one stream from its first byte.
 */
#include "plugins/protocol.h"

#include <limits>

#include "plugins/process.h"

namespace plugins {

const std::array<ErrorKind, 8> ErrorKindTable = {{
    {1001, "network"},
    {1002, "authRequired"},
    {1003, "notFound"},
    {1004, "unsupported"},
    {1005, "protectedContent"},
    {1006, "cancelled"},
    {1007, "deadlineExceeded"},
    {1009, "resourceLimit"},
}};

std::string writeRequest(const std::string& method, const Json& params, std::optional<uint64_t> id) {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = params;
    if (id) request["id"] = Json(static_cast<uint64_t>(*id));

    // Compact, UTF-8 as it is; invalid UTF-8 throws the library's type error.
    std::string text = request.dump();

    // Has to follow dump(), which still needs the password in this copy; the caller's params are
    // not touched.
    Json& copy = request["params"];
    if (copy.is_object()) {
        const auto password = copy.find("password");
        if (password != copy.end() && password->is_string()) wipe(password->get_ref<std::string&>());
    }

    std::string line;
    if (text.size() <= kMaxRequestText) {
        // Reserving the full size first keeps the two appends from reallocating, which would leave
        // a stray copy of the text in freed memory.
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
    }
    wipe(text);
    return line;
}

bool isIntegerInRange(const Json& value, uint64_t maximum) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= maximum;
    // Unsigned values are settled above because this test holds for them too, and reading 2^63 or
    // more as int64_t would turn it negative.
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        return v >= 0 && static_cast<uint64_t>(v) <= maximum;
    }
    return false;
}

namespace {

bool isJsonInteger(const Json& value) { return value.is_number_integer(); }  // false for floats

bool hasStringMember(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string();
}

// The error code as a signed 64-bit value; codes past its range match nothing.
std::optional<int64_t> codeOf(const Json& code) {
    if (code.is_number_unsigned()) {
        const uint64_t u = code.get<uint64_t>();
        // Without this limit the code 18446744073709518916 would wrap to -32700 in the cast and
        // pass for a reserved code.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return code.get<int64_t>();
}

bool isWellFormedError(const Json& error) {
    if (!error.is_object()) return false;
    const auto code = error.find("code");
    return code != error.end() && isJsonInteger(*code) && hasStringMember(error, "message");
}

}  // namespace

int32_t classifyError(const Json& error) {
    if (!isWellFormedError(error)) return -32600;
    const std::optional<int64_t> code = codeOf(error.at("code"));
    for (const int64_t kept : {-32700, -32600, -32601, -32602, -32603}) {
        if (code == kept) return static_cast<int32_t>(kept);
    }
    const auto data = error.find("data");
    if (data == error.end() || !data->is_object()) return -32000;
    const auto kind = data->find("kind");
    if (kind == data->end() || !kind->is_string()) return -32000;
    for (const ErrorKind& row : ErrorKindTable) {
        // Code and kind must come from the same row: 1003 with "notFound" gives 1003, while 1003
        // with "network" ends at -32000.
        if (code == row.code && kind->get_ref<const std::string&>() == row.kind) return row.code;
    }
    return -32000;
}

Rpc readResponse(const std::string& line) {
    Rpc rpc;
    Json value = CtiJson(line);
    if (value.is_discarded() || !value.is_object()) return rpc;
    const auto version = value.find("jsonrpc");
    if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
        return rpc;
    }
    const auto id = value.find("id");
    if (id == value.end() || value.contains("method") || value.contains("params")) return rpc;
    if (!isIntegerInRange(*id, std::numeric_limits<uint64_t>::max())) return rpc;
    const auto error = value.find("error");
    const auto result = value.find("result");
    // Equal sides mean that both members are there or neither is; exactly one is required. A
    // "result" of null counts as present.
    if ((error == value.end()) == (result == value.end())) return rpc;

    if (error != value.end()) {
        if (!isWellFormedError(*error)) return rpc;
        rpc.error = classifyError(*error);
    } else {
        rpc.result = std::move(*result);
    }
    rpc.valid = true;
    rpc.id = id->is_number_unsigned() ? id->get<uint64_t>() : static_cast<uint64_t>(id->get<int64_t>());
    return rpc;
}

bool RpcLineReader::feed(std::string_view bytes, const Callback& callback) {
    while (!bytes.empty()) {
        const size_t lineFeed = bytes.find('\n');
        const std::string_view taken = bytes.substr(0, lineFeed);
        // Tested before appending, so line_ stays within the limit even if no line feed comes. A
        // byte order mark or carriage return counts towards the length.
        if (line_.size() + taken.size() > kMaxResponseLine) return false;
        line_.append(taken);
        if (lineFeed == std::string_view::npos) return true;

        if (firstLine_ && line_.size() >= 3 && line_.compare(0, 3, "\xEF\xBB\xBF") == 0) line_.erase(0, 3);
        firstLine_ = false;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();

        Rpc rpc = readResponse(line_);
        line_.clear();
        if (rpc.valid) {
            callback(std::move(rpc));
        } else if (++invalidLines_ >= kMaxInvalidLines) {
            // Ninety-nine invalid lines are passed over and the hundredth stops the reader.
            // Responses completed earlier in the same bytes have already been delivered.
            return false;
        }
        bytes.remove_prefix(lineFeed + 1);
    }
    return true;
}

}  // namespace plugins
