// The edges of the HLS download against the scripted server: live windows that
// move or restart, a playlist that stops growing, ring growth during a real
// download, the waits for a transcoder that answers 404, the first-segment
// limit, size caps, plugin redirects, packed audio that cannot be converted and
// the bounds of the live retries. The long waits run on the fake clock.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hls_testing.h"
#include "httpservers.h"
#include "media.h"
#include "net/hls/hlsopen.h"
#include "net/hls/hlssession.h"
#include "net/hls/m3u8.h"
#include "net/pluginmedia.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

using namespace hlstest;

// Matches a whole line against a pattern whose '#' stands for a number that is
// not kept and whose '%' stands for the number that is; the number of each
// line that matches.
std::vector<long long> numbersIn(const std::vector<std::string>& lines, const std::string& pattern) {
    std::vector<long long> out;
    for (const std::string& line : lines) {
        size_t at = 0;
        long long kept = -1;
        bool match = true;
        for (size_t p = 0; p < pattern.size() && match; ++p) {
            const char c = pattern[p];
            if (c == '#' || c == '%') {
                const size_t from = at;
                while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
                match = at > from;
                if (match && c == '%') kept = std::stoll(line.substr(from, at - from));
            } else {
                match = at < line.size() && line[at++] == c;
            }
        }
        if (match && at == line.size()) out.push_back(kept);
    }
    return out;
}

bool vodDone(net::HlsRelace& session) {
    std::lock_guard<std::mutex> lock(session.mutex);
    return session.vodComplete || session.threadEnded;
}

// A scripted server of one playlist address and its segments "seg<N>.ts". The
// playlist text and each segment's answer are chosen by the test while it
// runs; the fake time of every segment and playlist request is recorded.
class HlsServer {
public:
    // The status a segment answers instead of its body (0: the body).
    using Status = std::function<int(int segment)>;

    explicit HlsServer(platform::FakeClock* clock = nullptr)
        : clock_(clock), server_([this](testutil::HttpExchange& ex) { answer(ex); }) {}

    void setPlaylist(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_);
        playlist_ = text;
    }
    // Playlists answered in turn; the last one stays.
    void setPlaylists(std::vector<std::string> texts) {
        std::lock_guard<std::mutex> lock(m_);
        playlists_ = std::move(texts);
    }
    void setBody(int segment, std::string body) {
        std::lock_guard<std::mutex> lock(m_);
        bodies_[segment] = std::move(body);
    }
    std::string body(int segment) {
        std::lock_guard<std::mutex> lock(m_);
        return bodies_[segment];
    }
    void setStatus(Status status) {
        std::lock_guard<std::mutex> lock(m_);
        status_ = std::move(status);
    }
    std::vector<int64_t> arrivals(int segment) {
        std::lock_guard<std::mutex> lock(m_);
        const auto found = arrivals_.find(segment);
        return found == arrivals_.end() ? std::vector<int64_t>{} : found->second;
    }
    size_t requestsOf(int segment) { return arrivals(segment).size(); }
    std::vector<int64_t> playlistArrivals() {
        std::lock_guard<std::mutex> lock(m_);
        return playlistArrivals_;
    }
    std::set<int> segmentsRequested() {
        std::lock_guard<std::mutex> lock(m_);
        std::set<int> out;
        for (const auto& entry : arrivals_) out.insert(entry.first);
        return out;
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    size_t requestCount() const { return server_.requestCount(); }
    std::vector<testutil::RecordedRequest> requests() const { return server_.requests(); }

private:
    void answer(testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        const int64_t now = clock_ != nullptr ? clock_->now() : 0;
        std::unique_lock<std::mutex> lock(m_);
        if (target.find(".m3u8") != std::string::npos) {
            playlistArrivals_.push_back(now);
            std::string text = playlist_;
            if (!playlists_.empty()) {
                text = playlists_.front();
                if (playlists_.size() > 1) playlists_.erase(playlists_.begin());
            }
            lock.unlock();
            ex.respond(200, text, {"Content-Type: application/vnd.apple.mpegurl"});
            return;
        }
        const int segment = segmentIndex(target);
        arrivals_[segment].push_back(now);
        const int status = status_ ? status_(segment) : 0;
        const std::string body = bodies_[segment];
        lock.unlock();
        if (status != 0)
            ex.respond(status, "not now");
        else
            ex.respond(200, body, {"Content-Type: video/mp2t"});
    }

    platform::FakeClock* clock_;
    std::mutex m_;
    std::string playlist_;
    std::vector<std::string> playlists_;
    std::map<int, std::string> bodies_;
    Status status_;
    std::map<int, std::vector<int64_t>> arrivals_;
    std::vector<int64_t> playlistArrivals_;
    testutil::ScriptedHttpServer server_;
};

// Opens the fake clock only while the download thread waits out one delay, so
// that every delay passes exactly, whatever real time the thread takes between
// its requests. progress() counts the thread's requests; once no segment
// request is in flight and announced(progress) gives the delay the thread has
// begun (from the log), the clock may move that far on from where it stood,
// and then stands until the next request. Should that request not come (the
// thread read the clock a step late), one more step follows every 250 ms.
class WaitGate {
public:
    WaitGate(net::HlsRelace& session, platform::FakeClock& clock, std::function<size_t()> progress,
             std::function<std::optional<int64_t>(size_t)> announced)
        : session_(session), clock_(clock), progress_(std::move(progress)), announced_(std::move(announced)) {}
    bool operator()() {
        if (!noSegmentRequest(session_)) return false;
        const size_t requests = progress_();
        if (requests != checked_) {
            checked_ = requests;
            until_ = -1;
        }
        if (until_ < 0) {
            const std::optional<int64_t> delay = announced_(requests);
            if (!delay) return false;
            until_ = clock_.now() + *delay;
            stuckSince_ = std::chrono::steady_clock::now();
        }
        if (clock_.now() < until_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - stuckSince_ < std::chrono::milliseconds(250)) return false;
        stuckSince_ = now;
        return true;
    }

private:
    net::HlsRelace& session_;
    platform::FakeClock& clock_;
    std::function<size_t()> progress_;
    std::function<std::optional<int64_t>(size_t)> announced_;
    size_t checked_ = SIZE_MAX;
    int64_t until_ = -1;
    std::chrono::steady_clock::time_point stuckSince_;
};

