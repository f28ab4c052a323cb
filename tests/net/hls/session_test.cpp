/*
 * Exercises the registry of shared HLS sessions: how opens of one address join a session or create
 * it, and how a session is parked, released, cancelled or refused afterwards. Most tests drive the
 * registry directly in the order attachReader, registerOpened, finishOpening, while a scripted
 * loopback server stands behind those that need real playlist requests. Time limits are checked
 * with a fake clock, so nothing waits for them. The registry, the parking time and the log outlive
 * a single test, so keys must not collide and a changed setting has to be put back.
 */
#include "net/hls/hlssession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "core/log.h"
#include "httpservers.h"
#include "net/hls/playlistfetch.h"
#include "net/redact.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

using net::HlsCtenar;
using net::HlsRelace;

// Two segments of 10 s and an end marker, so it parses as a finished recording of 20 s.
const std::string kVod = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n#EXT-X-ENDLIST\n";
// Without the end marker the same kind of playlist counts as live, and its session reports a
// duration of 0.
const std::string kLive = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\na.ts\n";

// The playlist requests a server received; the sessions' downloads may also
// have asked it for segments by then.
size_t playlistRequests(const testutil::ScriptedHttpServer& server) {
    size_t n = 0;
    // The comparison adds 0 or 1 per request; segment requests end in .ts and are left out.
    for (const testutil::RecordedRequest& r : server.requests()) n += r.target.find(".m3u8") != std::string::npos;
    return n;
}

// Sessions stay parked after a test; every run of a test uses keys of its own.
std::string fresh(const std::string& text) {
    // Static, so the number keeps growing when the tests are repeated within one process.
    static int runs = 0;
    std::string out = text;
    const std::string n = std::to_string(++runs);
    // Each '#' gets the same number: on the third call "log#?id=L#" becomes "log3?id=L3". The loop
    // ends because the digits put in contain no '#'.
    for (size_t at; (at = out.find('#')) != std::string::npos;) out.replace(at, 1, n);
    return out;
}

// Segments point at a closed loopback port: the downloads these sessions now run
// fail at once instead of waiting for a name lookup.
HlsPlaylist playlistOf(const std::string& text) { return parsePlaylist(text, "http://127.0.0.1:1/p.m3u8"); }

// Builds a session from playlist text without a playlist request. It does not register the
// session; the caller does that with registerOpened when the test needs a reader or the registry.
std::shared_ptr<HlsRelace> makeSession(const std::string& key, const std::string& text = kVod) {
    return std::make_shared<HlsRelace>("http://h/p.m3u8", playlistOf(text), redactUrlForLog(key), key, 0, 0.0, 0.0,
                                       false, net::HeaderList{});
}

// The registry side of an open: join, or fetch the playlist, make a session and
// register it. Counts what an open would do without its checks and log lines.
std::unique_ptr<HlsCtenar> openThrough(const std::string& key) {
    HlsRelace::AttachResult attach = HlsRelace::attachReader(key);
    // Joined brings a reader and LiveRefusal a null one; neither leaves a role to give back. Only
    // an Opener goes on, and it must reach finishOpening on every path below, or later opens of
    // this key would keep waiting.
    if (attach.outcome != HlsRelace::AttachOutcome::Opener) return std::move(attach.reader);
    const PlaylistFetchResult fetched = fetchPlaylist(key, 20000, false, {});
    if (!fetched.error.empty()) {
        // Status 0 means that no HTTP answer came. An error status such as 404 skips this, so the
        // address can be tried again at once.
        if (fetched.status == 0) recordFailedStart(key);
        HlsRelace::finishOpening(key);
        return nullptr;
    }
    auto session = std::make_shared<HlsRelace>(fetched.finalUrl, fetched.playlist, redactUrlForLog(key), key, 0,
                                               0.0, 0.0, false, net::HeaderList{});
    auto reader = std::make_unique<HlsCtenar>();
    // Registering comes before finishOpening: an open waiting for the role then finds the session
    // and joins it instead of sending a second request.
    HlsRelace::registerOpened(session, *reader);
    HlsRelace::finishOpening(key);
    return reader;
}

