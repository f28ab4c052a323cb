// Asynchronous requests, the probe and source choice, plugin redirects and the parsers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/bytesource.h"
#include "core/text.h"
#include "http_testing.h"
#include "httpservers.h"
#include "net/http/asynchttp.h"
#include "net/http/httprequest.h"
#include "net/pluginmedia.h"
#include "platform/http.h"

namespace h = platform::http;
using testutil::HttpExchange;
using testutil::ScriptedHttpServer;

namespace {

// The connection comes back with its session open and its URL set, but no request sent. Tests
// either open an AsyncHttp on c->connect and c->objectPath, or let c->request run the steps.
std::unique_ptr<net::HttpConnection> connectionTo(const std::string& url) {
    auto c = std::make_unique<net::HttpConnection>();
    c->session = h::Session::open(u"Zorv/1.0", true);
    c->session->setTimeouts(8000, 8000, 8000, 20000);
    EXPECT_TRUE(c->setUrl(url));
    return c;
}

std::shared_ptr<net::PluginMedia> pluginMedia(const std::string& url,
                                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto m = std::make_shared<net::PluginMedia>(url, "http", "sample", 1, nullptr);
    m->headers = std::move(headers);
    return m;
}

// The error begins as a marker text rather than empty, so a test can tell an open that left the
// string alone from one that wrote an empty text into it.
struct Opened {
    std::unique_ptr<io::ByteSource> source;
    std::string error = "<untouched>";
};

Opened openWith(const std::string& url, std::shared_ptr<net::PluginMedia> media = nullptr) {
    Opened o;
    o.source = net::openHttpSource(url, &o.error, std::move(media));
    return o;
}

}  // namespace

