// The one-shot fetch against the scripted server.
#include "net/fetch.h"

#include <gtest/gtest.h>

#include "http_testing.h"
#include "httpservers.h"

using testutil::HttpExchange;
using testutil::ScriptedHttpServer;

// Each case breaks one thing in an otherwise acceptable request. The addresses built on base would
// give a connection error if they were tried, so getting the validation text instead shows that
// the request was refused before any connection.
TEST(HttpFetch, RefusesBadRequestsBeforeTheNetwork) {
    struct Case {
        std::string url;
        std::string method;
        net::HeaderList headers;
        const char* error;
    };
    // 19 bytes long, so the second case pads it with 8174 letters to 8193 bytes, one more than the
    // longest accepted address.
    const std::string base = "http://127.0.0.1:1/";
    const Case cases[] = {
        {"", "GET", {}, "neplatna adresa"},
        {base + std::string(8193 - base.size(), 'a'), "GET", {}, "neplatna adresa"},
        {"http://127.0.0.1:1/a b", "GET", {}, "neplatna adresa"},
        {"http://127.0.0.1:1/a\tb", "GET", {}, "neplatna adresa"},
        {"http:///path", "GET", {}, "neplatna adresa"},
        {"ftp://127.0.0.1/", "GET", {}, "adresa musi byt http:// nebo https://"},
        {base, "", {}, "neplatna metoda"},
        {base, "G T", {}, "neplatna metoda"},
        {base, "GET", {{"", "v"}}, "neplatna hlavicka pozadavku"},
        {base, "GET", {{"A:B", "v"}}, "neplatna hlavicka pozadavku"},
        {base, "GET", {{"A B", "v"}}, "neplatna hlavicka pozadavku"},
        {base, "GET", {{"A", "v\r\n"}}, "neplatna hlavicka pozadavku"},
    };
    for (const Case& c : cases) {
        net::HttpFetchRequest req;
        req.url = c.url;
        req.method = c.method;
        req.headers = c.headers;
        net::HttpFetchResponse res;
        EXPECT_FALSE(net::fetchHttp(req, res)) << c.url;
        EXPECT_EQ(res.error, c.error) << c.url;
        // No answer was received, so the status must stay 0.
        EXPECT_EQ(res.status, 0);
    }
    net::HttpFetchRequest req;
    // 8192 bytes pass the length test (and the split), then nothing answers.
    req.url = base + std::string(4090, 'a') + "?" + std::string(8192 - base.size() - 4091, 'q');
    ASSERT_EQ(req.url.size(), 8192u);
    net::HttpFetchResponse res;
    EXPECT_FALSE(net::fetchHttp(req, res));
    EXPECT_EQ(res.error, "nelze se pripojit");
}