TEST(HlsSession, TwoOpensShareOneSessionAndOneRequest) {
    // The promise and the flag are declared before the server because its handler refers to them
    // and they must outlive it.
    std::promise<void> arrived;
    std::atomic<bool> seen{false};
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        // The handler also runs for segment requests, and a second set_value would throw, so only
        // the first request signals.
        if (!seen.exchange(true)) arrived.set_value();
        ex.stall();  // the first open waits here while the second one comes in
        ex.respond(200, kVod);
    });
    const std::string key = server.url("/two/index.m3u8");
    auto first = std::async(std::launch::async, [&] { return openThrough(key); });
    // Once the request has arrived, the first open surely holds the opener role, so the second
    // cannot overtake it.
    arrived.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return openThrough(key); });
    // The second open cannot finish while the first still holds the opener role.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Must come before the get calls, which would otherwise wait for the stalled answer.
    server.release();
    std::unique_ptr<HlsCtenar> a = first.get();
    std::unique_ptr<HlsCtenar> b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->session(), b->session());
    EXPECT_EQ(a->session()->readerCount(), 2);
    EXPECT_EQ(playlistRequests(server), 1u);
    EXPECT_NE(a->describe().find("[hls vod, 2 segmentu, ctenaru 2]"), std::string::npos) << a->describe();
}

TEST(HlsSession, ParkedSessionJoinedWithoutRequestUntilItsTime) {
    platform::FakeClock clock;
    testutil::ScriptedHttpServer server([](testutil::HttpExchange& ex) { ex.respond(200, kVod); });
    const std::string key = server.url("/park/index.m3u8");

    std::unique_ptr<HlsCtenar> reader = openThrough(key);
    ASSERT_TRUE(reader);
    // A weak pointer shows whether the registry still holds the session without keeping it alive
    // from here.
    std::weak_ptr<HlsRelace> session = reader->session();
    reader.reset();  // parked for 10 s
    ASSERT_FALSE(session.expired());

    // Half of the 10 s parking time, so the next open still gets the same session.
    clock.advance(5000);
    reader = openThrough(key);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->session(), session.lock());
    EXPECT_EQ(playlistRequests(server), 1u);

    // Parking starts anew with this detach at 5000 ms. The clock then reaches 16000 ms, past the
    // end at 15000 ms.
    reader.reset();
    clock.advance(11000);
    releaseExpiredSessions();
    EXPECT_TRUE(session.expired());
    reader = openThrough(key);
    ASSERT_TRUE(reader);
    EXPECT_EQ(playlistRequests(server), 2u);
}

TEST(HlsSession, NoParkingDestroysAtOnce) {
    // The parking time is global. The checks below use EXPECT, which does not leave the test, so
    // the old value is restored even after a failure.
    const int64_t saved = hlsParkMs.exchange(0);
    std::weak_ptr<HlsRelace> weak;
    {
        auto session = makeSession(fresh("http://h/noparking#.m3u8"));
        weak = session;
        HlsCtenar reader;
        HlsRelace::registerOpened(session, reader);
    }
    EXPECT_TRUE(weak.expired());
    hlsParkMs = saved;
}

TEST(HlsSession, UnhealthySessionIsNotParked) {
    std::weak_ptr<HlsRelace> weak;
    {
        auto session = makeSession(fresh("http://h/failed#.m3u8"));
        weak = session;
        HlsCtenar reader;
        HlsRelace::registerOpened(session, reader);
        // Set while the reader is attached, because the decision to park is made when the reader
        // goes at the end of this block.
        session->failed = true;
    }
    EXPECT_TRUE(weak.expired());
}

TEST(HlsSession, FailedStartRefusedWithinItsWindow) {
    platform::FakeClock clock;
    std::string key;
    {
        testutil::ScriptedHttpServer gone([](testutil::HttpExchange& ex) { ex.respond(200, kVod); });
        // Only the address is kept. The server ends with this block, which leaves a port that
        // refuses connections.
        key = gone.url("/dead/index.m3u8");
    }
    EXPECT_FALSE(openThrough(key));  // connection refused: no HTTP status
    clock.advance(10000);
    ASSERT_TRUE(failedStartAge(key).has_value());
    EXPECT_EQ(*failedStartAge(key), 10000);
    // 10000 + 49999 gives 59999 ms, the last moment at which the failure is still remembered; one
    // more millisecond reaches 60000 and it is forgotten.
    clock.advance(49999);
    EXPECT_EQ(failedStartAge(key).value_or(-1), 59999);
    clock.advance(1);
    EXPECT_FALSE(failedStartAge(key).has_value());

    // An HTTP error status is no failed start.
    testutil::ScriptedHttpServer server([](testutil::HttpExchange& ex) { ex.respond(404, ""); });
    const std::string missing = server.url("/missing.m3u8");
    EXPECT_FALSE(openThrough(missing));
    EXPECT_FALSE(failedStartAge(missing).has_value());
}