// The retry waits of one segment, announced as "pokus N za D ms"; requests()
// counts the requests of that segment the server received.
WaitGate retryGate(const LogFile& log, std::function<size_t()> requests, net::HlsRelace& session,
                   platform::FakeClock& clock, int segment) {
    return WaitGate(session, clock, std::move(requests),
                    [&log, &session, segment](size_t made) -> std::optional<int64_t> {
                        const std::string announced = "hls: segment " + std::to_string(segment) + ", pokus " +
                                                      std::to_string(made + 1) + " za ";
                        const std::vector<long long> delay =
                            numbersIn(log.lines(announced), announced + "% ms (" + session.label + ")");
                        if (delay.empty()) return std::nullopt;
                        return delay.front();
                    });
}

WaitGate retryGate(const LogFile& log, HlsServer& server, net::HlsRelace& session, platform::FakeClock& clock,
                   int segment) {
    return retryGate(log, [&server, segment] { return server.requestsOf(segment); }, session, clock, segment);
}

// ---------------------------------------------------------------------------
// Live windows: where a live stream starts, a window that moved past the next
// segment, numbering that started again. Each opens a live playlist and is
// refreshed once with the end tag, so the stream is complete and comparable.

TEST(HlsLiveEdges, StartAndWindowMoves) {
    struct Case {
        const char* name;
        std::string atOpen;
        std::string refreshed;
        std::vector<int> stream;  // segment bodies in the stream's order
        std::string line;         // with "%L" for the session label; empty: none
    };
    const Case cases[] = {
        {"edge", livePlaylist(0, 10, 0, 1), livePlaylist(0, 10, 0, 1, true), {7, 8, 9},
         "hls: zivy tok zacina u zive hrany segmentem 7 (playlist jich uvadi 10) (%L)"},
        {"short", livePlaylist(0, 3, 0, 1), livePlaylist(0, 3, 0, 1, true), {0, 1, 2}, ""},
        {"moved", livePlaylist(0, 3, 0, 1), livePlaylist(7, 3, 7, 1, true), {0, 1, 2, 7, 8, 9},
         "hls: server posunul okno, 4 segmentu vynechano (od 3 na 7) (%L)"},
        {"renumbered", livePlaylist(10, 3, 10, 1), livePlaylist(0, 3, 20, 1, true), {10, 11, 12, 20, 21, 22},
         "hls: server zacal cislovat znovu (cekano 13, playlist 0..2) (%L)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogFile log;
        platform::FakeClock clock;
        HlsServer server(&clock);
        server.setPlaylists({c.atOpen, c.refreshed});
        std::string expected;
        for (int i = 0; i < 23; ++i) server.setBody(i, tsBody(i, 40));
        for (int i : c.stream) expected += server.body(i);

        std::string error;
        auto source = openHls(server.url("/live-" + std::string(c.name) + "/index.m3u8"), &error, nullptr);
        ASSERT_TRUE(source) << error;
        auto session = sessionOf(*source);
        ASSERT_TRUE(session);
        ASSERT_TRUE(advanceUntil(clock, 25, [&] { return vodDone(*session); }));
        EXPECT_TRUE(readToEnd(*source) == expected);
        EXPECT_FALSE(source->failed());
        EXPECT_EQ(server.segmentsRequested(), std::set<int>(c.stream.begin(), c.stream.end()));
        EXPECT_EQ(server.playlistArrivals().size(), 2u);
        if (!c.line.empty()) {
            std::string line = c.line;
            line.replace(line.find("%L"), 2, session->label);
            EXPECT_EQ(log.lines(line.substr(0, line.find(" ("))), std::vector<std::string>{line});
        } else {
            EXPECT_FALSE(log.has("zive hrany"));
        }
    }
}

// Moves the fake clock by whole refresh intervals, each only a while after the
// latest playlist request was answered (time for the thread to read the clock
// after it), so that no refresh is late in fake time however long it is in
// flight in real time: a live playlist is then refreshed exactly every
// interval. Should the thread read the clock after the step (it ran late), its
// next refresh is due one interval further: when no request comes for a second
// of real time, the clock takes one more step, and the pause before the steps
// doubles (up to 320 ms), so a loaded machine soon stops running late.
class RefreshGate {
public:
    explicit RefreshGate(HlsServer& server) : server_(server) {}
    bool operator()() {
        const size_t arrivals = server_.playlistArrivals().size();
        const auto now = std::chrono::steady_clock::now();
        if (arrivals != seen_) {
            seen_ = arrivals;
            since_ = now;
            stepped_ = false;
            return false;
        }
        if (arrivals == 0 || now - since_ < std::chrono::milliseconds(stepped_ ? 1000 : pauseMs_)) return false;
        if (stepped_) pauseMs_ = std::min(2 * pauseMs_, 320);
        since_ = now;
        stepped_ = true;
        return true;
    }

private:
    HlsServer& server_;
    size_t seen_ = 0;
    bool stepped_ = false;
    int pauseMs_ = 10;
    std::chrono::steady_clock::time_point since_;
};

// A live playlist that stops growing is reported after max(10 s, 3 x target)
// and again 30 s later; its growth afterwards is reported too.
TEST(HlsLiveEdges, PlaylistThatStopsGrowingIsReported) {
    LogFile log;
    platform::FakeClock clock;
    HlsServer server(&clock);
    server.setPlaylist(livePlaylist(0, 3, 0, 2));
    for (int i = 0; i < 4; ++i) server.setBody(i, tsBody(i, 30));
    std::string error;
    auto source = openHls(server.url("/stuck/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    auto session = sessionOf(*source);
    // A 2 s target is refreshed every second.
    RefreshGate refreshes(server);
    ASSERT_TRUE(advanceUntil(
        clock, 1000, [&] { return log.lines("NEZMENIL").size() >= 2; }, std::ref(refreshes), 60000));
    server.setPlaylist(livePlaylist(0, 4, 0, 2, true));
    ASSERT_TRUE(advanceUntil(clock, 1000, [&] { return vodDone(*session); }, std::ref(refreshes)));
    EXPECT_TRUE(readToEnd(*source) == server.body(0) + server.body(1) + server.body(2) + server.body(3));

    const std::string& label = session->label;
    const std::vector<std::string> stuck = log.lines("NEZMENIL");
    const std::vector<long long> seconds = numbersIn(
        stuck, "hls: zivy playlist se % s NEZMENIL (3 segmentu, posledni 2, obnov #, ceka se na segment 3) - server "
               "nove segmenty nevyrabi (" + label + ")");
    ASSERT_EQ(seconds.size(), 2u) << ::testing::PrintToString(stuck);
    EXPECT_GE(seconds[0], 10);  // max(10, 3 x 2 s)
    EXPECT_LE(seconds[0], 12);  // the refresh that first saw it, about 1 s apart
    EXPECT_GE(seconds[1], seconds[0] + 30);
    EXPECT_LE(seconds[1], seconds[0] + 32);
    const std::vector<long long> grown =
        numbersIn(log.lines("zase roste"), "hls: zivy playlist zase roste po % s (posledni 3) (" + label + ")");
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_GE(grown[0], seconds[1]);
    EXPECT_EQ(log.lines("prvni obnova"),
              std::vector<std::string>{"hls: prvni obnova ziveho playlistu: 3 segmentu, posledni 2 (pri otevreni 2), "
                                       "dalsi ke stazeni 3 (" + session->label + ")"});
}

// ---------------------------------------------------------------------------
// Ring growth while a reader lags: the first segment (36 s, 9,000,000 bytes,
// 250,000 B/s) wraps the 8 MiB ring before it completes, so the growth must
// move wrapped data into the larger ring; the reader then reads on across it.

TEST(HlsRingGrowth, GrowsAtTheMeasuredRateAndKeepsTheBytes) {
    LogFile log;
    HlsServer server;
    server.setPlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:36\n#EXTINF:36,\nseg0.ts\n#EXTINF:10,\nseg1.ts\n"
                       "#EXT-X-ENDLIST\n");
    server.setBody(0, tsBody(0, 9000000 / 188 + 1).substr(0, 9000000));
    server.setBody(1, tsBody(1, 2500000 / 188 + 1).substr(0, 2500000));
    const std::string expected = server.body(0) + server.body(1);
    std::string error;
    auto source = openHls(server.url("/grow/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    auto session = sessionOf(*source);

    const uint64_t lag = 3000000;  // the download may run 6 MiB past this: segment 0 completes
    std::string got = readToEnd(*source, 0, lag);
    uint64_t ringStartAtGrowth = 0;
    for (int i = 0; i < 4000; ++i) {
        {
            std::lock_guard<std::mutex> lock(session->mutex);
            if (session->ring.size() > 8388608) {
                ringStartAtGrowth = session->ringStart;
                break;
            }
        }
        platform::sleepMs(2);
    }
    ASSERT_GT(ringStartAtGrowth, 0u) << "the ring did not grow after wrapping";
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        EXPECT_EQ(session->ring.size(), 12500000u);
        EXPECT_EQ(session->aheadWindow, 7500000u);
        EXPECT_EQ(session->behindWindow, 5000000u);
    }
    got += readToEnd(*source, lag);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(log.lines("zasoba"), std::vector<std::string>{"hls: zasoba 8.0 MB -> 11.9 MB (244 kB/s, 30.0 s dopredu + "
                                                            "20.0 s dozadu) (" + session->label + ")"});
}

// Serves the playlist with a body for each of its segments and segment 1
// answering status(), opens it and reads segment 0; none when that fails.
std::unique_ptr<io::ByteSource> openPastSegmentZero(HlsServer& server, const std::string& playlist, int segments,
                                                    std::function<int()> status, const std::string& path) {
    server.setPlaylist(playlist);
    for (int i = 0; i < segments; ++i) server.setBody(i, tsBody(i, 60));
    server.setStatus([status](int segment) { return segment == 1 ? status() : 0; });
    std::string error;
    auto source = openHls(server.url(path), &error, nullptr);
    EXPECT_TRUE(source) << error;
    if (!source || readToEnd(*source, 0, server.body(0).size()) != server.body(0)) return nullptr;
    return source;
}

// The pattern of the line declaring the session dead; '%' for the seconds.
std::string deadLine(int segment, const std::string& requests, const std::string& label) {
    return "hls: relace vypada MRTVA - segment " + std::to_string(segment) + " vraci 404 uz % s (" + requests +
           " dotazu). Transkod na serveru zrejme nebezi; ceka se dal, ale obsluha toku si muze rict o novou relaci (" +
           label + ")";
}

// ---------------------------------------------------------------------------
// A finished playlist whose segment answers 404 while an on-demand transcoder
// works: polled after 0, 500, 1000, 1000 ... ms with a line about every 5 s,
// declared dead once after 90 s, then polled every 10 s until it appears.

TEST(HlsNotFound, VodSegmentIsPolledUntilItAppears) {
    LogFile log;
    platform::FakeClock clock;
    HlsServer server(&clock);
    std::atomic<bool> ready{false};
    auto source = openPastSegmentZero(server, vodPlaylist(3, 4), 3, [&] { return ready ? 0 : 404; },
                                      "/transcode/index.m3u8");
    ASSERT_TRUE(source);
    auto session = sessionOf(*source);
    const std::string first = server.body(0);

    WaitGate waiting = retryGate(log, server, *session, clock, 1);
    ASSERT_TRUE(advanceUntil(clock, 100, [&] { return session->transcodeLooksDead.load(); }, std::ref(waiting)));
    const size_t atDeath = server.requestsOf(1);
    ASSERT_TRUE(advanceUntil(clock, 100, [&] { return server.requestsOf(1) >= atDeath + 2; }, std::ref(waiting)));
    ready = true;
    ASSERT_TRUE(advanceUntil(clock, 100, [&] { return vodDone(*session); }, std::ref(waiting)));
    EXPECT_TRUE(first + readToEnd(*source, first.size()) == server.body(0) + server.body(1) + server.body(2));
    EXPECT_FALSE(source->failed());

    const std::string& label = session->label;
    // Gaps between the requests: 0, 500, then 1000 until dead, then 10000.
    const std::vector<int64_t> at = server.arrivals(1);
    ASSERT_GE(at.size(), 10u);
    const int64_t slack = 200;  // steps of the driver
    EXPECT_LE(at[1] - at[0], slack);
    EXPECT_GE(at[2] - at[1], 500);
    EXPECT_LE(at[2] - at[1], 500 + slack);
    for (size_t i = 3; i + 1 < atDeath; ++i) {
        EXPECT_GE(at[i] - at[i - 1], 1000) << i;
        EXPECT_LE(at[i] - at[i - 1], 1000 + slack) << i;
    }
    for (size_t i = atDeath; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 10000) << i;
        EXPECT_LE(at[i] - at[i - 1], 10000 + slack) << i;
    }
    EXPECT_TRUE(log.has("hls: segment 1, pokus 3 za 500 ms (" + session->label + ")"));
    EXPECT_TRUE(log.has("hls: segment 1, pokus 4 za 1000 ms (" + session->label + ")"));
    EXPECT_FALSE(log.has("hls: segment 1, pokus 2 za"));
    EXPECT_TRUE(log.has("hls: segment 1, pokus " + std::to_string(at.size()) + " za 10000 ms ("));

    const std::vector<long long> waited =
        numbersIn(log.lines("jeste neni hotovy"),
                  "hls: segment 1 jeste neni hotovy (HTTP 404), cekam uz % s (# dotazu) (" + label + ")");
    const std::vector<long long> dead =
        numbersIn(log.lines("MRTVA"), deadLine(1, std::to_string(atDeath), session->label));
    ASSERT_EQ(dead.size(), 1u) << log.text();
    ASSERT_GE(waited.size(), 18u);
    EXPECT_EQ(waited[0], 0);
    EXPECT_TRUE(log.has("cekam uz 0 s (1 dotazu) ("));
    // About every 5 s while polled each second; each poll once dead.
    for (size_t i = 1; i < waited.size(); ++i) {
        const long long gap = waited[i] - waited[i - 1];
        if (waited[i] <= dead[0]) {
            EXPECT_TRUE(gap == 5 || gap == 6) << i << ": " << gap;
        } else if (waited[i - 1] > dead[0]) {
            EXPECT_TRUE(gap == 10 || gap == 11) << i << ": " << gap;
        } else {
            EXPECT_GE(gap, 10) << i;
            EXPECT_LE(gap, 16) << i;
        }
    }
    EXPECT_GE(dead[0], 90);
    EXPECT_LE(dead[0], 92);
    EXPECT_EQ(log.lines("dokoncen po"),
              std::vector<std::string>{"hls: segment 1 dokoncen po " + std::to_string(at.size()) + " pokusech (" +
                                       session->label + ")"});
}

// Polling a 404 does not go on for ever: past its bound the session fails.
TEST(HlsNotFound, VodSegmentThatNeverAppearsFailsTheSession) {
    LogFile log;
    platform::FakeClock clock;
    HlsServer server(&clock);
    auto source = openPastSegmentZero(server, vodPlaylist(2, 4), 2, [] { return 404; }, "/never/index.m3u8");
    ASSERT_TRUE(source);
    auto session = sessionOf(*source);
    ASSERT_TRUE(advanceUntil(
        clock, 250, [&] { return source->failed(); }, retryGate(log, server, *session, clock, 1)));
    const std::vector<long long> waited =
        numbersIn({source->errorText()}, "segment 1: HTTP 404 (cekano % s)");
    ASSERT_EQ(waited.size(), 1u) << source->errorText();
    EXPECT_GE(waited[0], kNotFoundGiveUpMs / 1000);
    EXPECT_LE(waited[0], kNotFoundGiveUpMs / 1000 + 30);
    const std::vector<int64_t> at = server.arrivals(1);
    EXPECT_GE(at.back() - at.front(), kNotFoundGiveUpMs - 1000);
    EXPECT_TRUE(readToEnd(*source) == server.body(0));  // what was written stays readable
    EXPECT_EQ(log.lines("MRTVA").size(), 1u);
}

// The first segment of a finished playlist: when nothing has arrived 30 s after
// its fetch began, the session fails, and the address is refused without a
// request for a minute. Nothing written makes the 404 wait look dead after 10 s.
TEST(HlsFirstSegment, NothingIn30SecondsFailsAndTheAddressIsRefused) {
    struct Case {
        int status;
        bool looksDead;
    };
    for (const Case c : {Case{404, true}, Case{503, false}}) {
        SCOPED_TRACE(c.status);
        LogFile log;
        platform::FakeClock clock;
        HlsServer server(&clock);
        server.setPlaylist(vodPlaylist(2, 4));
        server.setStatus([&](int) { return c.status; });
        const std::string address = server.url("/first" + std::to_string(c.status) + "/index.m3u8");
        std::string error;
        auto source = openHls(address, &error, nullptr);
        ASSERT_TRUE(source) << error;
        auto session = sessionOf(*source);
        const int64_t opened = clock.now();
        ASSERT_TRUE(advanceUntil(
            clock, 100, [&] { return source->failed(); }, retryGate(log, server, *session, clock, 0)));
        const std::vector<long long> attempts = numbersIn(
            {source->errorText()}, "prvni segment 0 nedorazil do 30 s (% pokusu, posledni chyba: HTTP " +
                                       std::to_string(c.status) + ")");
        ASSERT_EQ(attempts.size(), 1u) << source->errorText();
        EXPECT_EQ(static_cast<size_t>(attempts[0]), server.requestsOf(0));
        EXPECT_EQ(server.requestsOf(1), 0u);
        EXPECT_LE(clock.now() - opened, 31000);
        const std::vector<long long> dead = numbersIn(log.lines("MRTVA"), deadLine(0, "#", session->label));
        if (c.looksDead) {
            ASSERT_EQ(dead.size(), 1u);
            EXPECT_GE(dead[0], 10);
            EXPECT_LE(dead[0], 11);
        } else {
            EXPECT_TRUE(dead.empty());
        }
        session.reset();
        source.reset();

        const size_t before = server.requestCount();
        auto again = openHls(address, &error, nullptr);
        EXPECT_FALSE(again);
        EXPECT_EQ(error.rfind("HLS: tok pred ", 0), 0u) << error;
        EXPECT_NE(error.find("nevydal ani bajt (segment 0 selhal)"), std::string::npos) << error;
        EXPECT_EQ(server.requestCount(), before);
        clock.advance(kFailedStartWindowMs);
        server.setStatus(nullptr);
        server.setBody(0, tsBody(0, 10));
        again = openHls(address, &error, nullptr);
        ASSERT_TRUE(again) << error;
        EXPECT_GT(server.requestCount(), before);
    }
}

// ---------------------------------------------------------------------------
// Size caps: a body without Content-Length may not pass 128 MiB, one with an
// announced length may be larger. A finished playlist fails at the cap; a live
// one skips the segment, keeps what it wrote of it and goes on with the next.

// Whether the first n bytes of s are pattern repeated.
bool repeats(const std::string& s, size_t n, const std::string& pattern) {
    for (size_t i = 0; i < n; i += pattern.size())
        if (s.compare(i, std::min(pattern.size(), n - i), pattern, 0, std::min(pattern.size(), n - i)) != 0)
            return false;
    return true;
}

TEST(HlsSegmentSize, BodyWithoutLengthIsRefusedAt128MiB) {
    const size_t piece = 188 * 5000;  // 940,000 bytes
    const std::string pattern = tsBody(0, piece / 188);
    const std::string next = tsBody(9, 50);
    const size_t total = 140u << 20;
    const std::string refused = "segment je vetsi nez 134217728 B (delka neohlasena)";
    struct Case {
        const char* name;
        bool announced;
        bool live;
    };
    for (const Case c : {Case{"vod", false, false}, Case{"announced", true, false}, Case{"live", false, true}}) {
        SCOPED_TRACE(c.name);
        LogFile log;
        std::atomic<int> playlists{0};
        testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
            const std::string& target = ex.request().target;
            if (target.find(".m3u8") != std::string::npos) {
                // A live playlist ends at its first refresh.
                ex.respond(200, c.live ? livePlaylist(0, 2, 0, 1, playlists++ > 0) : vodPlaylist(1, 4));
                return;
            }
            if (segmentIndex(target) == 1) {
                ex.respond(200, next);
                return;
            }
            std::vector<std::string> head;
            if (c.announced) head.push_back("Content-Length: " + std::to_string(total));
            ex.close();
            if (!ex.sendHead(200, head)) return;
            for (size_t sent = 0; sent < total; sent += piece)
                if (!ex.send(pattern.substr(0, std::min(piece, total - sent)))) return;
        });
        std::string error;
        auto source = openHls(server.url("/big-" + std::string(c.name) + "/index.m3u8"), &error, nullptr);
        ASSERT_TRUE(source) << error;
        std::string got;
        std::string buffer(3u << 20, '\0');
        for (;;) {
            const uint64_t n = source->read(got.size(), buffer.data(), buffer.size());
            if (n == 0 && source->expectsMoreData()) continue;
            if (n == 0) break;
            got.append(buffer.data(), n);
        }
        if (c.announced) {
            EXPECT_FALSE(source->failed()) << source->errorText();
            EXPECT_EQ(got.size(), total);
            EXPECT_TRUE(repeats(got, got.size(), pattern));
            continue;
        }
        const size_t kept = c.live ? got.size() - std::min(got.size(), next.size()) : got.size();
        EXPECT_LE(kept, 134217728u);
        EXPECT_GT(kept, 134217728u - (2u << 20));  // chunks of at most 1 MiB
        EXPECT_TRUE(repeats(got, kept, pattern));
        if (c.live) {
            EXPECT_FALSE(source->failed()) << source->errorText();
            EXPECT_EQ(got.compare(kept, std::string::npos, next), 0);
            EXPECT_EQ(log.lines("preskocen"), std::vector<std::string>{"hls: segment 0 preskocen (" + refused + ") (" +
                                                                     sessionOf(*source)->label + ")"});
        } else {
            EXPECT_TRUE(source->failed());
            EXPECT_EQ(source->errorText(), "segment 0: " + refused);
        }
    }
}

