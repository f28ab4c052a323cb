// The HLS reader's waits, window and seeks, and the HLS open's start position,
// variant choice, refusals and joins, against the scripted server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "hls_testing.h"
#include "httpservers.h"
#include "net/hls/hlsopen.h"
#include "net/hls/hlssession.h"
#include "net/hls/playlistfetch.h"
#include "net/opener.h"
#include "net/pluginmedia.h"
#include "net/redact.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

using hlstest::answerSegment;
using hlstest::countTargets;
using hlstest::readToEnd;
using hlstest::segmentIndex;
using hlstest::sessionOf;
using hlstest::tsBody;
using hlstest::vodPlaylist;
using net::HlsRelace;

// Holds a server handler until the test opens it. The wait is bounded, so a
// test that fails before opening still ends.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Opens the gate when the scope ends, before the server declared earlier goes.
struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.open(); }
};

// How many lines of the log read exactly text (from "hls: " on).
size_t countLines(const hlstest::LogFile& log, const std::string& text) {
    const std::vector<std::string> found = log.lines(text);
    return static_cast<size_t>(std::count(found.begin(), found.end(), text));
}

// Polls (real time, up to 10 s) until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The download front once it has stopped moving (it waits for room or data).
uint64_t settledFront(io::ByteSource& source) {
    auto session = sessionOf(source);
    auto front = [&] {
        std::lock_guard<std::mutex> lock(session->mutex);
        return session->written;
    };
    uint64_t last = front();
    for (int same = 0, i = 0; same < 20 && i < 2000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t now = front();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// --- the reader -----------------------------------------------------------

// A bounded read wait applies only once the stream holds data: before the
// first byte a read waits however long it takes; at the download front it
// comes back with what there is, and the reader still expects more. At the end
// of the finished playlist a read gives the rest, then 0 at once.
TEST(HlsReader, ReadWaitAtTheFrontAndTheEndOfTheStream) {
    const std::string body0 = tsBody(0, 400), body1 = tsBody(1, 100);
    const size_t half = 188 * 200;
    Gate firstByte, rest;
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos) {
            ex.respond(200, vodPlaylist(2, 10));
        } else if (segmentIndex(target) == 0) {
            firstByte.wait();
            ex.sendHead(200, {"Content-Length: " + std::to_string(body0.size())});
            ex.send(body0.substr(0, half));
            rest.wait();
            ex.send(body0.substr(half));
        } else {
            ex.respond(200, body1);
        }
    });
    const OpenAtExit openFirst{firstByte}, openRest{rest};
    std::string error;
    auto source = openHls(server.url("/wait/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    source->setReadWait(8);
    std::string buffer(1000, '\0');

    auto first = std::async(std::launch::async, [&] { return source->read(0, buffer.data(), buffer.size()); });
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a read before the first byte came back";
    firstByte.open();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const uint64_t n = first.get();
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, buffer.size());
    EXPECT_EQ(buffer.substr(0, n), body0.substr(0, n));

    ASSERT_TRUE(eventually([&] { return source->availableBytes(0) == static_cast<int64_t>(half); }));
    struct Case {
        uint64_t offset;
        uint64_t expected;
    };
    for (const Case c : {Case{half, 0}, Case{half - 100, 100}}) {
        SCOPED_TRACE(c.offset);
        auto atFront = std::async(std::launch::async, [&] { return source->read(c.offset, buffer.data(), 1000); });
        ASSERT_EQ(atFront.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(atFront.get(), c.expected);
        EXPECT_TRUE(source->expectsMoreData());
        EXPECT_FALSE(source->failed());
    }

    rest.open();
    source->setReadWait(-1);
    const std::string stream = body0 + body1;
    EXPECT_TRUE(readToEnd(*source, half) == stream.substr(half));
    EXPECT_EQ(source->read(stream.size() - 10, buffer.data(), buffer.size()), 10u);
    EXPECT_EQ(buffer.substr(0, 10), stream.substr(stream.size() - 10));
    EXPECT_EQ(source->read(stream.size(), buffer.data(), buffer.size()), 0u);
    EXPECT_FALSE(source->expectsMoreData());
    EXPECT_FALSE(source->failed());
    EXPECT_EQ(source->errorText(), "");
}

// Long segments keep the measured byte rate low, so the ring keeps its 8 MiB
// and the windows their 6 MiB ahead and 2 MiB behind. A held segment's request
// waits at the gate.
struct BigVod {
    std::vector<std::string> bodies;
    std::string stream;
    Gate gate;
    int held = -1;
    BigVod(int segments, size_t bytes, int heldSegment = -1) : held(heldSegment) {
        for (int i = 0; i < segments; ++i) {
            bodies.push_back(tsBody(i, bytes / 188));
            stream += bodies.back();
        }
    }
    testutil::ScriptedHttpServer::Handler handler() {
        return [this](testutil::HttpExchange& ex) {
            const std::string& target = ex.request().target;
            if (target.find(".m3u8") != std::string::npos) {
                ex.respond(200, vodPlaylist(static_cast<int>(bodies.size()), 100));
                return;
            }
            const int i = segmentIndex(target);
            if (i == held) gate.wait();
            answerSegment(ex, bodies);
        };
    }
};

// Once more than the ring holds has been written, the oldest bytes are gone: a
// read of them gives 0 while the reader still expects more, and the one line
// saying so is logged once per session. Bytes from the ring's start on read
// correctly, across the wrap of the ring too.
TEST(HlsReader, ReadBehindTheRingWindow) {
    hlstest::LogFile log;
    // Two segments of 4.25 MiB wrap the ring; the third one is held, so the
    // download front stays where they end.
    BigVod vod(3, (17u << 20) / 4, 2);
    testutil::ScriptedHttpServer server(vod.handler());
    const OpenAtExit open{vod.gate};
    const std::string url = server.url("/behind/index.m3u8");
    std::string error;
    auto source = openHls(url, &error, nullptr);
    ASSERT_TRUE(source) << error;
    const uint64_t position = 3u << 20;
    ASSERT_TRUE(readToEnd(*source, 0, position) == vod.stream.substr(0, position));
    const uint64_t front = vod.bodies[0].size() + vod.bodies[1].size();
    ASSERT_TRUE(eventually([&] { return countTargets(server.requests(), "/seg2.ts") == 1; }));
    ASSERT_TRUE(eventually([&] { return source->availableBytes(position) == static_cast<int64_t>(front - position); }));
    auto session = sessionOf(*source);
    uint64_t ringStart = 0, ringSize = 0;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        ringStart = session->ringStart;
        ringSize = session->ring.size();
    }
    ASSERT_EQ(ringSize, 8u << 20);
    ASSERT_EQ(ringStart, front - ringSize);

    char byte = 0;
    EXPECT_EQ(source->availableBytes(0), 0);
    EXPECT_EQ(source->read(0, &byte, 1), 0u);
    EXPECT_TRUE(source->expectsMoreData());
    EXPECT_EQ(source->read(ringStart - 1, &byte, 1), 0u);
    EXPECT_TRUE(source->expectsMoreData());
    EXPECT_FALSE(source->failed());
    const std::string line = "hls: ctenar je PRED oknem (cte 0, kruh zacina " + std::to_string(ringStart) +
                             ", stazeno " + std::to_string(front) +
                             ", ctenaru 1) - data uz byla prepsana; NENI to konec filmu";
    EXPECT_EQ(countLines(log, line), 1u) << log.text();
    EXPECT_EQ(log.lines("hls: ctenar je PRED oknem").size(), 1u);

    std::string buffer(4096, '\0');
    for (const uint64_t at : {ringStart, ringSize - 1000, front - 4096}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(source->read(at, buffer.data(), buffer.size()), buffer.size());
        EXPECT_TRUE(buffer == vod.stream.substr(at, buffer.size()));
    }
}

