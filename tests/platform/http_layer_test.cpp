// The HTTP request layer against a real nginx and the scripted server.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "httpservers.h"
#include "platform/clock.h"
#include "platform/unicode.h"
#include "testutil.h"

namespace http = platform::http;
using testutil::HttpExchange;
using testutil::ScriptedHttpServer;

namespace {

// Test literals are UTF-8, while the request layer takes and gives UTF-16.
std::u16string w(const std::string& s) { return platform::utf8ToUtf16(s); }

// The order of the members matters: they are destroyed from the last to the first, so the request
// goes before the connection it was opened on, and the connection before its session.
struct Target {
    std::unique_ptr<http::Session> session;
    std::unique_ptr<http::Connection> connection;
    std::unique_ptr<http::Request> request;
};

// Builds the chain session, connection, request from one URL and sends nothing yet, so a caller
// can still add headers, set a policy or install a callback. A URL that does not split is only
// recorded as a failure here; the function goes on with whatever is in parts.
Target openTarget(const std::string& url, bool async, const std::string& verb = "GET") {
    Target t;
    http::UrlParts parts;
    EXPECT_TRUE(http::crackUrl(w(url), http::UrlLimits{}, parts)) << url;
    t.session = http::Session::open(u"Zorv/1.0", async);
    t.session->setTimeouts(8000, 8000, 8000, 20000);
    t.connection = http::Connection::connect(*t.session, parts.host, parts.port);
    // crackUrl leaves the query and fragment in extra, so both pieces are joined again: "/a/b" and
    // "?x=1#f" are passed as "/a/b?x=1#f".
    t.request = http::Request::open(*t.connection, w(verb), parts.path + parts.extra, parts.secure);
    return t;
}

// The length counts bytes in both directions, hence sizeof going in and len / 2 coming out:
// "299000" comes back with len 12, which is 6 characters. Every failure gives "<absent>", not just
// a missing header, so a test that cares about the reason reads lastError() straight afterwards.
std::string queryText(http::Request& r, http::HeaderQuery level, const std::u16string& name = u"") {
    char16_t buf[4096];
    uint32_t len = sizeof buf;
    if (!r.queryHeaders(level, name, buf, len)) return "<absent>";
    return platform::utf16ToUtf8(std::u16string(buf, len / 2));
}

// A synchronous GET; the failing step's error, or the status and body.
struct Outcome {
    // Empty when every step passed, otherwise "send", "receive", "query" or "read"; error has a
    // meaning only when this is set.
    std::string failedStep;
    uint32_t error = 0;
    uint32_t status = 0;
    // Keeps what arrived before a failing step, so a test can check how much of a broken body was
    // delivered.
    std::string body;
    std::string finalUrl;
};

// Runs one request from opening to the end of the body and stops at the first step that fails. An
// HTTP error status is no failure here: a 404 comes back with failedStep empty and status 404.
Outcome syncGet(const std::string& url, const std::vector<std::string>& headers = {},
                http::RedirectPolicy policy = http::RedirectPolicy::DisallowHttpsToHttp) {
    Outcome o;
    Target t = openTarget(url, false);
    // Has to come before the response is received, since redirects are followed inside
    // receiveResponse: the looping redirect further down fails at that step.
    t.request->setRedirectPolicy(policy);
    for (const std::string& h : headers) EXPECT_TRUE(t.request->addHeaders(w(h), http::kAddHeaderAdd));
    // Reads the error before any other call into the layer can replace it. It returns a copy of
    // the outcome, with the status and the part of the body gathered so far.
    auto failed = [&](const char* step) {
        o.failedStep = step;
        o.error = http::lastError();
        return o;
    };
    if (!t.request->send(u"", nullptr, 0, 0)) return failed("send");
    if (!t.request->receiveResponse()) return failed("receive");
    t.request->queryNumber(http::HeaderQuery::StatusCode, u"", o.status);
    char16_t buf[4096];
    uint32_t len = sizeof buf;
    if (t.request->queryFinalUrl(buf, len)) o.finalUrl = platform::utf16ToUtf8(std::u16string(buf, len / 2));
    char chunk[65536];
    // Each round asks whether bytes are there, then reads up to a full chunk, whatever number the
    // query gave. A count of 0 from either call is the end of the body, so a body larger than the
    // 65536 bytes of chunk simply takes more rounds.
    while (true) {
        uint32_t n = 0;
        if (!t.request->queryDataAvailable(&n)) return failed("query");
        if (n == 0) break;
        uint32_t got = 0;
        if (!t.request->readData(chunk, sizeof chunk, &got)) return failed("read");
        if (got == 0) break;
        o.body.append(chunk, got);
    }
    return o;
}

// Records the callbacks of an asynchronous request.
struct Recorder {
    // The callback writes the fields below while holding this mutex. The tests read lastValue
    // without it, but only after waitCount has seen the notice and before they start the next
    // operation, so no write can overlap.
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> statuses;
    uint32_t lastError = 0;
    // Bytes available after a data notice, bytes read after a read notice. Both kinds share the
    // field, so it must be read before the next operation overwrites it.
    uint32_t lastValue = 0;