// The head promises 100 bytes and none follow, so readData blocks until the other thread cancels
// about 50 ms later. The bound of 2 seconds is far below the smallest timeout set by connectionTo,
// 8000 ms, so a read ended by a timeout would not pass.
TEST(HttpAsyncRequest, CancelFromAnotherThreadEndsABlockedReadAtOnce) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        ex.sendHead(200, {"Content-Length: 100"});
        ex.stall();
    });
    auto c = connectionTo(server.url("/held"));
    auto req = net::AsyncHttp::open(*c->connect, u"GET", c->objectPath, false);
    ASSERT_TRUE(req);
    // cancel() reaches the request through currentRequest, so the request is registered before
    // anything can block. Without this the read would stay blocked.
    c->currentRequest.set(req);
    ASSERT_TRUE(req->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(req->receiveResponse());
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c->currentRequest.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    char buf[10];
    uint32_t got = 0;
    EXPECT_FALSE(req->readData(buf, sizeof buf, &got));
    EXPECT_EQ(h::lastError(), h::kErrorOperationCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    canceller.join();
    // Cancelling is final: a further call fails with the same error instead of waiting again, and
    // the connection has let go of the request although req still points to it.
    EXPECT_FALSE(req->queryDataAvailable(nullptr));
    EXPECT_EQ(h::lastError(), h::kErrorOperationCancelled);
    EXPECT_FALSE(c->currentRequest.current());
    server.release();
}

// Status notices carry the request's address as their context, so the object must outlive the
// closing notice and its destruction has to wait for it. The notice is delayed by 200 ms here; the
// bound of 190 leaves a little for timer rounding.
TEST(HttpAsyncRequest, DroppingTheLastPointerWaitsForTheClosingNotice) {
    ScriptedHttpServer server([](HttpExchange& ex) { ex.respond(200, "x"); });
    auto c = connectionTo(server.url("/"));
    auto req = net::AsyncHttp::open(*c->connect, u"GET", c->objectPath, false);
    ASSERT_TRUE(req);
    h::testing::setHandleClosingDelayMs(200);
    const auto start = std::chrono::steady_clock::now();
    req.reset();
    h::testing::setHandleClosingDelayMs(0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

// While queryDataAvailable waits, the injector delivers a finished send for this request and a
// closing notice without a context. Neither may end the wait. The body is held back until
// release(), about 60 ms in, so a count of 5 shows that the wait lasted until real data came.
TEST(HttpAsyncRequest, OtherStatusesDoNotCompleteTheWait) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        ex.sendHead(200, {"Content-Length: 5"});
        ex.stall();
        ex.send("hello");
    });
    auto c = connectionTo(server.url("/"));
    auto req = net::AsyncHttp::open(*c->connect, u"GET", c->objectPath, false);
    ASSERT_TRUE(req->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(req->receiveResponse());
    std::thread injector([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        net::AsyncHttp::onStatus(req.get(), h::kStatusSendRequestComplete, nullptr, 0);
        net::AsyncHttp::onStatus(nullptr, h::kStatusHandleClosing, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        server.release();
    });
    uint32_t count = 0;
    EXPECT_TRUE(req->queryDataAvailable(&count));
    EXPECT_EQ(count, 5u);
    injector.join();
}

TEST(HttpAsyncRequest, PluginHeadersTurnRedirectsOffAndLongHeadersAreRead) {
    const std::string longLocation = "/" + std::string(2000, 'L');
    ScriptedHttpServer server([&](HttpExchange& ex) {
        ex.respond(302, "", {"Location: " + longLocation, "X-Big: " + std::string(2048, 'b'),
                             "X-Fits: " + std::string(2047, 'f')});
    });
    auto c = connectionTo(server.url("/"));
    auto req = net::AsyncHttp::open(*c->connect, u"GET", c->objectPath, false);
    // The call comes before send. Even an empty list turns automatic redirects off; otherwise the
    // request would go on to the long address, and the 302 and its Location could not be read
    // here.
    EXPECT_TRUE(req->applyPluginHeaders({}));
    ASSERT_TRUE(req->send(u"", nullptr, 0, 0));
    ASSERT_TRUE(req->receiveResponse());
    uint32_t status = 0;
    ASSERT_TRUE(req->queryNumber(h::HeaderQuery::StatusCode, u"", status));
    EXPECT_EQ(status, 302u);
    std::u16string text = u"unchanged";
    EXPECT_TRUE(req->queryHeaderText(h::HeaderQuery::Location, u"", text));
    EXPECT_EQ(wideToUtf8(text), longLocation);
    // Every header up to 2047 characters fits; one more does not.
    EXPECT_TRUE(req->queryHeaderText(h::HeaderQuery::Custom, u"X-Fits", text));
    EXPECT_TRUE(text == std::u16string(2047, u'f'));
    // The marker is set again because the previous query overwrote it. A header that does not fit
    // fails the query and leaves the caller's text as it was, not cut short.
    text = u"unchanged";
    EXPECT_FALSE(req->queryHeaderText(h::HeaderQuery::Custom, u"X-Big", text));
    EXPECT_EQ(text, u"unchanged");

    auto bad = net::AsyncHttp::open(*c->connect, u"GET", c->objectPath, false);
    EXPECT_FALSE(bad->applyPluginHeaders({{"X-One", "1"}, {"Bad Name", "2"}, {"X-Three", "3"}}));
}

TEST(HttpConnectionUrl, SetUrlSplitsAndKeepsThePreviousUrlOnFailure) {
    net::HttpConnection c;
    c.session = h::Session::open(u"Zorv/1.0", true);
    ASSERT_TRUE(c.setUrl("https://example.org"));
    EXPECT_EQ(c.objectPath, u"/");
    EXPECT_TRUE(c.secure);
    EXPECT_EQ(c.port, 443);
    ASSERT_TRUE(c.setUrl("http://example.org/a/b?x=1"));
    EXPECT_EQ(c.port, 80);
    EXPECT_EQ(c.objectPath, u"/a/b?x=1");
    // A host of 256 characters is refused, and the failed call must not leave the connection half
    // changed: url still names the earlier address and connect is still there.
    EXPECT_FALSE(c.setUrl("http://" + std::string(256, 'h') + "/"));
    EXPECT_EQ(c.url, "http://example.org/a/b?x=1");
    EXPECT_TRUE(c.connect != nullptr);
}

// A usable Content-Range from byte 0, or a 200 with a length and Accept-Ranges: bytes, gives a
// range source. A length alone gives a sequential one, and no known total gives a live stream. For
// plugin media a live answer that looks like radio is refused instead.
TEST(HttpProbe, DecidesTheSourceFromTheAnswer) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        const std::string& p = ex.request().target;
        if (p == "/r0") ex.respond(206, std::string(1, 'a'), {"Content-Range: bytes 0-0/5000"});
        else if (p == "/live206") ex.respond(206, std::string(100, 'a'), {"Content-Range: bytes 0-99/*"});
        else if (p == "/other") ex.respond(206, std::string(100, 'a'), {"Content-Range: bytes 100-199/5000"});
        else if (p == "/nocr") ex.respond(206, "abc");
        else if (p == "/backwards") ex.respond(206, "abc", {"Content-Range: bytes 9-3/5000"});
        else if (p == "/caps") ex.respond(206, "a", {"Content-Range:   BYTES 0-0/77"});
        else if (p == "/equals") ex.respond(206, "a", {"Content-Range: bytes=0-0/77"});
        else if (p == "/ranges") ex.respond(200, std::string(300, 'r'), {"Accept-Ranges: Bytes"});
        else if (p == "/none") ex.respond(200, std::string(300, 'r'), {"Accept-Ranges: none"});
        else if (p == "/plain") ex.respond(200, std::string(300, 'r'));
        else if (p == "/live") { ex.sendHead(200, {"Content-Type: audio/MPEG; charset=x"}); ex.send("abc"); ex.close(); }
        else if (p == "/icy") { ex.sendHead(200, {"icy-metaint: 16000"}); ex.send("abc"); ex.close(); }
        else if (p == "/empty") ex.respond(200, "", {"Accept-Ranges: bytes"});
        else if (p == "/204") ex.sendHead(204, {});
        else if (p == "/404") ex.respond(404, "gone");
        else if (p == "/503") ex.respond(503, "busy");
        else if (p == "/overflow") { ex.sendHead(200, {"Content-Length: 99999999999999999999999"}); ex.close(); }
    });
    struct Case {
        const char* path;
        bool plugin;
        const char* describe;  // empty: refused
        const char* error;
    };
    // The cases keep the pointer from radio.c_str(), so this string must be declared before them
    // and stay unchanged. /live leads to it by its Content-Type, /icy by its icy-metaint header.
    const std::string radio = "HTTP bez delky ohlasil MP3/AAC nebo ICY; pro zive radio pouzij transport radio";
    // "BYTES 0-0/77" passes because case and leading blanks do not count, while "bytes=0-0/77" is
    // refused. The length announced by /overflow does not fit in 64 bits; it is taken as unknown,
    // so the source becomes a live stream. /404 gives the reason phrase without a plugin and the
    // bare status with one.
    const Case cases[] = {
        {"/r0", false, " [range 5000 B]", ""},
        {"/live206", false, " [zivy tok]", ""},
        {"/other", false, "", "server vratil jiny rozsah nez pozadovany (od 100)"},
        {"/nocr", false, "", "HTTP 206 bez pouzitelneho Content-Range"},
        {"/backwards", false, "", "HTTP 206 bez pouzitelneho Content-Range"},
        {"/caps", false, " [range 77 B]", ""},
        {"/equals", false, "", "HTTP 206 bez pouzitelneho Content-Range"},
        {"/ranges", false, " [range 300 B]", ""},
        {"/none", false, " [sekvencni 300 B]", ""},
        {"/plain", false, " [sekvencni 300 B]", ""},
        {"/live", false, " [zivy tok]", ""},
        {"/live", true, "", radio.c_str()},
        {"/icy", true, "", radio.c_str()},
        {"/empty", false, " [range 0 B]", ""},
        {"/204", false, "", "HTTP 204 bez pouzitelneho tela"},
        {"/404", false, "", "HTTP 404 Not Found"},
        {"/404", true, "", "HTTP 404"},
        {"/503", true, "", "HTTP 503"},
        {"/overflow", false, " [zivy tok]", ""},
    };
    for (const Case& c : cases) {
        const std::string url = server.url(c.path);
        Opened o = openWith(url, c.plugin ? pluginMedia(url) : nullptr);
        if (*c.describe != '\0') {
            ASSERT_TRUE(o.source) << c.path << ": " << o.error;
            const std::string d = o.source->describe();
            EXPECT_EQ(d.substr(d.size() - std::string(c.describe).size()), c.describe) << c.path;
            EXPECT_EQ(o.error, "<untouched>");
        } else {
            EXPECT_FALSE(o.source) << c.path;
            EXPECT_EQ(o.error, c.error) << c.path;
        }
    }
    Opened bad = openWith("ftp://127.0.0.1/x");
    EXPECT_EQ(bad.error, "neplatna adresa (jen http/https, bez ridicich znaku, do 2000 znaku)");
    Opened empty = openWith(server.url("/empty"));
    ASSERT_TRUE(empty.source);
    char b[4];
    EXPECT_EQ(empty.source->read(0, b, 4), 0u);
}