// Of two readers the slower one holds the download back to 6 MiB ahead of it,
// until it has not read for more than 5 s; then only the reader that reads counts.
TEST(HlsReader, ReaderIdleForFiveSecondsNoLongerHoldsTheDownloadBack) {
    platform::FakeClock clock;
    BigVod vod(3, 4u << 20);
    testutil::ScriptedHttpServer server(vod.handler());
    const std::string url = server.url("/idle/index.m3u8");
    std::string error;
    auto reading = openHls(url, &error, nullptr);
    ASSERT_TRUE(reading) << error;
    auto idle = openHls(url, &error, nullptr);
    ASSERT_TRUE(idle) << error;
    ASSERT_EQ(sessionOf(*idle), sessionOf(*reading));
    const uint64_t idleAt = 1024;
    ASSERT_TRUE(readToEnd(*idle, 0, idleAt) == vod.stream.substr(0, idleAt));
    const uint64_t at = 4u << 20;
    ASSERT_TRUE(readToEnd(*reading, 0, at) == vod.stream.substr(0, at));
    const uint64_t ahead = 6u << 20;
    EXPECT_LE(settledFront(*reading), idleAt + ahead);

    clock.advance(5001);
    char byte = 0;
    ASSERT_EQ(reading->read(at, &byte, 1), 1u);  // wakes the download
    EXPECT_TRUE(eventually([&] { return reading->availableBytes(at) > static_cast<int64_t>(idleAt + ahead - at); }))
        << reading->availableBytes(at);
    EXPECT_LE(settledFront(*reading), at + 1 + ahead);
}