// A live segment that cannot be had is skipped at once and the stream goes on
// with the next one.
TEST(HlsLiveEdges, PermanentSegmentFailureSkipsTheSegment) {
    for (const int status : {404, 403, 410}) {
        SCOPED_TRACE(status);
        LogFile log;
        HlsServer server;
        server.setPlaylist(livePlaylist(0, 3, 0, 4));
        for (int i = 0; i < 3; ++i) server.setBody(i, tsBody(i, 50));
        server.setStatus([&](int segment) { return segment == 1 ? status : 0; });
        std::string error;
        auto source = openHls(server.url("/skip" + std::to_string(status) + "/index.m3u8"), &error, nullptr);
        ASSERT_TRUE(source) << error;
        const std::string expected = server.body(0) + server.body(2);
        EXPECT_TRUE(readToEnd(*source, 0, expected.size()) == expected);
        EXPECT_EQ(server.requestsOf(1), 1u);
        const std::string code = "HTTP " + std::to_string(status);
        EXPECT_EQ(log.lines("preskocen"), std::vector<std::string>{"hls: segment 1 preskocen (" + code + ") (" +
                                                                 sessionOf(*source)->label + ")"});
        EXPECT_FALSE(source->failed());
    }
}

// ---------------------------------------------------------------------------
// Resuming after a drop: a 206 answer that starts elsewhere, or carries no
// usable Content-Range, fails that attempt; the next attempt asks for the same
// range again and the stream holds every byte once.