TEST(HlsSession, JoinRules) {
    // A live session that moved its ring start and still has a reader refuses a
    // new open; a finished one lets the open make a second session.
    const std::string liveKey = fresh("http://h/live-join#.m3u8");
    auto live = makeSession(liveKey, kLive);
    HlsCtenar liveReader;
    HlsRelace::registerOpened(live, liveReader);
    {
        // The session's download may be running on another thread, so the ring start is changed
        // under the session's mutex.
        std::lock_guard<std::mutex> lock(live->mutex);
        live->ringStart = 1;
    }
    HlsRelace::AttachResult r = HlsRelace::attachReader(liveKey);
    EXPECT_EQ(r.outcome, HlsRelace::AttachOutcome::LiveRefusal);
    EXPECT_FALSE(r.reader);

    const std::string vodKey = fresh("http://h/vod-join#.m3u8");
    auto vod = makeSession(vodKey);
    HlsCtenar vodReader;
    HlsRelace::registerOpened(vod, vodReader);
    {
        std::lock_guard<std::mutex> lock(vod->mutex);
        vod->ringStart = 1;
    }
    r = HlsRelace::attachReader(vodKey);
    EXPECT_EQ(r.outcome, HlsRelace::AttachOutcome::Opener);
    auto second = makeSession(vodKey);
    HlsCtenar secondReader;
    HlsRelace::registerOpened(second, secondReader);
    // The Opener outcome above gave this thread the role. Without returning it, the next
    // attachReader for the key would wait for this very thread.
    HlsRelace::finishOpening(vodKey);
    // The next open joins the second session, later in the registry order.
    r = HlsRelace::attachReader(vodKey);
    ASSERT_EQ(r.outcome, HlsRelace::AttachOutcome::Joined);
    // The first session is still registered under the same key, so the lookup has to pass over it
    // rather than stop there.
    EXPECT_EQ(r.reader->session(), second);
}

TEST(HlsSession, NewerPlaybackSessionReplacesOlder) {
    const std::string id = fresh("abc#");
    const std::string oldKey = "http://h/a/master.m3u8?PlaySessionId=" + id + "&x=1";
    // Here the id is only the beginning of the value, as "abc1" is of "abc1d", so it must not
    // match.
    const std::string longerId = "http://h/b/master.m3u8?PlaySessionId=" + id + "d";
    // The parameter name merely ends in PlaySessionId, which must not match either.
    const std::string otherName = "http://h/c/master.m3u8?XPlaySessionId=" + id;
    const std::string sameKey = "http://h/d/master.m3u8?PlaySessionId=" + id;
    auto older = makeSession(oldKey);
    auto longer = makeSession(longerId);
    auto other = makeSession(otherName);
    auto same = makeSession(sameKey);
    HlsCtenar r1, r2, r3, r4;
    HlsRelace::registerOpened(older, r1);
    HlsRelace::registerOpened(longer, r2);
    HlsRelace::registerOpened(other, r3);
    HlsRelace::registerOpened(same, r4);

    // Only the session whose id is the whole value is stopped; the session of the
    // address being opened keeps running while it has a reader.
    EXPECT_EQ(cancelSessionsOfPlaySession(id, sameKey), 1);
    // Cancelling reaches the attached reader as well: it reports failure with its own text instead
    // of waiting for more data.
    EXPECT_TRUE(older->cancelled);
    EXPECT_TRUE(older->stopping);
    EXPECT_TRUE(r1.failed());
    EXPECT_EQ(r1.errorText(), "zastaveno");
    EXPECT_FALSE(longer->stopping);
    EXPECT_FALSE(other->stopping);
    EXPECT_FALSE(same->stopping);
    EXPECT_FALSE(r4.failed());
    EXPECT_EQ(cancelSessionsOfPlaySession(id, sameKey), 0);  // already stopping
}

TEST(HlsSession, ReaderAnswersWithoutSession) {
    // A reader that was never registered has no session, yet each query must answer; -1 stands for
    // an unknown duration or size.
    HlsCtenar reader;
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.errorText(), "bez relace");
    EXPECT_EQ(reader.describe(), "hls (bez relace)");
    EXPECT_EQ(reader.durationSeconds(), -1.0);
    EXPECT_EQ(reader.size(), -1);
}

TEST(HlsSession, SessionFieldsAtConstruction) {
    // Starts at segment 1, which begins at 10 s, with a target of 12 s. The duration covers only
    // what is left, 20 - 10 = 10 s, while the segment count stays that of the whole playlist. The
    // session is never registered, so a fixed key will do.
    auto s = std::make_shared<HlsRelace>("http://h/p.m3u8", playlistOf(kVod), "label", "http://h/fields.m3u8", 1,
                                         12.0, 10.0, false, net::HeaderList{});
    EXPECT_FALSE(s->live);
    EXPECT_EQ(s->segmentCountAtOpen, 2u);
    EXPECT_EQ(s->durationSeconds, 10.0);
    EXPECT_EQ(s->ring.size(), 8388608u);
    EXPECT_EQ(s->scratch.size(), 65536u);
    EXPECT_EQ(s->anchorSeconds, -1.0);
    EXPECT_EQ(s->describe(), "label [hls vod, 2 segmentu, od segmentu 1 (10 s), cil 12 s, ctenaru 0]");
    auto live = makeSession("http://h/fields-live.m3u8", kLive);
    EXPECT_TRUE(live->live);
    EXPECT_EQ(live->durationSeconds, 0.0);
    EXPECT_NE(live->describe().find(" [hls zivy, ctenaru 0]"), std::string::npos);
}