// Seeks of two readers to the segment the other one just redirected the
// download to, or to the segment being downloaded, land on the same offset
// without a request; two redirects to different segments less than 2 s apart
// are warned about. Each completed segment is followed by a pause on the fake
// clock, so the download takes up a redirect only when the test lets it.
TEST(HlsReader, SeeksJoinRedirectsAndWarnAboutQuickRedirects) {
    hlstest::LogFile log;
    const int64_t pause = segmentPauseMs.exchange(1000);
    platform::FakeClock clock(1000000, false);
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) bodies.push_back(tsBody(i, 50 + i));
    Gate segment3;
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos) {
            ex.respond(200, vodPlaylist(4, 10));
            return;
        }
        const int i = segmentIndex(target);
        if (i == 3) segment3.wait();
        answerSegment(ex, bodies);
    });
    const OpenAtExit open{segment3};
    const std::string url = server.url("/seeks/index.m3u8");
    const std::string label = redactUrlForLog(url);
    std::string error;
    std::unique_ptr<io::ByteSource> a, b, c;
    std::shared_ptr<HlsRelace> session;
    // On every way out, before the readers go: no more pauses, and a running one ends.
    struct EndPauses {
        platform::FakeClock& clock;
        int64_t saved;
        ~EndPauses() {
            segmentPauseMs = saved;
            clock.advance(1000000);
        }
    } const endPauses{clock, pause};
    a = openHls(url, &error, nullptr);
    ASSERT_TRUE(a) << error;
    b = openHls(url, &error, nullptr);
    ASSERT_TRUE(b) << error;
    session = sessionOf(*a);
    ASSERT_TRUE(readToEnd(*a, 0, bodies[0].size()) == bodies[0]);
    // Segment 0 is complete and its request gone: the download sits in its pause.
    ASSERT_TRUE(eventually([&] { return hlstest::noSegmentRequest(*session); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const uint64_t landing = bodies[0].size();
    double start = -1;
    uint64_t offset = 0;
    ASSERT_TRUE(a->seekToTime(35.0, &start, &offset, -1));
    EXPECT_EQ(start, 30.0);
    EXPECT_EQ(offset, landing);
    start = -1;
    offset = 0;
    ASSERT_TRUE(b->seekToTime(31.0, &start, &offset, -1));
    EXPECT_EQ(start, 30.0);
    EXPECT_EQ(offset, landing);

    clock.advance(1000);  // the pause ends; the download asks for segment 3
    ASSERT_TRUE(eventually([&] { return countTargets(server.requests(), "/seg3.ts") == 1; }));
    c = openHls(url, &error, nullptr);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->seekToTime(30.0, &start, &offset, -1));
    EXPECT_EQ(offset, landing);
    segment3.open();
    EXPECT_TRUE(readToEnd(*b, landing, bodies[3].size()) == bodies[3]);
    EXPECT_EQ(countTargets(server.requests(), "/seg3.ts"), 1u);

    // Redirects 1000, 2000 and 1999 ms after the one before.
    ASSERT_TRUE(a->seekToTime(15.0, &start, &offset, -1));
    EXPECT_EQ(start, 10.0);
    EXPECT_EQ(offset, landing + bodies[3].size());
    clock.advance(2000);
    ASSERT_TRUE(a->seekToTime(5.0, &start, &offset, -1));
    EXPECT_EQ(start, 0.0);
    clock.advance(1999);
    ASSERT_TRUE(a->seekToTime(25.0, &start, &offset, -1));
    EXPECT_EQ(start, 20.0);

    const std::string at = std::to_string(landing);
    for (const std::string& line : {
             "hls: skok na segment 3 (30.000 s), tok pokracuje od " + at + " B (" + label + ")",
             "hls: skok na segment 3 (30.000 s) se PRIPOJIL ke skoku jineho ctenare - bez dalsiho dotazu na server, "
             "cteni pokracuje od " + at + " B (" + label + ")",
             "hls: skok na segment 3 (30.000 s) na PRAVE STAHOVANY segment - bez dotazu na server, cteni pokracuje "
             "od " + at + " B (" + label + ")",
             "hls: POZOR - presmerovani na segment 1 jen 1000 ms po presmerovani na segment 3 (jiny ctenar chce jine "
             "misto; relace se preskladava podruhe) (" + label + ")",
             "hls: POZOR - presmerovani na segment 2 jen 1999 ms po presmerovani na segment 0 (jiny ctenar chce jine "
             "misto; relace se preskladava podruhe) (" + label + ")",
         })
        EXPECT_EQ(countLines(log, line), 1u) << line << log.text();
    EXPECT_EQ(log.lines("hls: POZOR").size(), 2u);
}

// Time reports made at a segment start correct later seeks whose target falls,
// by the "#EXTINF" durations, into a segment that really starts later (or
// earlier) than the target.
TEST(HlsReader, MeasuredStartsCorrectTheSeek) {
    hlstest::LogFile log;
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) bodies.push_back(tsBody(i, 40));
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos)
            ex.respond(200, vodPlaylist(4, 10));
        else
            answerSegment(ex, bodies);
    });
    const std::string url = server.url("/measured/index.m3u8");
    std::string error;
    auto source = openHls(url, &error, nullptr);
    ASSERT_TRUE(source) << error;
    ASSERT_TRUE(readToEnd(*source, 0, bodies[0].size()) == bodies[0]);

    source->reportTimeAxis(20.0, 20.7);  // segment 2 really starts 0.5 s after target + 0.2 s
    source->reportTimeAxis(30.0, 29.0);  // segment 3 really starts before 29.7 s
    struct Case {
        double target;
        double start;
        int segment;
        const char* line;
    };
    const Case cases[] = {
        {20.0, 10.0, 1,
         "hls: cil 20.000 s padl podle #EXTINF do segmentu 2, podle zmerene osy (segment 2 zacina 20.700 s) lezi v "
         "segmentu 1 (10.000 s) - bere se ten"},
        {29.5, 30.0, 3,
         "hls: cil 29.500 s padl podle #EXTINF do segmentu 2, podle zmerene osy (segment 3 zacina 29.000 s) lezi v "
         "segmentu 3 (30.000 s) - bere se ten"},
        {20.6, 20.0, 2, nullptr},  // 20.7 is not later than 20.6 + 0.2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        double start = -1;
        uint64_t offset = 0;
        ASSERT_TRUE(source->seekToTime(c.target, &start, &offset, -1));
        EXPECT_EQ(start, c.start);
        const std::string& body = bodies[static_cast<size_t>(c.segment)];
        EXPECT_TRUE(readToEnd(*source, offset, body.size()) == body);
        if (c.line) {
            EXPECT_EQ(countLines(log, c.line), 1u) << log.text();
        }
    }
    EXPECT_EQ(log.lines("padl podle #EXTINF").size(), 2u);
}