TEST(HlsResume, UnusableRangeAnswersAreRetried) {
    struct Case {
        const char* name;
        bool withRange;  // else the bad answer has no Content-Range
        std::string failure;
    };
    const Case cases[] = {{"elsewhere", true, "server vratil rozsah od 0 misto 30000"},
                          {"bare", false, "HTTP 206 bez pouzitelneho Content-Range"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogFile log;
        platform::FakeClock clock;
        std::map<int, std::string> bodies;
        for (int i = 0; i < 3; ++i) bodies[i] = tsBody(i, 400);
        const std::string& body = bodies[1];
        std::mutex m;
        std::vector<std::string> ranges;  // the Range header of each request of segment 1
        testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
            const std::string& target = ex.request().target;
            if (target.find(".m3u8") != std::string::npos) {
                ex.respond(200, vodPlaylist(3, 4));
                return;
            }
            const int i = segmentIndex(target);
            if (i != 1) {
                ex.respond(200, bodies[i]);
                return;
            }
            size_t attempt = 0;
            {
                std::lock_guard<std::mutex> lock(m);
                ranges.push_back(ex.request().header("Range"));
                attempt = ranges.size();
            }
            const std::string length = std::to_string(body.size());
            if (attempt == 1) {  // the body ends early with an orderly close
                ex.sendHead(200, {"Content-Length: " + length});
                ex.send(body.substr(0, 30000));
                ex.close();
            } else if (attempt == 2) {  // the whole body as if it were the range
                std::vector<std::string> head = {"Content-Length: " + length};
                if (c.withRange)
                    head.push_back("Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" + length);
                ex.sendHead(206, head);
                ex.send(body);
            } else {
                ex.sendHead(206, {"Content-Length: " + std::to_string(body.size() - 30000),
                                  "Content-Range: bytes 30000-" + std::to_string(body.size() - 1) + "/" + length});
                ex.send(body.substr(30000));
            }
        });
        std::string error;
        auto source = openHls(server.url("/resume-" + std::string(c.name) + "/index.m3u8"), &error, nullptr);
        ASSERT_TRUE(source) << error;
        auto session = sessionOf(*source);
        auto requests = [&] {
            std::lock_guard<std::mutex> lock(m);
            return ranges.size();
        };
        ASSERT_TRUE(advanceUntil(clock, 100, [&] { return vodDone(*session); },
                                 retryGate(log, requests, *session, clock, 1)));
        EXPECT_TRUE(readToEnd(*source) == bodies[0] + bodies[1] + bodies[2]);
        EXPECT_FALSE(source->failed());
        EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=30000-", "bytes=30000-"}));
        const std::string tail = " (" + session->label + "): ";
        EXPECT_EQ(log.lines("hls: stahovani segmentu 1 selhalo"),
                  (std::vector<std::string>{
                      "hls: stahovani segmentu 1 selhalo na 30000 B" + tail + "spojeni skoncilo na 30000 z " +
                          std::to_string(body.size()) + " B",
                      "hls: stahovani segmentu 1 selhalo na 30000 B" + tail + c.failure}));
        EXPECT_TRUE(log.has("hls: segment 1 dokoncen po 3 pokusech (" + session->label + ")"));
    }
}