    // Static, because the layer takes a plain function; the Recorder comes back through the
    // context pointer set in install. What info points to depends on the status, so it is cast
    // only after the status has been checked. A finished read reports its size in length instead.
    static void callback(void* context, uint32_t status, const void* info, uint32_t length) {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(r->m);
        r->statuses.push_back(status);
        if (status == http::kStatusRequestError) r->lastError = static_cast<const http::AsyncResult*>(info)->error;
        if (status == http::kStatusDataAvailable) r->lastValue = *static_cast<const uint32_t*>(info);
        if (status == http::kStatusReadComplete) r->lastValue = length;
        // Notified while the mutex is held: a waiter needs it to leave waitCount, so it cannot go
        // on and destroy the Recorder while cv is still in use here.
        r->cv.notify_all();
    }
    // Takes the total number of notices since the start, not the number of new ones. A notice that
    // came before the call therefore counts, and the wait returns at once. False means the time
    // ran out first.
    bool waitCount(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return statuses.size() >= n; });
    }
    uint32_t last() {
        std::lock_guard<std::mutex> lock(m);
        return statuses.empty() ? 0 : statuses.back();
    }
};

// The context is set before the callback, so the first notice already finds its Recorder. A failed
// ASSERT leaves only this helper; the calling test continues.
void install(http::Request& r, Recorder& rec) {
    ASSERT_TRUE(r.setContext(&rec));
    ASSERT_TRUE(r.setStatusCallback(&Recorder::callback, 0x097E0C00));
}

}  // namespace

