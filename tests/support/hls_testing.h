#pragma once
// Helpers of the HLS tests: segment bodies and playlists for the scripted
// server, a reader loop, the session behind a reader, the log file of one test
// and a driver of the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "httpservers.h"
#include "net/hls/hlssession.h"
#include "net/opener.h"
#include "platform/clock.h"
#include "testutil.h"

namespace hlstest {

// Reads from offset until a read returns 0; stops early after limit bytes.
inline std::string readToEnd(io::ByteSource& source, uint64_t offset = 0, uint64_t limit = UINT64_MAX) {
    std::string out;
    std::string buffer(65536, '\0');
    while (out.size() < limit) {
        const uint64_t want = std::min<uint64_t>(buffer.size(), limit - out.size());
        const uint64_t n = source.read(offset, buffer.data(), want);
        if (n == 0 && source.expectsMoreData()) {
            // The download is retrying: not the end of the stream.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (n == 0) break;
        out.append(buffer.data(), n);
        offset += n;
    }
    return out;
}

// A segment body that passes the rewrap unchanged: 188-byte packets with the
// MPEG-TS sync byte, filled with a pattern of the segment's own.
inline std::string tsBody(int segment, size_t packets) {
    std::string body;
    body.reserve(packets * 188);
    for (size_t p = 0; p < packets; ++p) {
        body.push_back('\x47');
        for (int i = 1; i < 188; ++i) body.push_back(static_cast<char>((segment * 31 + p * 7 + i) & 0xFF));
    }
    return body;
}

inline std::string vodPlaylist(int segments, int seconds) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds) + "\n";
    for (int i = 0; i < segments; ++i)
        text += "#EXTINF:" + std::to_string(seconds) + ",\nseg" + std::to_string(i) + ".ts\n";
    return text + "#EXT-X-ENDLIST\n";
}

// A playlist of segments "seg<first>.ts" ... "seg<first + count - 1>.ts" with
// media sequences from `sequence`; live unless endList.
inline std::string livePlaylist(int64_t sequence, int count, int first, int seconds, bool endList = false) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
    for (int i = 0; i < count; ++i)
        text += "#EXTINF:" + std::to_string(seconds) + ",\nseg" + std::to_string(first + i) + ".ts\n";
    return endList ? text + "#EXT-X-ENDLIST\n" : text;
}

// The number after "/seg" in a request target, or -1.
inline int segmentIndex(const std::string& target) {
    const size_t at = target.find("/seg");
    return at == std::string::npos ? -1 : std::stoi(target.substr(at + 4));
}

// Answers a segment request from the bodies by its number; a request for a
// segment that is not there fails the test and gets a 404, rather than reading
// outside the bodies.
inline bool answerSegment(testutil::HttpExchange& ex, const std::vector<std::string>& bodies) {
    const std::string& target = ex.request().target;
    const int i = segmentIndex(target);
    if (i < 0 || static_cast<size_t>(i) >= bodies.size()) {
        ADD_FAILURE() << "request for a segment the playlist does not have: " << target;
        return ex.respond(404, "");
    }
    return ex.respond(200, bodies[static_cast<size_t>(i)]);
}

inline size_t countTargets(const std::vector<testutil::RecordedRequest>& requests, const std::string& needle) {
    size_t n = 0;
    for (const auto& r : requests)
        if (r.target.find(needle) != std::string::npos) ++n;
    return n;
}

// The session behind a reader that the HLS open gave.
inline std::shared_ptr<net::HlsRelace> sessionOf(io::ByteSource& source) {
    if (auto* outer = dynamic_cast<CancellableByteSource*>(&source)) return sessionOf(outer->inner());
    auto* reader = dynamic_cast<net::HlsCtenar*>(&source);
    return reader != nullptr ? reader->session() : nullptr;
}

// The log file of one test: opened in a temporary folder for the object's
// lifetime; sessions without readers are dropped at once meanwhile, so that no
// download thread outlives the test.
class LogFile {
public:
    LogFile() : dir_("hlslog"), parkMs_(hlsParkMs.load()) {
        hlsParkMs = 0;
        setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
        logStart("t");
    }
    ~LogFile() {
        logStop();
        unsetenv("LOCALAPPDATA");
        hlsParkMs = parkMs_;
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    std::string text() const { return testutil::readFile(dir_.file("Zorv/zorv.log")); }
    // The texts of the lines holding needle (the time and thread prefix cut off).
    std::vector<std::string> lines(const std::string& needle) const {
        std::vector<std::string> found;
        for (const std::string& line : testutil::splitLines(text())) {
            const size_t at = line.find("hls: ");
            if (at != std::string::npos && line.find(needle) != std::string::npos) found.push_back(line.substr(at));
        }
        return found;
    }
    bool has(const std::string& needle) const { return !lines(needle).empty(); }

private:
    testutil::TempDir dir_;
    int64_t parkMs_;
};

// Moves the fake clock on in steps of stepMs until done() holds, at most for
// realLimitMs of real time; a step is taken only while ready() holds (the
// caller's way to keep requests in flight from seeing time jump). The answer is
// done().
inline bool advanceUntil(platform::FakeClock& clock, int64_t stepMs, const std::function<bool()>& done,
                         const std::function<bool()>& ready = [] { return true; }, int64_t realLimitMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realLimitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        if (ready()) clock.advance(stepMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True while the session has no segment request in flight.
inline bool noSegmentRequest(net::HlsRelace& session) { return session.connection.slot.current() == nullptr; }

}  // namespace hlstest