// ---------------------------------------------------------------------------
// The walk of a finished playlist: nothing is fetched while no reader is
// attached; the end is logged once, and again after a seek back makes the
// download walk the playlist a second time.

TEST(HlsVodWalk, NoReaderNoRequest) {
    LogFile log;
    HlsServer server;
    const std::string text = vodPlaylist(2, 4);
    for (int i = 0; i < 2; ++i) server.setBody(i, tsBody(i, 50));
    const std::string url = server.url("/noreader/index.m3u8");
    auto session = std::make_shared<net::HlsRelace>(url, parsePlaylist(text, url), "noreader", url, 0, 0.0, 0.0,
                                                    false, net::HeaderList{});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(session->writtenBytes(), 0u);
    net::HlsCtenar reader;
    net::HlsRelace::registerOpened(session, reader);
    EXPECT_TRUE(readToEnd(reader) == server.body(0) + server.body(1));
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(HlsVodWalk, EndIsLoggedOnceAndAgainAfterASeekBack) {
    LogFile log;
    HlsServer server;
    // Long segments keep the byte rate low: the ring stays at 8 MiB, so the
    // first segment is gone from it by the end.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:100\n";
    for (int i = 0; i < 4; ++i)
        text += std::string(i == 2 ? "#EXT-X-DISCONTINUITY\n" : "") + "#EXTINF:100,\nseg" + std::to_string(i) + ".ts\n";
    server.setPlaylist(text + "#EXT-X-ENDLIST\n");
    std::string all;
    for (int i = 0; i < 4; ++i) {
        server.setBody(i, tsBody(i, (3u << 20) / 188));
        all += server.body(i);
    }
    std::string error;
    auto source = openHls(server.url("/walk/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    auto session = sessionOf(*source);
    ASSERT_TRUE(readToEnd(*source) == all);
    const std::string label = session->label;
    const std::string end = "hls: konec VOD, 4 segmentu, " + std::to_string(all.size()) + " B (" + label + ")";
    EXPECT_EQ(log.lines("konec VOD"), std::vector<std::string>{end});

    double start = -1;
    uint64_t offset = 0;
    ASSERT_TRUE(source->seekToTime(50.0, &start, &offset, -1));
    EXPECT_EQ(start, 0.0);
    EXPECT_TRUE(readToEnd(*source, offset) == all);
    EXPECT_EQ(log.lines("konec VOD"),
              (std::vector<std::string>{end, "hls: konec VOD, 8 segmentu, " + std::to_string(offset + all.size()) +
                                                 " B (" + label + ")"}));
    EXPECT_EQ(log.lines("stahovani pokracuje"),
              std::vector<std::string>{"hls: stahovani pokracuje segmentem 0 (" + label + ")"});
    EXPECT_EQ(log.lines("DISCONTINUITY").size(), 2u);
    EXPECT_TRUE(log.has("hls: #EXT-X-DISCONTINUITY pred segmentem 2 (" + label + ")"));
    EXPECT_EQ(server.requestsOf(0), 2u);
}

// ---------------------------------------------------------------------------
// Plugin media: segment redirects are followed by hand with the plugin headers
// on every hop, at most five deep; a sixth redirect is the segment's answer.

TEST(HlsPluginMedia, SegmentRedirectsAreFollowedFiveDeep) {
    const std::string body = tsBody(3, 80);
    const int statuses[] = {301, 302, 303, 307, 308, 302};
    for (const int hops : {5, 6}) {
        SCOPED_TRACE(hops);
        testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
            const std::string& target = ex.request().target;
            if (target.find(".m3u8") != std::string::npos) {
                ex.respond(200, vodPlaylist(1, 4));
                return;
            }
            const size_t at = target.find("/hop");
            const int hop = at == std::string::npos ? 0 : std::stoi(target.substr(at + 4));
            if (hop < hops)
                ex.respond(statuses[hop], "", {"Location: /hop" + std::to_string(hop + 1) + "/seg0.ts"});
            else
                ex.respond(200, body);
        });
        auto media = std::make_shared<net::PluginMedia>(server.url("/pm/index.m3u8"), "hls", "redir", 0, nullptr);
        media->headers = {{"X-Canary", "hop-header"}};
        std::string error;
        auto source = openHls(media->virtualUrl, &error, media);
        ASSERT_TRUE(source) << error;
        const std::string got = readToEnd(*source);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u + std::min(hops, 5) + 1u);
        for (const auto& r : requests) EXPECT_EQ(r.header("X-Canary"), "hop-header") << r.target;
        if (hops == 5) {
            EXPECT_TRUE(got == body);
            EXPECT_FALSE(source->failed());
            EXPECT_NE(requests.back().target.find("/hop5/"), std::string::npos);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(source->failed());
            EXPECT_EQ(source->errorText(), "segment 0: HTTP 302");
        }
    }
}