// Which time reports are kept: only those made within 1 ms of a segment start
// of a finished playlist, on the time axis that starts at the start target.
TEST(HlsReader, TimeReportsCountOnlyAtASegmentStart) {
    const std::string vod = vodPlaylist(4, 10);
    const std::string live = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const std::string* playlist;
        uint64_t startSegment;
        double startTarget;
        double promised;
        double measured;
        int kept;  // index of the segment recorded, -1 for none
    };
    const Case cases[] = {
        {&vod, 0, 0, 10.0, 10.4, 1},     {&vod, 0, 0, 10.002, 10.4, -1}, {&vod, 0, 0, 9.998, 10.4, -1},
        {&vod, 0, 0, 10.0009, 10.4, 1},  {&vod, 0, 0, 0.0, 0.3, 0},      {&vod, 0, 0, 40.0, 41.0, -1},
        {&vod, 0, 0, 10.0, nan, -1},     {&vod, 2, 25, -5.0, 20.1, 2},   {&vod, 2, 25, 5.0, 30.2, 3},
        {&vod, 2, 25, 10.0, 35.0, -1},   {&live, 0, 0, 10.0, 10.4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.startTarget) + " " + std::to_string(c.promised));
        // Nobody reads, so the download never starts.
        HlsRelace session("http://127.0.0.1:1/p.m3u8", parsePlaylist(*c.playlist, "http://127.0.0.1:1/p.m3u8"),
                          "t", "http://127.0.0.1:1/reports.m3u8", c.startSegment, c.startTarget,
                          c.startTarget > 0 ? 20.0 : 0.0, false, net::HeaderList{});
        session.recordMeasuredStart(c.promised, c.measured);
        std::lock_guard<std::mutex> lock(session.mutex);
        if (c.kept < 0) {
            EXPECT_TRUE(session.measuredStarts.empty());
        } else {
            ASSERT_EQ(session.measuredStarts.size(), 1u);
            EXPECT_EQ(session.measuredStarts.begin()->first, c.kept);
            EXPECT_EQ(session.measuredStarts.begin()->second, c.measured);
        }
    }
}