// The status comes from the path, so "/404" is answered with 404. The 301 carries no Location and
// cannot be followed, which makes it as lasting as a 400. 408, 429 and the 5xx codes may pass, so
// they are not permanent.
TEST(HttpProbe, PermanentOnlyForClientErrorsOtherThan408And429) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        ex.respond(std::stoi(ex.request().target.substr(1)), "");
    });
    for (int status : {301, 400, 403, 404, 408, 429, 500, 503}) {
        auto c = connectionTo(server.url("/" + std::to_string(status)));
        const net::HttpResponseInfo info = c->request(0, nullptr);
        EXPECT_FALSE(info.ok);
        EXPECT_EQ(info.status, status);
        EXPECT_EQ(info.permanent, status != 408 && status != 429 && status < 500) << status;
        EXPECT_FALSE(c->currentRequest.current());
    }
}

TEST(HttpProbe, StepFailuresNameTheStep) {
    std::atomic<bool> asked{false};
    ScriptedHttpServer silent([&](HttpExchange& ex) {
        asked.store(true);
        ex.stall();
    });
    {
        // The receive timeout passes on the fake clock instead of in real time. The driver is
        // given the asked flag so that time moves once the server has the request; moved sooner,
        // it could time out an earlier step and change the step named in the error.
        platform::FakeClock clock(1000000, false);
        httptest::ClockDriver driver(clock, 1000, [&] { return asked.load(); });
        auto c = connectionTo(silent.url("/"));
        const net::HttpResponseInfo info = c->request(0, nullptr);
        EXPECT_EQ(info.error, "WinHttpReceiveResponse selhal (chyba 12002)");
        EXPECT_FALSE(info.permanent);
    }
    silent.release();
    // The server lives just long enough to supply a port. Once it is destroyed nobody listens
    // there, so the send step reports 12029, WinHTTP's cannot-connect error.
    uint16_t port;
    {
        ScriptedHttpServer gone([](HttpExchange&) {});
        port = gone.port();
    }
    auto c = connectionTo("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(c->request(0, nullptr).error, "WinHttpSendRequest selhal (chyba 12029)");
    // With stop already set the request ends with the stop text, although the same address has
    // just given the send error.
    std::atomic<bool> stop{true};
    EXPECT_EQ(c->request(0, &stop).error, "zastaveno");
}

// The chain is /start on the first server, /hop on the second, then /back and /media on the first.
// X-Canary and Range go to each hop. Authorization and Cookie are left out for the other host, and
// Authorization is sent again once the chain is back at the first one.
TEST(HttpProbe, PluginRedirectChainCarriesHeadersButCredentialsStayHome) {
    // Each handler needs the other server's address, which is not known until both run. The
    // handlers capture these strings by reference, so they must be filled before the first
    // request.
    std::string v4base, v6base;
    ScriptedHttpServer v4([&](HttpExchange& ex) {
        const std::string& p = ex.request().target;
        if (p == "/start") ex.respond(302, "", {"Location: " + v6base + "/hop"});
        else if (p == "/back") ex.respond(307, "", {"Location: /media"});
        else if (p == "/media") httptest::serveRange(ex, "0123456789", {});
        else if (p.rfind("/loop", 0) == 0) ex.respond(302, "", {"Location: /loop" + std::to_string(p.size())});
        else if (p == "/ftp") ex.respond(302, "", {"Location: ftp://127.0.0.1/x"});
    });
    ScriptedHttpServer v6([&](HttpExchange& ex) { ex.respond(301, "", {"Location: " + v4base + "/back"}); }, true);
    v4base = v4.base();
    v6base = v6.base();
    auto media = pluginMedia(v4.url("/start"), {{"X-Canary", "tweet"}, {"Authorization", "Bearer s"}, {"Cookie", "c=1"}});
    Opened o = openWith(media->url, media);
    ASSERT_TRUE(o.source) << o.error;
    char buf[10];
    EXPECT_EQ(o.source->read(0, buf, 10), 10u);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    const auto hops4 = v4.requests();
    ASSERT_GE(hops4.size(), 3u);
    ASSERT_EQ(v6.requestCount(), 1u);
    const auto hop6 = v6.requests()[0];
    EXPECT_EQ(hop6.header("X-Canary"), "tweet");
    EXPECT_EQ(hop6.header("Range"), "bytes=0-");
    EXPECT_FALSE(hop6.hasHeader("Authorization"));
    EXPECT_FALSE(hop6.hasHeader("Cookie"));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hops4[i].header("X-Canary"), "tweet") << i;
        EXPECT_EQ(hops4[i].header("Authorization"), "Bearer s") << i;
        EXPECT_EQ(hops4[i].header("Range"), "bytes=0-") << i;
    }
    o.source.reset();

    // Five redirects are followed; the sixth answer stands as a permanent failure.
    Opened loop = openWith(v4.url("/loop"), pluginMedia(v4.url("/loop")));
    // "/loop" has 5 characters and leads to /loop5; that has 6 and leads to /loop6, which leads to
    // itself. The chain has no end of its own, so the limit has to stop it.
    EXPECT_EQ(loop.error, "HTTP 302");
    Opened ftp = openWith(v4.url("/ftp"), pluginMedia(v4.url("/ftp")));
    EXPECT_EQ(ftp.error, "HTTP 302");
}