// ---------------------------------------------------------------------------
// Packed audio other than AAC ends the session: an ffmpeg MP3 file (which
// begins with its ID3 tag) as the first segment, and AC-3 after an ID3 tag as
// the second segment of a stream that began as MPEG-TS.

TEST(HlsPackedAudio, MpegAudioAndAc3FailTheSession) {
    const std::string mp3 = testutil::readFile(
        testutil::mediaFixture("hls3_sine.mp3", "-f lavfi -i sine=f=440:d=1 -c:a libmp3lame -b:a 64k"));
    const std::string ac3 =
        testutil::readFile(testutil::mediaFixture("hls3_sine.ac3", "-f lavfi -i sine=f=440:d=1 -c:a ac3 -b:a 96k"));
    ASSERT_EQ(mp3.rfind("ID3", 0), 0u);
    const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10);  // an empty tag
    struct Case {
        const char* name;
        int failing;
        std::string segment;
    };
    const Case cases[] = {{"mp3", 0, mp3}, {"ac3", 1, id3 + ac3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HlsServer server;
        server.setPlaylist(vodPlaylist(3, 1));
        for (int i = 0; i < 3; ++i) server.setBody(i, tsBody(i, 30));
        server.setBody(c.failing, c.segment);
        std::string error;
        auto source = openHls(server.url("/packed-" + std::string(c.name) + "/index.m3u8"), &error, nullptr);
        ASSERT_TRUE(source) << error;
        const std::string got = readToEnd(*source);
        EXPECT_TRUE(source->failed());
        EXPECT_EQ(source->errorText(),
                  "segment " + std::to_string(c.failing) + ": zvuk v segmentech neni AAC (packed audio MP3/AC-3)");
        EXPECT_TRUE(got == (c.failing == 0 ? std::string() : server.body(0)));
        EXPECT_EQ(server.requestsOf(c.failing), 1u);
        EXPECT_EQ(server.requestsOf(2), 0u);
    }
}