// --- the open -------------------------------------------------------------

// "StartTimeTicks" of a finished playlist picks the segment the stream starts
// with; beyond the end, without a usable value, outside the query or for a live
// playlist the stream starts at the beginning.
TEST(HlsOpen, StartTimeTicksChoosesTheFirstSegment) {
    hlstest::LogFile log;
    std::vector<std::string> bodies;
    for (int i = 0; i < 5; ++i) bodies.push_back(tsBody(i, 20));
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") == std::string::npos) {
            answerSegment(ex, bodies);
        } else if (target.find("/live") == 0) {
            std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
            for (int i = 0; i < 5; ++i) text += "#EXTINF:10,\nseg" + std::to_string(i) + ".ts\n";
            ex.respond(200, text);
        } else {
            ex.respond(200, vodPlaylist(5, 10));
        }
    });
    struct Case {
        std::string path;
        int segment;
        double target;
        double segmentSeconds;
        double duration;
        std::string remark;
        std::string describe;
    };
    const Case cases[] = {
        {"/t1/index.m3u8?StartTimeTicks=300000000", 3, 30, 30, 20,
         ", zacina segmentem 3 (30 s), cil 30 s podle StartTimeTicks",
         " [hls vod, 5 segmentu, od segmentu 3 (30 s), cil 30 s, ctenaru 1]"},
        {"/t2/index.m3u8?a=1&StartTimeTicks=355000000", 3, 35.5, 30, 20,
         ", zacina segmentem 3 (30 s), cil 35 s podle StartTimeTicks",
         " [hls vod, 5 segmentu, od segmentu 3 (30 s), cil 35 s, ctenaru 1]"},
        {"/t3/index.m3u8?StartTimeTicks=500000000", 0, 0, 0, 50,
         ", StartTimeTicks 50 s je ZA KONCEM playlistu (nebo bez delek) - od zacatku",
         " [hls vod, 5 segmentu, ctenaru 1]"},
        {"/t4/index.m3u8?StartTimeTicks=0", 0, 0, 0, 50, "", " [hls vod, 5 segmentu, ctenaru 1]"},
        {"/t5/index.m3u8?StartTimeTicks=abc", 0, 0, 0, 50, "", " [hls vod, 5 segmentu, ctenaru 1]"},
        {"/t6/StartTimeTicks=300000000/index.m3u8", 0, 0, 0, 50, "", " [hls vod, 5 segmentu, ctenaru 1]"},
        {"/live/index.m3u8?StartTimeTicks=300000000", -1, 0, 0, -1, "", " [hls zivy, ctenaru 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = server.url(c.path);
        const std::string label = redactUrlForLog(url);
        std::string error;
        auto source = openHls(url, &error, nullptr);
        ASSERT_TRUE(source) << error;
        const bool live = c.segment < 0;
        const std::string opened = "hls: otevreno (" + label + "): 5 segmentu od 0, cilova delka 10.0 s, " +
                                   (live ? "zivy" : "VOD") + c.remark;
        EXPECT_EQ(countLines(log, opened), 1u) << opened << log.text();
        EXPECT_EQ(source->startTargetSeconds(), c.target);
        EXPECT_EQ(source->startSegmentSeconds(), c.segmentSeconds);
        EXPECT_EQ(source->durationSeconds(), c.duration);
        EXPECT_EQ(source->describe(), label + c.describe);
        if (live) continue;
        const std::string& first = bodies[static_cast<size_t>(c.segment)];
        EXPECT_TRUE(readToEnd(*source, 0, first.size()) == first);
        const std::string folder = c.path.substr(0, c.path.find('/', 1) + 1);
        for (const testutil::RecordedRequest& r : server.requests())
            if (r.target.rfind(folder, 0) == 0 && segmentIndex(r.target) >= 0) {
                EXPECT_GE(segmentIndex(r.target), c.segment) << r.target;
            }
    }
}

