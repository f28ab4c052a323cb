#pragma once
// Helpers of the HTTP source tests: a resource served with byte ranges by the
// scripted server, with faults chosen per request, and a driver of the fake clock.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "httpservers.h"
#include "platform/clock.h"

namespace httptest {

// Pseudo-random but reproducible content.
inline std::string pattern(size_t n, uint64_t seed = 1) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// The offset of an open-ended "bytes=N-" header, or -1.
inline int64_t rangeStart(const testutil::RecordedRequest& r) {
    const std::string range = r.header("Range");
    if (range.rfind("bytes=", 0) != 0) return -1;
    return std::stoll(range.substr(6));
}

struct RangeOptions {
    std::string etag = "\"v1\"";
    bool honourRange = true;
    size_t dropAfter = 0;  // cut the body after this many bytes (0: never)
    std::vector<std::string> extraHeaders;
};

// Answers one request for content as a server with byte ranges would.
inline void serveRange(testutil::HttpExchange& ex, const std::string& content, const RangeOptions& o) {
    const int64_t start = o.honourRange ? rangeStart(ex.request()) : -1;
    std::vector<std::string> headers = o.extraHeaders;
    if (!o.etag.empty()) headers.push_back("ETag: " + o.etag);
    headers.push_back("Accept-Ranges: bytes");
    std::string body;
    if (start >= 0 && static_cast<size_t>(start) < content.size()) {
        body = content.substr(static_cast<size_t>(start));
        headers.push_back("Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) +
                          "/" + std::to_string(content.size()));
        headers.push_back("Content-Length: " + std::to_string(body.size()));
        ex.sendHead(206, headers);
    } else {
        body = content;
        headers.push_back("Content-Length: " + std::to_string(body.size()));
        ex.sendHead(200, headers);
    }
    if (o.dropAfter > 0 && o.dropAfter < body.size()) {
        ex.send(body.substr(0, o.dropAfter));
        ex.close();
        return;
    }
    ex.send(body);
}

// Moves an installed fake clock forward in big steps while it lives, so retry
// ladders and time-outs pass in real milliseconds. The connect and send steps
// of a request also read that clock, so on a loaded machine a big step can end
// them before the server was reached; a driver given startWhen moves the clock
// only once that holds (for example once the server has the request), and a
// small step leaves those steps enough real time.
class ClockDriver {
public:
    explicit ClockDriver(platform::FakeClock& clock, int64_t stepMs = 1000,
                         std::function<bool()> startWhen = nullptr)
        : clock_(clock) {
        thread_ = std::thread([this, stepMs, startWhen] {
            while (!done_.load() && startWhen && !startWhen())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!done_.load()) {
                clock_.advance(stepMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ClockDriver() {
        done_.store(true);
        thread_.join();
    }

private:
    platform::FakeClock& clock_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace httptest