TEST(HttpLayer, NginxBodyHeadersRangeAndStatusText) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    testutil::TempDir dir("nginx-root");
    std::string content(300000, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values, zeros included, before it
    // repeats. Text handling that stops at a zero byte would cut the body short.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    testutil::writeFile(dir.file("f.bin"), content);
    testutil::NginxServer nginx(dir.path());
    ASSERT_TRUE(nginx.running());

    // 300000 bytes do not fit into one 65536-byte chunk, so syncGet needs at least five reads to
    // collect them.
    Outcome whole = syncGet(nginx.url("/f.bin"));
    EXPECT_EQ(whole.failedStep, "");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, content);

    Target t = openTarget(nginx.url("/f.bin"), false);
    // This header line ends with CRLF, while the ones given to syncGet do not; addHeaders takes
    // both.
    ASSERT_TRUE(t.request->addHeaders(u"Range: bytes=1000-\r\n", http::kAddHeaderAdd));
    ASSERT_TRUE(t.request->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(t.request->receiveResponse());
    uint32_t status = 0;
    ASSERT_TRUE(t.request->queryNumber(http::HeaderQuery::StatusCode, u"", status));
    EXPECT_EQ(status, 206u);
    // Offsets are inclusive: 1000 to 299999 is 299000 bytes, the content length checked next. The
    // name is given in lower case although the server writes Content-Range, so the lookup ignores
    // case.
    EXPECT_EQ(queryText(*t.request, http::HeaderQuery::Custom, u"content-range"), "bytes 1000-299999/300000");
    EXPECT_EQ(queryText(*t.request, http::HeaderQuery::ContentLength), "299000");
    EXPECT_EQ(queryText(*t.request, http::HeaderQuery::Custom, u"X-Missing"), "<absent>");
    // Belongs to the X-Missing query just above; another call in between could change the value.
    EXPECT_EQ(http::lastError(), http::kErrorHeaderNotFound);
    // rfind with position 0 can match only at the very start, so this checks that the raw headers
    // begin with the status line.
    const std::string raw = queryText(*t.request, http::HeaderQuery::RawHeadersCrlf);
    EXPECT_EQ(raw.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\nContent-Range: bytes 1000-299999/300000\r\n"), std::string::npos);

    // A buffer too small gives 122 and the bytes needed with the terminating zero.
    char16_t small[4];
    uint32_t len = sizeof small;
    EXPECT_FALSE(t.request->queryHeaders(http::HeaderQuery::ContentLength, u"", small, len));
    EXPECT_EQ(http::lastError(), http::kErrorInsufficientBuffer);
    // "299000" has 6 characters; with the zero that makes 7 units of 2 bytes, 14 in all, against
    // the 8 bytes of small.
    EXPECT_EQ(len, 14u);

    Outcome missing = syncGet(nginx.url("/nothing"));
    EXPECT_EQ(missing.status, 404u);
    // A second request is needed because syncGet closes its own on return, and the status text can
    // be read only from an open one.
    Target t404 = openTarget(nginx.url("/nothing"), false);
    ASSERT_TRUE(t404.request->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(t404.request->receiveResponse());
    EXPECT_EQ(queryText(*t404.request, http::HeaderQuery::StatusText), "Not Found");
}

// Reads that wait for the bytes (no query before them) take them straight from
// the transfer, the rest of a piece going to the buffer: the body still comes
// whole and in order, whatever the read sizes, while the server drips it and
// when it sends it at once.
TEST(HttpLayer, ReadsWithoutQueriesGetTheBodyInOrder) {
    std::string body(1000000, '\0');
    // i * 131 alone repeats every 256 bytes, so a piece put in the wrong place could go unnoticed.
    // The slow term i / 977 breaks that up: byte 0 is 0, while byte 1024 is 1.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 977);
    ScriptedHttpServer server([&](HttpExchange& ex) {
        ex.sendHead(200, {"Content-Length: " + std::to_string(body.size())});
        if (ex.request().target == "/drip") ex.drip(body, 20000, 1);
        else ex.send(body);
    });
    for (const char* path : {"/drip", "/whole"}) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(path) + (async ? " async" : " sync"));
            Recorder rec;  // outlives the request and its closing notice
            Target t = openTarget(server.url(path), async);
            size_t events = 0;
            // Each asynchronous call brings one notice, so the expected total grows by one per
            // step. A synchronous call is finished when it returns, so there is nothing to wait
            // for.
            auto next = [&] { return !async || rec.waitCount(++events); };
            if (async) install(*t.request, rec);
            ASSERT_TRUE(t.request->send(u"", nullptr, 0, 0));
            ASSERT_TRUE(next());
            ASSERT_TRUE(t.request->receiveResponse());
            ASSERT_TRUE(next());
            std::string got;
            std::vector<char> buf(300000);
            // Tiny and very large reads alternate, so a read may end inside a piece or ask for
            // more than has arrived. The largest size equals that of buf and must not exceed it.
            const uint32_t sizes[] = {7, 300000, 1000, 65536, 3};
            // The limit on rounds ends the loop if reads keep returning 0 bytes before the body is
            // complete; the comparison at the end then fails.
            for (int i = 0; got.size() < body.size() && i < 10000; ++i) {
                uint32_t n = 0;
                const uint32_t cap = sizes[i % 5];
                // In asynchronous mode the count is not known when the call returns, so null is
                // passed and the number is taken from the read notice.
                ASSERT_TRUE(t.request->readData(buf.data(), cap, async ? nullptr : &n));
                ASSERT_TRUE(next());
                if (async) {
                    // Must hold before lastValue is used: after an error notice it would still
                    // contain the size of an earlier read.
                    ASSERT_EQ(rec.last(), http::kStatusReadComplete);
                    n = rec.lastValue;
                }
                ASSERT_LE(n, cap);
                got.append(buf.data(), n);
            }
            // Compared as a plain bool, so a mismatch prints the size reached and not a million
            // bytes of body.
            EXPECT_TRUE(got == body) << got.size();
        }
    }
}