// Master playlists: the variant chosen under the bandwidth cap, and the ways a
// master, its variant or a media playlist without segments fail the open.
TEST(HlsOpen, MasterPlaylistsAndTheirFailures) {
    hlstest::LogFile log;
    const testutil::ClosedPort closedPort;
    const uint16_t closed = closedPort.port();
    const std::string segment = tsBody(0, 20);
    std::map<std::string, std::pair<int, std::string>> answers;
    const auto variant = [](int64_t bandwidth, const std::string& extra, const std::string& uri) {
        return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) + extra + "\n" + uri + "\n";
    };
    answers["/m1/master.m3u8"] = {200, "#EXTM3U\n" + variant(5000000, ",RESOLUTION=640x360", "v5.m3u8") +
                                           variant(25000000, ",RESOLUTION=3840x2160", "v25.m3u8") +
                                           variant(15000000, ",RESOLUTION=1280x720,CODECS=\"avc1.4d401f\"", "v15.m3u8") +
                                           variant(20000000, ",RESOLUTION=1920x1080,CODECS=\"avc1.640028,mp4a.40.2\"",
                                                   "v20.m3u8")};
    answers["/m2/master.m3u8"] = {200, "#EXTM3U\n" + variant(30000000, "", "v30.m3u8") +
                                           variant(25000000, "", "v25.m3u8") + variant(40000000, "", "v40.m3u8")};
    answers["/m3/master.m3u8"] = {200, "#EXTM3U\n" + variant(1000000, "", "v1.m3u8")};
    answers["/m3/v1.m3u8"] = answers["/m3/master.m3u8"];
    answers["/m4/master.m3u8"] = {200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000000\n"};
    answers["/m5/master.m3u8"] = {200, "#EXTM3U\n" + variant(1000000, "", "v1.m3u8")};
    answers["/m5/v1.m3u8"] = {404, ""};
    answers["/m6/master.m3u8"] = {
        200, "#EXTM3U\n" + variant(1000000, "", "http://127.0.0.1:" + std::to_string(closed) + "/v1.m3u8")};
    answers["/m7/index.m3u8"] = {200, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-ENDLIST\n"};
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        const auto it = answers.find(target);
        if (it != answers.end())
            ex.respond(it->second.first, it->second.second);
        else if (target.find(".m3u8") != std::string::npos)
            ex.respond(200, vodPlaylist(2, 10));
        else
            ex.respond(200, segment);
    });
    const std::string closedVariant = "http://127.0.0.1:" + std::to_string(closed) + "/v1.m3u8";
    struct Case {
        std::string path;
        std::string error;  // a prefix of the error text; empty: the open succeeds
        std::string line;   // a log line, "@" standing for the label
        std::vector<std::string> playlists;  // the playlist requests made
        bool failedStart;
    };
    const Case cases[] = {
        {"/m1/master.m3u8", "", "hls: master (@): 4 variant, vybrana 3: 20000000 b/s, 1920x1080, avc1.640028,mp4a.40.2",
         {"/m1/master.m3u8", "/m1/v20.m3u8"}, false},
        {"/m2/master.m3u8", "", "hls: master (@): 3 variant, vybrana 1: 25000000 b/s, 0x0, -",
         {"/m2/master.m3u8", "/m2/v25.m3u8"}, false},
        {"/m3/master.m3u8", "HLS: varianta odkazuje na dalsi master playlist (vnoreny master neumime)", "",
         {"/m3/master.m3u8", "/m3/v1.m3u8"}, false},
        {"/m4/master.m3u8", "HLS: master playlist bez pouzitelne varianty", "hls: master bez varianty (@)",
         {"/m4/master.m3u8"}, false},
        {"/m5/master.m3u8", "HLS varianta: HTTP 404",
         "hls: media playlist varianty selhal (" + redactUrlForLog(server.url("/m5/v1.m3u8")) + "): HTTP 404",
         {"/m5/master.m3u8", "/m5/v1.m3u8"}, false},
        {"/m6/master.m3u8", "HLS varianta: ", "hls: media playlist varianty selhal (" + closedVariant + "): ",
         {"/m6/master.m3u8"}, true},
        {"/m7/index.m3u8", "HLS: playlist neobsahuje zadny segment", "hls: playlist bez segmentu (@)",
         {"/m7/index.m3u8"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = server.url(c.path);
        std::string line = c.line;
        if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, redactUrlForLog(url));
        std::string error;
        auto source = openHls(url, &error, nullptr);
        if (c.error.empty()) {
            ASSERT_TRUE(source) << error;
            EXPECT_TRUE(readToEnd(*source, 0, segment.size()) == segment);
            EXPECT_EQ(countLines(log, line), 1u) << line << "\n" << log.text();
        } else {
            EXPECT_FALSE(source);
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            if (!line.empty()) {
                EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
            }
            EXPECT_FALSE(log.has("hls: otevreno (" + redactUrlForLog(url) + ")"));
        }
        const std::string folder = c.path.substr(0, 4);
        std::vector<std::string> asked;
        for (const testutil::RecordedRequest& r : server.requests())
            if (r.target.rfind(folder, 0) == 0 && r.target.find(".m3u8") != std::string::npos)
                asked.push_back(r.target);
        EXPECT_EQ(asked, c.playlists);
        EXPECT_EQ(failedStartAge(url).has_value(), c.failedStart);
    }
}