// ---------------------------------------------------------------------------
// Live retries: a segment failing in transport is retried on the ladder, 15 s
// apart from the sixth failure, and a bounded number of times; a playlist that
// cannot be refreshed ends the session after its bound too.

TEST(HlsLiveRetries, FailingSegmentIsRetriedOnTheLadderThenGivenUp) {
    LogFile log;
    platform::FakeClock clock;
    HlsServer server(&clock);
    auto source =
        openPastSegmentZero(server, livePlaylist(0, 3, 0, 2), 3, [] { return 503; }, "/live-retry/index.m3u8");
    ASSERT_TRUE(source);
    auto session = sessionOf(*source);
    ASSERT_TRUE(advanceUntil(
        clock, 250, [&] { return source->failed(); }, retryGate(log, server, *session, clock, 1)));
    EXPECT_EQ(source->errorText(),
              "segment 1 se nepodarilo stahnout (" + std::to_string(kLiveSegmentFailureLimit) + " pokusu za sebou)");
    std::vector<std::string> expected;
    const int ladder[] = {1000, 2000, 4000, 8000};
    for (uint32_t attempt = 3; attempt <= kLiveSegmentFailureLimit; ++attempt)
        expected.push_back("hls: segment 1, pokus " + std::to_string(attempt) + " za " +
                           std::to_string(attempt - 3 < 4 ? ladder[attempt - 3] : 15000) + " ms (" + session->label +
                           ")");
    EXPECT_EQ(log.lines("hls: segment 1, pokus"), expected);
    EXPECT_EQ(log.lines("hls: stahovani segmentu 1 selhalo na 0 B (").size(), kLiveSegmentFailureLimit - 1);
    EXPECT_EQ(server.requestsOf(1), kLiveSegmentFailureLimit);
    EXPECT_EQ(server.requestsOf(2), 0u);
    EXPECT_TRUE(readToEnd(*source) == server.body(0));
}