// Starts each operation only after the notice of the one before has arrived, so the statuses can
// be checked one by one with running totals from 1 to 6.
TEST(HttpLayer, AsyncCallbacksArriveInOrderAndClosingComesLastOnce) {
    ScriptedHttpServer server([](HttpExchange& ex) { ex.respond(200, "hello"); });
    Target t = openTarget(server.url("/a"), true);
    Recorder rec;
    install(*t.request, rec);
    ASSERT_TRUE(t.request->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(rec.waitCount(1));
    EXPECT_EQ(rec.last(), http::kStatusSendRequestComplete);
    ASSERT_TRUE(t.request->receiveResponse());
    ASSERT_TRUE(rec.waitCount(2));
    EXPECT_EQ(rec.last(), http::kStatusHeadersAvailable);
    ASSERT_TRUE(t.request->queryDataAvailable(nullptr));
    ASSERT_TRUE(rec.waitCount(3));
    EXPECT_EQ(rec.last(), http::kStatusDataAvailable);
    EXPECT_EQ(rec.lastValue, 5u);
    char buf[16] = {};
    // Takes 3 of the 5 available bytes; the other 2 must stay for the next read.
    ASSERT_TRUE(t.request->readData(buf, 3, nullptr));
    ASSERT_TRUE(rec.waitCount(4));
    EXPECT_EQ(rec.last(), http::kStatusReadComplete);
    EXPECT_EQ(std::string(buf, 3), "hel");
    // A second operation while one is pending is refused.
    ASSERT_TRUE(t.request->readData(buf, sizeof buf, nullptr));
    ASSERT_TRUE(rec.waitCount(5));
    // The read had room for 16 bytes but completes with the 2 that were left of "hello".
    EXPECT_EQ(rec.lastValue, 2u);
    t.request.reset();
    ASSERT_TRUE(rec.waitCount(6));
    EXPECT_EQ(rec.last(), http::kStatusHandleClosing);
    t.session.reset();  // joins the worker: nothing can arrive afterwards
    std::lock_guard<std::mutex> lock(rec.m);
    // The total is still 6 after the worker has ended, so the closing notice came once and nothing
    // followed it.
    EXPECT_EQ(rec.statuses.size(), 6u);
}

TEST(HttpLayer, CloseFromAnotherThreadCancelsABlockedRead) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        // Promises 1000 bytes and sends none, so the read below finds nothing to return and stays
        // pending.
        ex.sendHead(200, {"Content-Length: 1000"});
        ex.stall();
    });
    Target t = openTarget(server.url("/held"), true);
    Recorder rec;
    install(*t.request, rec);
    ASSERT_TRUE(t.request->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(rec.waitCount(1));
    ASSERT_TRUE(t.request->receiveResponse());
    ASSERT_TRUE(rec.waitCount(2));
    char buf[100];
    ASSERT_TRUE(t.request->readData(buf, sizeof buf, nullptr));
    // Gives the worker time to get into the blocked read, so that the close interrupts a wait
    // already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    std::thread closer([&] { t.request.reset(); });
    // Two notices are already there from send and receive. The cancelled read brings the third and
    // the closing the fourth.
    ASSERT_TRUE(rec.waitCount(4, 5000));
    closer.join();
    // Tighter than the 5 seconds allowed for the notices: a cancel that works but takes too long
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.statuses[2], http::kStatusRequestError);
    EXPECT_EQ(rec.lastError, http::kErrorOperationCancelled);
    EXPECT_EQ(rec.statuses[3], http::kStatusHandleClosing);
}