// Plugin media of transport "hls": the session is keyed by the virtual address,
// every playlist request carries the plugin's headers, and the master line
// names neither the address nor the codecs.
TEST(HlsOpen, PluginMediaMasterPlaylist) {
    hlstest::LogFile log;
    const std::string segment = tsBody(0, 20);
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (ex.request().header("X-Canary") != "c4n4ry") {
            ex.respond(403, "");
        } else if (target.find("/pm/master.m3u8") == 0) {
            ex.respond(200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000000,CODECS=\"mp4a.40.2\"\nlow.m3u8\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f\"\n"
                            "high.m3u8?token=SECRETTOKEN\n");
        } else if (target.find(".m3u8") != std::string::npos) {
            ex.respond(200, vodPlaylist(2, 10));
        } else {
            ex.respond(200, segment);
        }
    });
    auto media = std::make_shared<net::PluginMedia>(server.url("/pm/master.m3u8?token=SECRETTOKEN"), "hls",
                                                    "demo.hls", 1, nullptr);
    media->headers = {{"X-Canary", "c4n4ry"}};
    PluginMediaRegistry::add(media);
    std::string error;
    auto source = openByteSource(utf8ToWide(media->virtualUrl), &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(sessionOf(*source)->key, media->virtualUrl);
    EXPECT_TRUE(readToEnd(*source, 0, segment.size()) == segment);
    EXPECT_EQ(countLines(log, "hls: master (plugin demo.hls): 2 variant, vybrana 1: 3000000 b/s, 1280x720, -"), 1u)
        << log.text();
    EXPECT_TRUE(log.has("hls: otevreno (plugin demo.hls): 2 segmentu od 0"));

    auto again = openByteSource(utf8ToWide(media->virtualUrl), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(sessionOf(*again), sessionOf(*source));
    size_t playlists = 0;
    for (const testutil::RecordedRequest& r : server.requests()) {
        EXPECT_EQ(r.header("X-Canary"), "c4n4ry") << r.target;
        playlists += r.target.find(".m3u8") != std::string::npos;
    }
    EXPECT_EQ(playlists, 2u);
    EXPECT_EQ(log.text().find("SECRETTOKEN"), std::string::npos);
}

// A playlist fetch that got no answer at all keeps the address away from the
// server for 60 s; an answer with an HTTP error status or with a body over the
// size cap does not.
TEST(HlsOpen, StartWithoutAnswerIsRefusedForAMinute) {
    hlstest::LogFile log;
    platform::FakeClock clock;
    std::atomic<bool> answering{false};
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find("/missing/") == 0) {
            ex.respond(404, "");
        } else if (target.find("/huge/") == 0) {
            ex.respond(200, "#EXTM3U\n" + std::string(kPlaylistFetchCap, '#'));
        } else if (!answering) {
            ex.reset();  // the connection ends before any answer
        } else if (target.find(".m3u8") != std::string::npos) {
            ex.respond(200, vodPlaylist(2, 10));
        } else {
            ex.respond(200, tsBody(0, 20));
        }
    });
    const std::string url = server.url("/dead/index.m3u8");
    const std::string label = redactUrlForLog(url);
    std::string error;
    EXPECT_FALSE(openHls(url, &error, nullptr));
    ASSERT_EQ(error.rfind("HLS playlist: ", 0), 0u) << error;
    EXPECT_EQ(countLines(log, "hls: otevreni selhalo: " + error.substr(14) + " (" + label + ")"), 1u) << log.text();
    const size_t asked = server.requestCount();
    ASSERT_GE(asked, 1u);

    answering = true;
    clock.advance(10000);
    EXPECT_FALSE(openHls(url, &error, nullptr));
    EXPECT_EQ(error, "HLS: tok pred 10 s nevydal ani bajt (segment 0 selhal), dalsi pokus az za 51 s");
    EXPECT_EQ(countLines(log, "hls: odmitnuto bez dotazu (" + label + "): pred 10 s nevydal ani bajt, dalsi pokus za 51 s"),
              1u)
        << log.text();
    EXPECT_EQ(server.requestCount(), asked);

    clock.advance(50000);
    auto source = openHls(url, &error, nullptr);
    EXPECT_TRUE(source) << error;
    EXPECT_GT(server.requestCount(), asked);

    const struct {
        std::string folder, error;
    } answered[] = {{"/missing/", "HLS playlist: HTTP 404"},
                    {"/huge/", "HLS playlist: odpoved je vetsi nez strop 1048576 B"}};
    for (const auto& c : answered) {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(c.folder + " " + std::to_string(attempt));
            EXPECT_FALSE(openHls(server.url(c.folder + "index.m3u8"), &error, nullptr));
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(countTargets(server.requests(), c.folder), static_cast<size_t>(attempt));
        }
    }
}

