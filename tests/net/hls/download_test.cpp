// The HLS client end to end: open, download loop, segment download and reader,
// against nginx serving an ffmpeg-made HLS folder and against the scripted
// server for drops, live playlists and seeks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/text.h"
#include "hls_testing.h"
#include "httpservers.h"
#include "net/hls/hlsopen.h"
#include "net/hls/hlssession.h"
#include "net/opener.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

using namespace hlstest;

TEST(HlsDownload, NginxVodReadsTheConcatenatedSegments) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    testutil::TempDir root("hls2-vod");
    const testutil::RunResult made = testutil::runProgram(
        {"/usr/bin/ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=9",
         "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
         root.file("seg%d.ts"), root.file("index.m3u8")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string expected;
    size_t segments = 0;
    for (const std::string& line : testutil::splitLines(testutil::readFile(root.file("index.m3u8"))))
        if (!line.empty() && line[0] != '#') {
            expected += testutil::readFile(root.file(line));
            ++segments;
        }
    ASSERT_GE(segments, 3u);

    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    std::string error;
    auto source = openByteSource(utf8ToWide(nginx.url("/index.m3u8")), &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->size(), -1);
    EXPECT_NEAR(source->durationSeconds(), 9.0, 0.2);
    const std::string got = readToEnd(*source);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(source->expectsMoreData());
    EXPECT_FALSE(source->failed());
    EXPECT_GT(source->anchorSeconds(), 8.8);
    EXPECT_EQ(source->anchorOffset(), expected.size());

    const std::vector<std::string> log = nginx.accessLog();
    size_t playlistRequests = 0, segmentRequests = 0;
    for (const std::string& line : log) {
        if (line.find("GET /index.m3u8 ") == 0) ++playlistRequests;
        if (line.find("GET /seg") == 0) ++segmentRequests;
    }
    EXPECT_EQ(playlistRequests, 1u);
    EXPECT_EQ(segmentRequests, segments);
    EXPECT_EQ(log.size(), segments + 1);
}

// A connection that drops in the middle of a segment: the next attempt asks for
// the rest with a range; whether the server honours it (206) or sends the whole
// body again (200), the stream holds every byte exactly once.
TEST(HlsDownload, DropMidSegmentResumesWithoutGapOrRepeat) {
    struct Case {
        const char* name;
        bool honourRange;
    };
    for (const Case c : {Case{"206", true}, Case{"200", false}}) {
        SCOPED_TRACE(c.name);
        const std::string playlist = vodPlaylist(3, 4);
        std::map<int, std::string> bodies;
        for (int i = 0; i < 3; ++i) bodies[i] = tsBody(i, 400);
        std::mutex m;
        bool dropped = false;
        testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
            const std::string& target = ex.request().target;
            if (target.find(".m3u8") != std::string::npos) {
                ex.respond(200, playlist, {"Content-Type: application/vnd.apple.mpegurl"});
                return;
            }
            const int i = segmentIndex(target);
            const std::string& body = bodies[i];
            const std::string range = ex.request().header("Range");
            {
                std::lock_guard<std::mutex> lock(m);
                if (i == 1 && !dropped) {
                    dropped = true;
                    ex.sendHead(200, {"Content-Length: " + std::to_string(body.size())});
                    ex.send(body.substr(0, 30000));
                    ex.reset();
                    return;
                }
            }
            if (!range.empty() && c.honourRange) {
                const size_t from = std::stoul(range.substr(6));
                ex.sendHead(206, {"Content-Length: " + std::to_string(body.size() - from),
                                  "Content-Range: bytes " + std::to_string(from) + "-" +
                                      std::to_string(body.size() - 1) + "/" + std::to_string(body.size())});
                ex.send(body.substr(from));
                return;
            }
            ex.respond(200, body);
        });
        std::string error;
        auto source = openHls(server.url("/drop-" + std::string(c.name) + "/index.m3u8"), &error, nullptr);
        ASSERT_TRUE(source) << error;
        const std::string got = readToEnd(*source);
        EXPECT_TRUE(got == bodies[0] + bodies[1] + bodies[2]) << got.size();
        const auto requests = server.requests();
        ASSERT_EQ(countTargets(requests, "/seg1.ts"), 2u);
        for (const auto& r : requests) {
            if (r.target.find("/seg1.ts") != std::string::npos && r.hasHeader("Range")) {
                EXPECT_EQ(r.header("Range"), "bytes=30000-");
            }
        }
        EXPECT_EQ(countTargets(requests, "/seg0.ts"), 1u);
        EXPECT_EQ(countTargets(requests, "/seg2.ts"), 1u);
    }
}