TEST(HlsSession, LogLines) {
    testutil::TempDir dir("hlslog");
    // Set before logStart, so that the log file is created under the temporary directory.
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    logStart("t");
    {
        platform::FakeClock clock;
        const std::string key = fresh("http://h/log#.m3u8?PlaySessionId=L#&api_key=SECRET");
        std::weak_ptr<HlsRelace> weak;
        {
            auto session = makeSession(key);
            weak = session;
            HlsCtenar reader;
            HlsRelace::registerOpened(session, reader);
        }
        // Exactly the parking time is enough for release; the limit itself counts as expired.
        clock.advance(10000);
        releaseExpiredSessions();
        EXPECT_TRUE(weak.expired());

        auto a = makeSession(key);
        {
            HlsCtenar gone;
            HlsRelace::registerOpened(a, gone);  // parked without readers
        }
        auto b = makeSession(key);
        HlsCtenar reader;
        HlsRelace::registerOpened(b, reader);
        // Both sessions have the address being opened. Only the one without readers is cancelled,
        // so the count is 1; the one being read is spared and logged as such.
        EXPECT_EQ(cancelSessionsOfPlaySession(queryParameter(key, "PlaySessionId"), key), 1);
        EXPECT_TRUE(a->cancelled);
        EXPECT_FALSE(b->cancelled);
    }
    logStop();
    unsetenv("LOCALAPPDATA");
    const std::string text = testutil::readFile(dir.file("Zorv/zorv.log"));
    // The fragments stop before parts that differ between runs, such as object addresses and the
    // number put in by fresh.
    for (const char* line : {
             "] hls: ctenar 0x",
             "hls: ctenar odpojen (zbyva 0) http://h/log",
             "hls: relace bez ctenaru odstavena na 10 s - dalsi otevreni teze adresy ji dostane i s daty (http://h/log",
             "hls: relace bez ctenaru uvolnena (http://h/log",
             "&api_key=... [hls vod, 2 segmentu, ctenaru 0])",
             "hls: relace TEZE adresy, ze ktere se cte (ctenaru 1), se NERUSI",
             "hls: relace se RUSI (obsluha adresu opustila) - prestava se stahovat (http://h/log",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The key held this value in its query, so its absence shows that the logged addresses were
    // redacted.
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST(HlsSession, QueryKeys) {
    const struct {
        std::string address;
        double seconds;
    } ticks[] = {
        {"", -1.0},
        {"http://h/p.m3u8", -1.0},
        {"http://h/p.m3u8?StartTimeTicks=300000000", 30.0},
        {"http://h/p.m3u8?a=1&StartTimeTicks=0", 0.0},
        {"http://h/p.m3u8?StartTimeTicks=", -1.0},
        {"http://h/p.m3u8?StartTimeTicks=x5", -1.0},
        {"http://h/StartTimeTicks=5/p.m3u8", -1.0},
        {"http://h/p.m3u8?XStartTimeTicks=5", -1.0},
        {"http://h/p.m3u8?StartTimeTicks=1234567890123456789", 12345678901.2345678},
    };
    // Ticks are divided by 10,000,000, so 300000000 gives 30 s. Zero is a valid position, while a
    // missing, empty or non-numeric value gives -1. The last case has 19 digits and expects the
    // first 18 of them divided, 123456789012345678 / 10,000,000.
    for (const auto& c : ticks) EXPECT_DOUBLE_EQ(startTimeTicksSeconds(c.address), c.seconds) << c.address;

    EXPECT_EQ(queryParameter("http://h/p?PlaySessionId=ab&c=d", "PlaySessionId"), "ab");
    // A value ends at '&' or at the end of the text; '#' does not end it.
    EXPECT_EQ(queryParameter("http://h/p?x=1&PlaySessionId=ab#f", "PlaySessionId"), "ab#f");
    EXPECT_EQ(queryParameter("http://h/p?XPlaySessionId=ab", "PlaySessionId"), "");
    EXPECT_EQ(queryParameter("http://h/PlaySessionId=ab", "PlaySessionId"), "");
    // An empty value and an absent parameter give the same result, so callers cannot tell them
    // apart.
    EXPECT_EQ(queryParameter("http://h/p?PlaySessionId=", "PlaySessionId"), "");
}

}  // namespace