// Two threads open one address at once: the second waits for the first's open,
// then joins its session without a request of its own.
TEST(HlsOpen, TwoThreadsOpeningOneAddressMakeOneRequest) {
    hlstest::LogFile log;
    Gate playlist;
    std::promise<void> arrived;
    std::atomic<bool> seen{false};
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        if (ex.request().target.find(".m3u8") == std::string::npos) {
            ex.respond(200, tsBody(0, 20));
            return;
        }
        if (!seen.exchange(true)) arrived.set_value();
        playlist.wait();
        ex.respond(200, vodPlaylist(2, 10));
    });
    const OpenAtExit open{playlist};
    const std::string url = server.url("/both/index.m3u8");
    std::string firstError, secondError;
    auto first = std::async(std::launch::async, [&] { return openHls(url, &firstError, nullptr); });
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] { return openHls(url, &secondError, nullptr); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    playlist.open();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << firstError;
    ASSERT_TRUE(b) << secondError;
    EXPECT_EQ(sessionOf(*a), sessionOf(*b));
    EXPECT_EQ(countTargets(server.requests(), ".m3u8"), 1u);
    EXPECT_EQ(countLines(log, "hls: ctenar pripojen k bezici relaci - bez dotazu na server (" + redactUrlForLog(url) +
                        " [hls vod, 2 segmentu, ctenaru 2])"),
              1u)
        << log.text();
}

TEST(HlsOpen, LooksLikeHlsUrl) {
    const struct {
        const char* address;
        bool hls;
    } cases[] = {
        {"http://h/a/index.m3u8", true},
        {"https://h/a/list.m3u", true},
        {"HTTP://h/a/INDEX.M3U8?token=1&x=.mp3", true},
        {"Https://h/a/b.M3u8", true},
        {"http://h/a/index.m3u8x", false},
        {"ftp://h/a/index.m3u8", false},
        {"http://h/a/play.php?x=.m3u8", false},
        {"http://h/a.m3u8/segment.ts", false},
        {"h/a/index.m3u8", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looksLikeHlsUrl(c.address), c.hls) << c.address;
}

}  // namespace