// A range is accepted when first <= last < total, so 5-4 fails, and so does 0-10/10, where the
// last valid byte is 9. An unknown total, "*", is reported as -1. Text after the total is ignored,
// but a total too big for the result fails the whole header.
TEST(HttpParsers, ContentRangeAndDecimals) {
    struct Case {
        const char16_t* text;
        bool ok;
        uint64_t first, last;
        int64_t total;
    };
    const Case cases[] = {
        {u"bytes 0-0/5000", true, 0, 0, 5000},
        {u"  BYTES\t0-99/*", true, 0, 99, -1},
        {u"bytes 100-199/5000 trailing", true, 100, 199, 5000},
        {u"bytes=0-1/2", false, 0, 0, 0},
        {u"bytes 5-4/10", false, 0, 0, 0},
        {u"bytes 0-10/10", false, 0, 0, 0},
        {u"bytes 0-1", false, 0, 0, 0},
        {u"bytes -1/2", false, 0, 0, 0},
        {u"bytes 0-1/99999999999999999999", false, 0, 0, 0},
        {u"items 0-1/2", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t f = 0, l = 0;
        int64_t t = 0;
        EXPECT_EQ(net::parseContentRange(c.text, f, l, t), c.ok) << wideToUtf8(c.text);
        if (c.ok) {
            EXPECT_EQ(f, c.first);
            EXPECT_EQ(l, c.last);
            EXPECT_EQ(t, c.total);
        }
    }
    // Parsing starts at pos and moves it past the digits, here to 20, so a caller can go on from
    // there. The largest 64-bit value passes; the next one up fails rather than wrapping to 0.
    size_t pos = 0;
    uint64_t v = 0;
    EXPECT_TRUE(net::parseDecimalAt(u"18446744073709551615x", pos, v));
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(pos, 20u);
    pos = 0;
    EXPECT_FALSE(net::parseDecimalAt(u"18446744073709551616", pos, v));
    pos = 0;
    EXPECT_FALSE(net::parseDecimalAt(u"x1", pos, v));
    pos = 2;
    EXPECT_FALSE(net::parseDecimalAt(u"12", pos, v));
}

// A strong ETag gives "E:" and its text; failing that, Last-Modified gives "M:" and a time if it
// is old enough against Date. In /weak it is 60 seconds older and counts, in /recent 59 seconds
// and does not. The blank inside the /spaced tag makes it unusable, so the validator stays empty.
TEST(HttpParsers, ValidatorPrefersAStrongEtagThenAnOldLastModified) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        const std::string& p = ex.request().target;
        const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT";
        if (p == "/strong") ex.respond(200, "", {"ETag: \"abc\""});
        else if (p == "/weak") ex.respond(200, "", {"ETag: W/\"abc\"", "Last-Modified: Sun, 06 Nov 1994 08:48:37 GMT", date});
        else if (p == "/recent") ex.respond(200, "", {"Last-Modified: Sun, 06 Nov 1994 08:48:38 GMT", date});
        else if (p == "/spaced") ex.respond(200, "", {"ETag: \"a b\""});
    });
    // 784111717 is the Unix time of 08:48:37 that day. Adding the 11644473600 seconds between 1601
    // and 1970 and multiplying by ten million gives Windows file time, which counts units of 100
    // ns.
    const uint64_t ticks = (784111717ULL + 11644473600ULL) * 10000000ULL;
    const std::pair<const char*, std::u16string> cases[] = {
        {"/strong", u"E:\"abc\""},
        {"/weak", u"M:" + utf8ToWide(std::to_string(ticks))},
        {"/recent", u""},
        {"/spaced", u""},
    };
    for (const auto& [path, expected] : cases) {
        auto c = connectionTo(server.url(path));
        const net::HttpResponseInfo info = c->request(-1, nullptr);
        ASSERT_TRUE(info.ok) << path;
        EXPECT_EQ(info.validator, expected) << path;
    }
}

// The first failure is retried at once, then the wait doubles from 1000 to 8000 ms and stays at
// 15000 instead of reaching 16000. The value for 100 shows that a large count does not overflow
// the doubling.
TEST(HttpRetryLadder, DelaysByFailuresSoFar) {
    const int expected[] = {0, 0, 1000, 2000, 4000, 8000, 15000, 15000, 15000};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(net::retryDelayMs(i), expected[i]) << i;
    EXPECT_EQ(net::retryDelayMs(100), 15000);
    EXPECT_EQ(net::giveUpText(8), "spojeni se nepodarilo obnovit (8 pokusu za sebou)");
}