// A live playlist that the test advances: the stream starts with the listed
// segments and continues with each new one, then ends with the end tag.
TEST(HlsDownload, LivePlaylistAdvancedByTheTestGivesAContinuousStream) {
    std::mutex m;
    int last = 2;
    bool ended = false;
    std::map<int, std::string> bodies;
    for (int i = 0; i < 6; ++i) bodies[i] = tsBody(i, 50);
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos) {
            std::lock_guard<std::mutex> lock(m);
            std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
            for (int i = 0; i <= last; ++i) text += "#EXTINF:1,\nseg" + std::to_string(i) + ".ts\n";
            if (ended) text += "#EXT-X-ENDLIST\n";
            ex.respond(200, text);
            return;
        }
        ex.respond(200, bodies[segmentIndex(target)]);
    });
    std::string error;
    auto source = openHls(server.url("/live/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->durationSeconds(), -1.0);
    double segmentStart = 5;
    uint64_t offset = 5;
    EXPECT_FALSE(source->seekToTime(1.0, &segmentStart, &offset, -1));
    EXPECT_EQ(segmentStart, 0);
    EXPECT_EQ(offset, 0u);

    const std::string first = bodies[0] + bodies[1] + bodies[2];
    EXPECT_TRUE(readToEnd(*source, 0, first.size()) == first);
    uint64_t at = first.size();
    for (int next = 3; next <= 5; ++next) {
        {
            std::lock_guard<std::mutex> lock(m);
            last = next;
            ended = next == 5;
        }
        const std::string got = readToEnd(*source, at, bodies[next].size());
        EXPECT_TRUE(got == bodies[next]) << next << " " << got.size();
        at += got.size();
    }
    EXPECT_EQ(source->read(at, &at, 1), 0u);
    EXPECT_FALSE(source->expectsMoreData());
    EXPECT_FALSE(source->failed());
}

// Seeks of a finished playlist: a segment still in the ring is reached without
// a request; a segment not downloaded yet redirects the download with exactly
// one segment request, and the stream continues with that segment's bytes.
TEST(HlsDownload, SeekInsideTheRingSendsNoRequestOutsideSendsOne) {
    // Long segments keep the measured byte rate low, so the ring keeps its
    // starting size and the download stops 6 MiB past the reader.
    const std::string playlist = vodPlaylist(4, 100);
    std::map<int, std::string> bodies;
    const size_t packets = (4u << 20) / 188;  // about 4 MiB a segment
    for (int i = 0; i < 4; ++i) bodies[i] = tsBody(i, packets);
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos) {
            ex.respond(200, playlist);
            return;
        }
        ex.respond(200, bodies[segmentIndex(target)]);
    });
    std::string error;
    auto source = openHls(server.url("/seek/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    const size_t head = 1024;
    ASSERT_EQ(readToEnd(*source, 0, head), bodies[0].substr(0, head));
    // The download stops at the ahead window (6 MiB past this reader), inside segment 1.
    for (int i = 0; i < 2000 && source->availableBytes(head) + head < (5u << 20); ++i) platform::sleepMs(5);
    ASSERT_GE(source->availableBytes(head) + head, 5u << 20);
    const size_t before = server.requestCount();
    EXPECT_EQ(countTargets(server.requests(), "/seg1.ts"), 1u);

    double start = -1;
    uint64_t offset = 1;
    ASSERT_TRUE(source->seekToTime(350.0, &start, &offset, -1));
    EXPECT_EQ(start, 300.0);
    EXPECT_EQ(offset, head);
    EXPECT_EQ(source->anchorOffset(), head);
    const std::string got = readToEnd(*source, head);
    EXPECT_TRUE(got == bodies[3]) << got.size();
    EXPECT_EQ(server.requestCount(), before + 1);
    EXPECT_EQ(countTargets(server.requests(), "/seg3.ts"), 1u);

    // Segment 3 is in the ring now: back to its start without a request.
    ASSERT_TRUE(source->seekToTime(310.0, &start, &offset, -1));
    EXPECT_EQ(offset, head);
    EXPECT_EQ(readToEnd(*source, offset, 4096), bodies[3].substr(0, 4096));
    EXPECT_EQ(server.requestCount(), before + 1);
    // Past the end of the playlist: refused.
    EXPECT_FALSE(source->seekToTime(450.0, &start, &offset, -1));
}

// A reader that asks for more than half the ahead window gets at most that.
TEST(HlsDownload, ReadIsCappedAtHalfTheAheadWindow) {
    const std::string playlist = vodPlaylist(2, 10);
    const std::string body = tsBody(0, (5u << 20) / 188);
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        if (ex.request().target.find(".m3u8") != std::string::npos)
            ex.respond(200, playlist);
        else
            ex.respond(200, body);
    });
    std::string error;
    auto source = openHls(server.url("/cap/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    std::string buffer(8u << 20, '\0');
    EXPECT_EQ(source->read(0, buffer.data(), buffer.size()), 3u << 20);
}

// A VOD segment that keeps failing ends the session after eight failures with
// the text naming the count; readers see the failure.
TEST(HlsDownload, VodSegmentFailingEightTimesFailsTheSession) {
    platform::FakeClock clock;
    const std::string playlist = vodPlaylist(2, 4);
    const std::string body = tsBody(0, 20);
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos)
            ex.respond(200, playlist);
        else if (segmentIndex(target) == 0)
            ex.respond(200, body);
        else
            ex.respond(503, "busy");
    });
    std::string error;
    auto source = openHls(server.url("/fail8/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    EXPECT_TRUE(readToEnd(*source, 0, body.size()) == body);
    // The retry waits run on the fake clock, moved on by the test.
    for (int i = 0; i < 20000 && !source->failed(); ++i) {
        clock.advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(source->failed());
    EXPECT_EQ(source->errorText(), "segment 1 se nepodarilo stahnout (8 pokusu za sebou)");
    // A failed attempt on a reused connection may never reach the server.
    EXPECT_LE(countTargets(server.requests(), "/seg1.ts"), 8u);
}

}  // namespace

namespace {

// Ring growth from a measured byte rate: the windows and the size reached.
TEST(HlsDownload, RingGrowsFromTheMeasuredRate) {
    struct Case {
        double rate;
        double length;
        uint64_t ahead;
        uint64_t behind;
    };
    const Case cases[] = {
        {250000, 40, 7500000, 5000000},      // 2 Mbit/s: 8.0 MB -> 11.9 MB
        {2000000, 40, 40265318, 26843546},   // over the 64 MiB cap: scaled down
        {100000, 40, 6291456, 2097152},      // a low rate keeps the starting ring
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const HlsPlaylist playlist = parsePlaylist(vodPlaylist(4, 10), "http://127.0.0.1:1/grow.m3u8");
        net::HlsRelace session("http://127.0.0.1:1/grow.m3u8", playlist, "grow", "http://127.0.0.1:1/grow.m3u8", 0,
                               0.0, 0.0, false, net::HeaderList{});
        session.growRing(c.rate, c.length);
        std::lock_guard<std::mutex> lock(session.mutex);
        EXPECT_EQ(session.aheadWindow, c.ahead);
        EXPECT_EQ(session.behindWindow, c.behind);
        EXPECT_EQ(session.ring.size(), std::max<uint64_t>(c.ahead + c.behind, 8388608));
    }
}

// The tempo window starts again after each summary, the slow-warning time with
// it: a slow segment 2 s after a summary is reported although the last warning
// lies only 7 s back.
TEST(HlsDownload, SlowWarningAfterATempoSummaryIsNotHeldBack) {
    LogFile log;
    platform::FakeClock clock;
    const std::string url = "http://127.0.0.1:1/tempo.m3u8";
    // No segments: the download thread goes straight to the VOD end and waits.
    const HlsPlaylist playlist = parsePlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n", url);
    net::HlsRelace session(url, playlist, "tempo", url, 0, 0.0, 0.0, false, net::HeaderList{});
    const std::string slow = "server dodava POMALEJI nez v realnem case";
    session.recordTempo(1, 4.0, 1000, 0);  // opens the window
    clock.advance(55000);
    session.recordTempo(2, 4.0, 5000, 0);  // slow: warned
    clock.advance(5000);
    session.recordTempo(3, 4.0, 1000, 0);  // 60 s: the summary
    ASSERT_EQ(log.lines("tempo stahovani za 3 segmentu").size(), 1u);
    clock.advance(2000);
    session.recordTempo(4, 4.0, 5000, 0);  // slow again
    const std::vector<std::string> warnings = log.lines(slow);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].rfind("hls: segment 4 (4.0 s) se stahoval 5000 ms bez cekani na misto (+0 ms cekani)", 0),
              0u);
    // Within the new window the 10 s spacing holds again.
    clock.advance(5000);
    session.recordTempo(5, 4.0, 5000, 0);
    EXPECT_EQ(log.lines(slow).size(), 2u);
}

}  // namespace