TEST(HttpLayer, ReceiveTimeOutRunsOnTheClockSeam) {
    std::atomic<bool> asked{false};
    ScriptedHttpServer server([&](HttpExchange& ex) {
        asked.store(true);
        ex.stall();
    });
    // The clock is handed to nobody; it takes effect by being constructed, so it has to exist
    // before the target is opened and used.
    platform::FakeClock clock(1000000, false);
    Target t = openTarget(server.url("/silent"), false);
    std::atomic<bool> done{false};
    // The connect and send steps read the clock too: it moves only once the
    // server has the request, so on a loaded machine only the receive times out.
    std::thread advancer([&] {
        while (!done.load() && !asked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Steps of 500 pass 20000, the largest timeout openTarget sets, after 40 rounds, which
        // takes about 80 ms of real time. Both loops also watch done, so the thread ends even if
        // the request never reaches the server.
        while (!done.load()) {
            clock.advance(500);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // which ends the whole program.
    EXPECT_TRUE(t.request->send(u"", nullptr, 0, 0));
    EXPECT_FALSE(t.request->receiveResponse());
    EXPECT_EQ(http::lastError(), http::kErrorTimeout);
    done.store(true);
    advancer.join();
    server.release();
}

// One server plays every kind of broken answer, chosen by the path. The table then names the step
// at which each one shows, its error number and the body delivered up to that point.
TEST(HttpLayer, FailuresKeepTheStacksNumbersAtTheirSteps) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        const std::string& path = ex.request().target;
        if (path == "/empty") {
            ex.close();
        } else if (path == "/reset") {
            ex.reset();
        } else if (path == "/garbage") {
            ex.send("SPLAT\r\n\r\n");
            ex.close();
        } else if (path == "/short") {
            // Only 10 of the 100 promised bytes come. The table expects no error for this: the
            // early end counts as the end of the body, unlike a chunked body that is cut off.
            ex.sendHead(200, {"Content-Length: 100"});
            ex.send("0123456789");
            ex.close();
        } else if (path == "/cut-chunked") {
            ex.sendHead(200, {"Transfer-Encoding: chunked"});
            // The first chunk (hex a, 10 bytes) is complete and the second has 2 of its 5 bytes.
            // All 12 are delivered before the next query fails.
            ex.send("a\r\n0123456789\r\n5\r\n01");
            ex.close();
        } else if (path == "/chunked") {
            ex.sendHead(200, {"Transfer-Encoding: chunked"});
            // Chunks of 10 and 3 bytes, then the zero chunk that ends the body: 13 bytes without
            // the framing.
            ex.send("a\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n");
        } else if (path == "/reset-body") {
            ex.sendHead(200, {"Content-Length: 100000"});
            ex.send(std::string(1000, 'x'));
            ex.reset();
        } else if (path == "/huge-head") {
            std::vector<std::string> h;
            // A hundred headers of 700 padding characters make a head of more than 70000 bytes.
            for (int i = 0; i < 100; ++i) h.push_back("X-Pad-" + std::to_string(i) + ": " + std::string(700, 'p'));
            ex.sendHead(200, h);
            ex.close();
        }
    });
    struct Case {
        const char* path;
        const char* step;
        uint32_t error;
        std::string body;
    };
    const Case cases[] = {
        {"/empty", "receive", http::kErrorInvalidServerResponse, ""},
        {"/garbage", "receive", http::kErrorInvalidServerResponse, ""},
        {"/short", "", 0, "0123456789"},
        {"/cut-chunked", "query", http::kErrorConnectionError, "012345678901"},
        {"/chunked", "", 0, "0123456789abc"},
        {"/huge-head", "receive", http::kErrorHeaderSizeOverflow, ""},
    };
    for (const Case& c : cases) {
        Outcome o = syncGet(server.url(c.path));
        EXPECT_EQ(o.failedStep, c.step) << c.path;
        EXPECT_EQ(o.error, c.error) << c.path;
        EXPECT_EQ(o.body, c.body) << c.path;
    }
    // Not in the table because its error is not fixed: a reset before any answer may show as a
    // broken connection or as an invalid response.
    Outcome reset = syncGet(server.url("/reset"));
    EXPECT_EQ(reset.failedStep, "receive");
    EXPECT_TRUE(reset.error == http::kErrorConnectionError || reset.error == http::kErrorInvalidServerResponse)
        << reset.error;
    // Whether the query or the read meets the reset depends on timing, and so does the number of
    // bytes that get through, so the body is not compared.
    Outcome resetBody = syncGet(server.url("/reset-body"));
    EXPECT_TRUE(resetBody.failedStep == "query" || resetBody.failedStep == "read");
    EXPECT_EQ(resetBody.error, http::kErrorConnectionError);

    // Nothing listens on a port that was just released: cannot connect, at send.
    uint16_t port;
    {
        ScriptedHttpServer gone([](HttpExchange&) {});
        port = gone.port();
    }
    Outcome refused = syncGet("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(refused.failedStep, "send");
    EXPECT_EQ(refused.error, http::kErrorCannotConnect);
}

TEST(HttpLayer, RequestCarriesOnlyOurHeadersAndEncodesHighBytes) {
    ScriptedHttpServer server([](HttpExchange& ex) { ex.respond(200, "ok"); });
    Outcome o = syncGet(server.url("/p\xC3\xA1th?q=\xC5\xBE"), {"X-Plugin: one", "Range: bytes=5-"});
    ASSERT_EQ(o.status, 200u);
    ASSERT_EQ(server.requestCount(), 1u);
    const testutil::RecordedRequest r = server.requests()[0];
    // Each character above ASCII goes out as its percent-encoded UTF-8 bytes, in the path and in
    // the query alike: C3 A1 becomes %C3%A1.
    EXPECT_EQ(r.target, "/p%C3%A1th?q=%C5%BE");
    EXPECT_EQ(r.header("User-Agent"), "Zorv/1.0");
    EXPECT_EQ(r.header("X-Plugin"), "one");
    EXPECT_EQ(r.header("Range"), "bytes=5-");
    // Client libraries often add these three on their own; a server could answer differently
    // because of them.
    EXPECT_FALSE(r.hasHeader("Accept"));
    EXPECT_FALSE(r.hasHeader("Accept-Encoding"));
    EXPECT_FALSE(r.hasHeader("Expect"));

    Target t = openTarget(server.url("/"), false);
    EXPECT_FALSE(t.request->addHeaders(u"No colon here\r\n", http::kAddHeaderAdd));
    EXPECT_EQ(http::lastError(), http::kErrorInvalidHeader);
    EXPECT_TRUE(t.request->addHeaders(u"User-Agent: plugin agent", http::kAddHeaderReplace | http::kAddHeaderAdd));
    // The last value wins over the first replacement and over the agent name given to the session.
    EXPECT_TRUE(t.request->addHeaders(u"User-Agent: second", http::kAddHeaderReplace | http::kAddHeaderAdd));
    ASSERT_TRUE(t.request->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(t.request->receiveResponse());
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].header("User-Agent"), "second");
}

TEST(HttpLayer, RedirectsAcrossHostsFollowTheDefaultPolicy) {
    // 127.0.0.1 -> [::1] -> 127.0.0.1 -> body; credentials stay on the first host.
    std::string v6base;
    std::string v4base;
    ScriptedHttpServer v4([&](HttpExchange& ex) {
        const std::string& path = ex.request().target;
        if (path == "/start") ex.respond(302, "", {"Location: " + v6base + "/hop"});
        else if (path == "/back") ex.respond(307, "", {"Location: /final"});
        else if (path == "/final") ex.respond(200, "arrived");
        else if (path == "/loop") ex.respond(302, "", {"Location: /loop"});
        else if (path == "/ftp") ex.respond(302, "", {"Location: ftp://127.0.0.1/x"});
        else ex.respond(404, "");
    });
    ScriptedHttpServer v6([&](HttpExchange& ex) { ex.respond(301, "", {"Location: " + v4base + "/back"}); }, true);
    // The ports are known only once both servers run. The handlers hold these strings by
    // reference, so they must be filled in before the first request is sent.
    v4base = v4.base();
    v6base = v6.base();

    Outcome o = syncGet(v4.url("/start"), {"Authorization: Bearer secret", "Cookie: a=b", "X-Canary: tweet"});
    EXPECT_EQ(o.failedStep, "");
    EXPECT_EQ(o.status, 200u);
    EXPECT_EQ(o.body, "arrived");
    EXPECT_EQ(o.finalUrl, v4.url("/final"));
    const auto first = v4.requests();
    // The first server sees /start, /back and /final, in that order; the hop between the first two
    // goes to the other server.
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(v6.requestCount(), 1u);
    const auto hop = v6.requests()[0];
    EXPECT_EQ(hop.header("X-Canary"), "tweet");
    // The change of host drops Authorization and Cookie, while an ordinary header such as X-Canary
    // goes along.
    EXPECT_FALSE(hop.hasHeader("Authorization"));
    EXPECT_FALSE(hop.hasHeader("Cookie"));
    EXPECT_EQ(first[0].header("Authorization"), "Bearer secret");
    // Back on the first origin the credentials travel again.
    EXPECT_EQ(first[2].header("Cookie"), "a=b");

    // Without following, the 302 itself is the result, and that is no failure.
    Outcome never = syncGet(v4.url("/start"), {}, http::RedirectPolicy::Never);
    EXPECT_EQ(never.status, 302u);
    Outcome loop = syncGet(v4.url("/loop"));
    EXPECT_EQ(loop.failedStep, "receive");
    EXPECT_EQ(loop.error, http::kErrorRedirectFailed);
    // A redirect to a scheme that crackUrl refuses as well ends in the same error as an endless
    // loop.
    Outcome ftp = syncGet(v4.url("/ftp"));
    EXPECT_EQ(ftp.error, http::kErrorRedirectFailed);
}

TEST(HttpLayer, CrackUrlSplitsAsTheStackDoes) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        const char* path;
        const char* extra;
        bool secure;
    };
    // A missing path stays empty and does not become "/". The port defaults to 443 or 80 by
    // scheme, user name and password are dropped, and an IPv6 host loses its brackets.
    const Case cases[] = {
        {"https://example.org", true, "example.org", 443, "", "", true},
        {"http://example.org/a/b?x=1#f", true, "example.org", 80, "/a/b", "?x=1#f", false},
        {"HTTP://user:pw@h:8080/p", true, "h", 8080, "/p", "", false},
        {"http://[::1]:81/x", true, "::1", 81, "/x", "", false},
        {"http:///nohost", false, "", 0, "", "", false},
        {"http://h:99999/", false, "", 0, "", "", false},
        {"ftp://h/", false, "", 0, "", "", false},
        {"no-scheme", false, "", 0, "", "", false},
    };
    for (const Case& c : cases) {
        http::UrlParts p;
        EXPECT_EQ(http::crackUrl(w(c.url), http::UrlLimits{}, p), c.ok) << c.url;
        // After a refusal only the return value is checked; nothing may be assumed about the
        // parts.
        if (!c.ok) continue;
        EXPECT_EQ(platform::utf16ToUtf8(p.host), c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_EQ(platform::utf16ToUtf8(p.path), c.path) << c.url;
        EXPECT_EQ(platform::utf16ToUtf8(p.extra), c.extra) << c.url;
        EXPECT_EQ(p.secure, c.secure) << c.url;
    }
    http::UrlParts p;
    // With the default limits 255 characters is the longest host accepted; one more is refused as
    // too large for the buffer, not as a bad URL.
    EXPECT_FALSE(http::crackUrl(w("http://" + std::string(256, 'h') + "/"), http::UrlLimits{}, p));
    EXPECT_EQ(http::lastError(), http::kErrorInsufficientBuffer);
    EXPECT_TRUE(http::crackUrl(w("http://" + std::string(255, 'h') + "/"), http::UrlLimits{}, p));
}