// A redirect that is not followed is still a successful fetch: the call returns true and the 3xx
// status is the result. Only a body over the cap makes a fetch fail here.
TEST(HttpFetch, RedirectsHeadersAndTheBodyCap) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        const std::string& p = ex.request().target;
        if (p == "/moved") ex.respond(302, "moved body", {"Location: /list.m3u8"});
        else if (p == "/plugin") ex.respond(301, "ignored", {"location: /list.m3u8"});
        else if (p == "/list.m3u8") ex.respond(200, "#EXTM3U\n", {"X-Padded: \t spaced value \t"});
        else if (p == "/cap") ex.respond(200, std::string(1000, 'c'));
    });
    struct Case {
        const char* path;
        net::HeaderList headers;
        std::string body;
        bool plugin;
        int status;
        std::string finalPath;
    };
    // The same 302 is followed for a bare GET, but returned as it is once the request has a cookie
    // header (lower case counts) or a body. With pluginHeaders set the redirect is left to the
    // caller, with finalUrl empty.
    const Case cases[] = {
        {"/moved", {}, "", false, 200, "/list.m3u8"},
        {"/moved", {{"cookie", "a=b"}}, "", false, 302, "/moved"},
        {"/moved", {}, "payload", false, 302, "/moved"},
        {"/plugin", {{"X-Token", "t"}}, "", true, 301, ""},
    };
    for (const Case& c : cases) {
        net::HttpFetchRequest req;
        req.url = server.url(c.path);
        req.headers = c.headers;
        req.body = c.body;
        if (!c.body.empty()) req.method = "POST";
        req.pluginHeaders = c.plugin;
        net::HttpFetchResponse res;
        ASSERT_TRUE(net::fetchHttp(req, res)) << c.path << res.error;
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_EQ(res.finalUrl, c.finalPath.empty() ? "" : server.url(c.finalPath)) << c.path;
        if (c.plugin) {
            // The server wrote the name in lower case, so the lookup must ignore case. The body it
            // sent with the 301 must be dropped.
            EXPECT_EQ(net::responseHeader(res, "LOCATION"), "/list.m3u8");
            EXPECT_EQ(res.body, "");
        }
    }
    net::HttpFetchRequest req;
    req.url = server.url("/list.m3u8");
    net::HttpFetchResponse res;
    ASSERT_TRUE(net::fetchHttp(req, res));
    EXPECT_EQ(res.body, "#EXTM3U\n");
    // Blanks and tabs around a value are stripped, while the space inside it stays.
    EXPECT_EQ(net::responseHeader(res, "x-padded"), "spaced value");
    EXPECT_EQ(server.requests().back().header("User-Agent"), "Zorv");

    req.url = server.url("/cap");
    req.maxBytes = 1000;
    ASSERT_TRUE(net::fetchHttp(req, res));
    EXPECT_EQ(res.body.size(), 1000u);
    // The cap is inclusive: 1000 bytes pass at 1000 and fail at 999. res still holds the previous
    // 1000 bytes, so the failing fetch has to clear the body, yet it reports the status that came
    // with the head.
    req.maxBytes = 999;
    EXPECT_FALSE(net::fetchHttp(req, res));
    EXPECT_EQ(res.error, "odpoved je vetsi nez strop 999 B");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
}

TEST(HttpFetch, SilentServerTimesOutOnTheClock) {
    // Declared before the server because the handler refers to it. It is atomic since the handler
    // sets it while this thread is blocked in the fetch.
    std::atomic<bool> asked{false};
    ScriptedHttpServer server([&](HttpExchange& ex) {
        asked.store(true);
        ex.stall();
    });
    platform::FakeClock clock(1000000, false);
    httptest::ClockDriver driver(clock, 1000, [&] { return asked.load(); });
    net::HttpFetchRequest req;
    req.url = server.url("/");
    // Zero does not mean waiting for ever: the fetch must still end with the timeout text.
    req.timeoutMs = 0;
    net::HttpFetchResponse res;
    EXPECT_FALSE(net::fetchHttp(req, res));
    EXPECT_EQ(res.error, "odpoved neprisla: vyprsela lhuta");
    server.release();
}

TEST(HttpFetch, ErrorTextsAndRawHeaders) {
    // The last row is a code without a text of its own, which falls back to its number.
    const std::pair<uint32_t, const char*> texts[] = {
        {12002, "vyprsela lhuta"}, {12005, "neplatna adresa"}, {12007, "nezname jmeno serveru"},
        {12017, "zruseno"}, {12029, "nelze se pripojit"}, {12030, "spojeni bylo preruseno"},
        {12152, "server odpovedel nesmyslne"}, {12156, "presmerovani selhalo"},
        {12175, "chyba certifikatu (https)"}, {12038, "chyba WinHTTP 12038"},
    };
    for (const auto& [code, text] : texts) EXPECT_EQ(net::winHttpErrorText(code), text);
    // Only one line survives: the status line and the last line have no colon, and the second has
    // an empty name. The value is trimmed, but the blank before the colon stays in the name.
    const net::HeaderList h = net::parseRawHeaders(u"HTTP/1.1 200 OK\r\n:skipped\r\nName : \t v \t\r\nno colon\r\n\r\n");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].first, "Name ");
    EXPECT_EQ(h[0].second, "v");
    std::u16string many;
    // 300 headers go in and 256 come out, so the surplus is dropped without an error.
    for (int i = 0; i < 300; ++i) many += u"H: v\r\n";
    EXPECT_EQ(net::parseRawHeaders(many).size(), 256u);
    // DEL (0x7f) counts as a control byte although it lies above the printable range.
    EXPECT_TRUE(net::hasControlBytes("a\x7f"));
    EXPECT_FALSE(net::hasControlBytes("plain"));
}