namespace {

size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST(HlsDownload, ReadersAndSessionsGoInAnyOrderAndLeaveNoThread) {
    const int64_t parked = hlsParkMs.load();
    hlsParkMs = 0;  // a session goes with its last reader
    const std::string playlist = vodPlaylist(6, 2);
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos) {
            ex.respond(200, playlist, {"Content-Type: application/vnd.apple.mpegurl"});
            return;
        }
        ex.respond(200, tsBody(segmentIndex(target), 400), {"Content-Type: video/mp2t"});
    });
    const size_t baseline = threadCount();
    for (int order = 0; order < 3; ++order) {
        std::string error;
        const std::string url = server.url("/order/index.m3u8?o=" + std::to_string(order));
        std::unique_ptr<io::ByteSource> a = openByteSource(utf8ToWide(url), &error);
        std::unique_ptr<io::ByteSource> b = openByteSource(utf8ToWide(url), &error);
        ASSERT_TRUE(a && b) << error;
        EXPECT_EQ(readToEnd(*a, 0, 5000).size(), 5000u);
        if (order == 0) {
            a.reset();
            b.reset();
        } else if (order == 1) {
            b.reset();
            a.reset();
        } else {
            // One reader goes while the other still reads on.
            a.reset();
            EXPECT_EQ(readToEnd(*b, 0, 100000).size(), 100000u);
            b.reset();
        }
    }
    const int64_t end = platform::monotonicMs() + 5000;
    while (threadCount() > baseline && platform::monotonicMs() < end) platform::sleepMs(10);
    EXPECT_LE(threadCount(), baseline);
    hlsParkMs = parked;
}

}  // namespace
