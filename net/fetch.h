#pragma once
// One complete HTTP request with its whole answer in memory (the HLS playlist
// fetch), and the Czech texts of the HTTP layer's error numbers.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpFetchRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    int32_t timeoutMs = 8000;  // 0 also means 8000; at most 120000
    uint64_t maxBytes = 4194304;
    bool pluginHeaders = false;
};

struct HttpFetchResponse {
    int32_t status = 0;
    std::string body;
    HeaderList headers;  // in the order received, at most 256
    std::string finalUrl;
    std::string error;
    bool overCap = false;  // the fetch failed because the body passed maxBytes (status holds the answer's)
};

// True when an answer arrived and was read whole (any status).
bool fetchHttp(const HttpFetchRequest& request, HttpFetchResponse& response);
// The first response header of that name (ASCII case ignored), or empty.
std::string responseHeader(const HttpFetchResponse& response, const std::string& name);
// A byte below 0x20, or 0x7F.
bool hasControlBytes(const std::string& text);
std::string winHttpErrorText(uint32_t error);
// Raw CR LF header text into name/value pairs (status line and lines without a
// name skipped), at most 256.
HeaderList parseRawHeaders(const std::u16string& raw);

}  // namespace net
