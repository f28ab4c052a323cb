// Secrets of a plugin's media never reach the log or an error text: a canary
// in the plugin's address (path and query), in its header values and in the
// queries of the addresses a server answers with is looked for in the whole
// log after every network road the media stack can take, failures included.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "hls_testing.h"
#include "http_testing.h"
#include "httpservers.h"
#include "net/hls/hlssession.h"
#include "net/opener.h"
#include "net/pluginmedia.h"
#include "testutil.h"

namespace {

using testutil::HttpExchange;

constexpr const char* kCanary = "CANARY";

std::string vodPlaylist(const std::string& firstLine = "") {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + firstLine +
           "#EXTINF:2,\nseg0.ts?token=segCANARY5\n#EXTINF:2,\nseg1.ts?token=segCANARY5\n#EXT-X-ENDLIST\n";
}

// The path's first component names the scenario, the last one the resource.
void answer(HttpExchange& ex) {
    const std::string& target = ex.request().target;
    const std::string path = target.substr(0, target.find('?'));
    const std::string scenario = path.substr(1, path.find('/', 1) - 1);
    const std::string name = path.substr(path.rfind('/') + 1);
    static const std::string content = httptest::pattern(200000);
    if (scenario == "http-range") return httptest::serveRange(ex, content, {});
    if (scenario == "http-stream") {
        ex.sendHead(200, {"Content-Type: application/octet-stream"});
        ex.send(content);
        ex.close();
        return;
    }
    if (scenario == "http-redirect") {
        if (name == "media") {
            ex.sendHead(302, {"Location: /http-redirect/pathCANARY1/next?sig=locCANARY6", "Content-Length: 0"});
            return;
        }
        return httptest::serveRange(ex, content, {});
    }
    if (scenario == "hls-vod" || scenario == "hls-master") {
        if (name == "media" && scenario == "hls-master") {
            ex.respond(200,
                       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"mp4a.40.2\"\n"
                       "v1/index.m3u8?token=varCANARY7\n");
            return;
        }
        if (name == "media" || name == "index.m3u8") {
            ex.respond(200, vodPlaylist());
            return;
        }
        ex.respond(200, hlstest::tsBody(0, 200));
        return;
    }
    if (scenario == "hls-segment-403") {
        if (name == "media")
            ex.respond(200, vodPlaylist());
        else
            ex.respond(403, "no");
        return;
    }
    if (scenario == "hls-bad-line") {
        ex.respond(200, "#EXTM3U\n#EXT-X-TARGETDURATION:2\nseg0.ts?token=segCANARY5\n");
        return;
    }
    ex.respond(404, "no");
}

struct Scenario {
    const char* name;
    const char* transport;
    bool refusedPort;     // the address names a port nobody listens on
    const char* outcome;  // the open's error text, or what the opened source reports
};

// What an opened source says of itself after the reads: its error text when
// it failed, else its description.
std::string outcomeOf(io::ByteSource& source) { return source.failed() ? source.errorText() : source.describe(); }

// Reads what the source gives, waiting while it says more is coming, up to
// less than one answer of the server (a stream would reconnect after it).
void drain(io::ByteSource& source) {
    std::string buffer(65536, '\0');
    uint64_t offset = 0;
    for (int idle = 0; idle < 500 && offset < 150000;) {
        const uint64_t n = source.read(offset, buffer.data(), buffer.size());
        offset += n;
        if (n > 0) continue;
        if (!source.expectsMoreData() || source.failed()) break;
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(Canary, NeverInTheLogOrAnErrorText) {
    const hlstest::LogFile logFile;  // sessions go with their readers, their lines included
    testutil::ScriptedHttpServer server(answer);
    const testutil::ClosedPort closed;
    const uint16_t closedPort = closed.port();
    const Scenario scenarios[] = {
        {"http-range", "http", false, "plugin canary.test [range 200000 B]"},
        {"http-stream", "http", false, "plugin canary.test [zivy tok]"},
        {"http-404", "http", false, "HTTP 404"},
        {"http-redirect", "http", false, "plugin canary.test [range 200000 B]"},
        {"http-refused", "http", true, "WinHttpSendRequest selhal (chyba 12029)"},
        {"hls-vod", "hls", false, "plugin canary.test [hls vod, 2 segmentu, ctenaru 1]"},
        {"hls-master", "hls", false, "plugin canary.test [hls vod, 2 segmentu, ctenaru 1]"},
        {"hls-segment-403", "hls", false, "segment 0: HTTP 403"},
        {"hls-bad-line", "hls", false, "HLS playlist: neplatny seznam segmentu"},
        {"hls-404", "hls", false, "HLS playlist: HTTP 404"},
        {"hls-refused", "hls", true, "HLS playlist: nelze se pripojit"},
    };
    int tag = 0;
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        const std::string base =
            s.refusedPort ? "http://127.0.0.1:" + std::to_string(closedPort) : server.base();
        auto media = std::make_shared<net::PluginMedia>(
            base + "/" + s.name + "/pathCANARY1/media?token=queryCANARY2", s.transport, "canary.test", ++tag, nullptr);
        media->headers = {{"X-Key", "headerCANARY3"}, {"Authorization", "Bearer authCANARY4"}};
        PluginMediaRegistry::add(media);
        std::string error;
        std::unique_ptr<io::ByteSource> source = openByteSource(utf8ToWide(media->virtualUrl), &error);
        EXPECT_EQ(error.find(kCanary), std::string::npos) << error;
        if (!source) {
            EXPECT_EQ(error, s.outcome);
        } else {
            drain(*source);
            EXPECT_EQ(outcomeOf(*source), s.outcome);
            EXPECT_EQ(source->errorText().find(kCanary), std::string::npos) << source->errorText();
            EXPECT_EQ(source->describe().find(kCanary), std::string::npos) << source->describe();
        }
    }
    // Every request carried the plugin's headers, so the canary was on the wire.
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("X-Key"), "headerCANARY3") << r.target;
    const std::string log = logFile.text();
    EXPECT_NE(log.find("hls: "), std::string::npos);
    const size_t at = log.find(kCanary);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : log.rfind('\n', at) + 1, 300);
}

}  // namespace