TEST(HlsLiveRetries, PlaylistThatCannotBeRefreshedEndsTheSession) {
    LogFile log;
    platform::FakeClock clock;
    std::atomic<int> playlists{0};
    std::mutex m;
    std::vector<int64_t> at;
    testutil::ScriptedHttpServer server([&](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        if (target.find(".m3u8") != std::string::npos) {
            {
                std::lock_guard<std::mutex> lock(m);
                at.push_back(clock.now());
            }
            if (playlists++ == 0)
                ex.respond(200, livePlaylist(0, 3, 0, 2));
            else
                ex.respond(500, "down");
            return;
        }
        ex.respond(200, tsBody(segmentIndex(target), 40));
    });
    std::string error;
    auto source = openHls(server.url("/refresh-fails/index.m3u8"), &error, nullptr);
    ASSERT_TRUE(source) << error;
    auto session = sessionOf(*source);
    ASSERT_EQ(readToEnd(*source, 0, 3 * 40 * 188).size(), 3u * 40 * 188);
    // The refresh waits are not announced: the clock may move by the ladder's
    // delay once the last failure is logged, so a longer wait than the
    // ladder's shows as a longer gap between the requests.
    const std::string failedLine = "hls: obnova playlistu selhala (" + session->label + "): ";
    const int64_t ladder[] = {0, 1000, 2000, 4000, 8000};
    WaitGate waiting(
        *session, clock, [&] { return static_cast<size_t>(playlists.load()); },
        [&](size_t requests) -> std::optional<int64_t> {
            const size_t failures = log.lines(failedLine).size();
            if (failures + 1 != requests) return std::nullopt;
            if (failures == 0) return 1000;  // half the target duration
            return failures <= 5 ? ladder[failures - 1] : 15000;
        });
    ASSERT_TRUE(advanceUntil(clock, 25, [&] { return source->failed(); }, waiting));
    EXPECT_EQ(source->errorText(), "playlist se nepodarilo obnovit (" + std::to_string(kLiveRefreshFailureLimit) +
                                       " pokusu za sebou)");
    EXPECT_EQ(playlists.load(), 1 + kLiveRefreshFailureLimit);
    EXPECT_EQ(log.lines(failedLine).size(), static_cast<size_t>(kLiveRefreshFailureLimit));
    // The refresh ladder: 0 ms after the first failure, then 1, 2, 4, 8 and 15 s.
    std::lock_guard<std::mutex> lock(m);
    for (size_t k = 1; k + 1 < at.size(); ++k) {
        const int64_t want = k <= 5 ? ladder[k - 1] : 15000;
        EXPECT_GE(at[k + 1] - at[k], want) << k;
        EXPECT_LE(at[k + 1] - at[k], want + 50) << k;
    }
}

}  // namespace
