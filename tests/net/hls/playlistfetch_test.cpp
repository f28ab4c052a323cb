/*
 * Runs fetchPlaylist against a local scripted server and checks the error text, HTTP status, final
 * address and resolved segment addresses it returns. One handler, redirectChain, answers the
 * requests of the fetch tests, so the path a test asks for selects the scenario. The third
 * argument of fetchPlaylist switches between plugin and ordinary fetches, which treat caller
 * headers and bad bodies differently. The retry delay table at the end needs no server.
 */
#include "net/hls/playlistfetch.h"

#include <gtest/gtest.h>

#include <string>

#include "httpservers.h"
#include "testutil.h"

namespace {

// The segment address is relative, so the resolved one shows which playlist address served as the
// base.
const std::string kMedia = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXT-X-ENDLIST\n";

// /r/N redirects (relative Location) to /r/N-1; /r/0 is the playlist.
void redirectChain(testutil::HttpExchange& ex) {
    const std::string& t = ex.request().target;
    if (t.rfind("/r/", 0) == 0) {
        // Whatever follows "/r/" must start with a number, or std::stoi throws.
        const int n = std::stoi(t.substr(3));
        if (n == 0)
            ex.respond(200, kMedia);
        else
            ex.respond(302, "", {"Location: /r/" + std::to_string(n - 1)});
    } else if (t == "/ftp") {
        ex.respond(302, "", {"Location: ftp://127.0.0.1/x.m3u8"});
    } else if (t == "/moved") {
        ex.respond(301, "", {"location: /deep/er/list.m3u8"});
    } else if (t == "/deep/er/list.m3u8") {
        ex.respond(200, kMedia);
    } else if (t == "/html") {
        ex.respond(200, "<html>not a playlist</html>");
    } else if (t == "/exact" || t == "/over") {
        std::string body = "#EXTM3U\n";
        // The first line takes 8 bytes, so 1048568 fillers make exactly 1048576 bytes; "/over"
        // gets one more.
        body += std::string(1048576 - body.size() + (t == "/over" ? 1 : 0), '#');
        ex.respond(200, body);
    } else {
        ex.respond(404, "nope");
    }
}

TEST(PlaylistFetch, PluginRedirectsFollowedByHand) {
    testutil::ScriptedHttpServer server(redirectChain);
    const net::HeaderList headers = {{"X-Canary", "c4n4ry"}, {"Authorization", "Bearer t"}};

    PlaylistFetchResult r = fetchPlaylist(server.url("/r/5"), 8000, true, headers);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.finalUrl, server.url("/r/0"));
    ASSERT_EQ(r.playlist.segments.size(), 1u);
    EXPECT_EQ(r.playlist.segments[0].uri, server.url("/r/seg0.ts"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& q : requests) {
        EXPECT_EQ(q.header("X-Canary"), "c4n4ry") << q.target;
        EXPECT_EQ(q.header("User-Agent"), "Zorv") << q.target;
    }

    // Five redirects are followed, so /r/6 gets as far as /r/1, whose 302 becomes the result. That
    // is six more requests, twelve in total, and /r/0 is not asked for again.
    r = fetchPlaylist(server.url("/r/6"), 8000, true, headers);
    EXPECT_EQ(r.error, "HTTP 302");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(server.requestCount(), 12u);

    // A redirect to another scheme is not followed; the 302 itself is reported.
    r = fetchPlaylist(server.url("/ftp"), 8000, true, headers);
    EXPECT_EQ(r.error, "HTTP 302");
    EXPECT_EQ(r.status, 302);
}

TEST(PlaylistFetch, OrdinaryAddressRedirectsInTheStack) {
    testutil::ScriptedHttpServer server(redirectChain);
    const PlaylistFetchResult r = fetchPlaylist(server.url("/moved"), 8000, false, {{"X-Canary", "never sent"}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.finalUrl, server.url("/deep/er/list.m3u8"));
    ASSERT_EQ(r.playlist.segments.size(), 1u);
    EXPECT_EQ(r.playlist.segments[0].uri, server.url("/deep/er/seg0.ts"));
    for (const auto& q : server.requests()) EXPECT_FALSE(q.hasHeader("X-Canary"));
}

TEST(PlaylistFetch, Failures) {
    testutil::ScriptedHttpServer server(redirectChain);
    const struct {
        std::string path;
        bool plugin;
        std::string error;
        // Status 200 beside an error means the server answered but its body was refused.
        int32_t status;
    } cases[] = {
        {"/missing", false, "HTTP 404", 404},
        {"/missing", true, "HTTP 404", 404},
        {"/html", true, "neplatny seznam segmentu", 200},
        {"/html", false, "chybi #EXTM3U na prvnim radku", 200},
        {"/exact", false, "", 200},
        // An answer whose body passes the cap keeps its status: it is no failed start.
        {"/over", false, "odpoved je vetsi nez strop 1048576 B", 200},
    };
    for (const auto& c : cases) {
        const PlaylistFetchResult r = fetchPlaylist(server.url(c.path), 8000, c.plugin, {});
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_EQ(r.status, c.status) << c.path;
    }

    // Nothing listens on the port any more: the fetch's own text, status 0, no final address.
    std::string dead;
    {
        // The address is taken while the server lives; the end of this scope destroys it before
        // the fetch.
        testutil::ScriptedHttpServer gone(redirectChain);
        dead = gone.url("/x.m3u8");
    }
    const PlaylistFetchResult r = fetchPlaylist(dead, 8000, false, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "nelze se pripojit");
    EXPECT_EQ(r.finalUrl, "");
    EXPECT_EQ(fetchPlaylist("ftp://h/x", 8000, false, {}).error, "adresa musi byt http:// nebo https://");
}

TEST(PlaylistFetch, RetryDelays) {
    const struct {
        uint32_t failures;
        int32_t ms;
    } cases[] = {{0, 0}, {1, 0}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {6, 15000}, {100, 15000}};
    // From the second failure on the delay doubles: 1000, 2000, 4000, 8000. A sixth would give
    // 16000, but the cap holds it at 15000, also for a count as large as 100.
    for (const auto& c : cases) EXPECT_EQ(hlsRetryDelayMs(c.failures), c.ms) << c.failures;
}

}  // namespace