TEST(HttpLayer, HttpDatesInTheThreeFormsGiveTicksSince1601) {
    // Unix seconds plus the 11644473600 seconds from 1601 to 1970 give 12428585377, then times ten
    // million for ticks of 100 ns.
    const uint64_t expected = (784111777ULL + 11644473600ULL) * 10000000ULL;  // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(http::httpDateToFileTime(u"Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    // The two-digit year 94 is read as 1994.
    EXPECT_EQ(http::httpDateToFileTime(u"Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(http::httpDateToFileTime(u"Sun Nov  6 08:49:37 1994"), expected);
    // The zone name may be in lower case. For text that is no valid date the result is 0, as the
    // list below checks.
    EXPECT_EQ(http::httpDateToFileTime(u"Sun, 06 Nov 1994 08:49:37 utc"), expected);
    // The zone of the first two forms must be there, be GMT or UTC and end the date.
    for (const char16_t* bad : {u"", u"yesterday", u"Sun, 32 Nov 1994 08:49:37 GMT", u"Sun, 06 Nov 1994 08:49:37",
                                u"Sunday, 06-Nov-94 08:49:37", u"Sun, 06 Foo 1994 08:49:37 GMT",
                                u"Sun, 06 Nov 1994 25:49:37 GMT", u"Sun, 06 Nov 1994 08:49:37 CET",
                                u"Sun, 06 Nov 1994 08:49:37 GMT+0100", u"Sun, 06 Nov 1994 08:49:37 GMT-0500",
                                u"Sun, 06 Nov 1994 08:49:37 GMT junk", u"Sun Nov  6 08:49:37 1994 GMT"})
        EXPECT_EQ(http::httpDateToFileTime(bad), 0u) << platform::utf16ToUtf8(bad);
}
