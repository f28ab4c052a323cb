// The range and stream sources against nginx and the scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/bytesource.h"
#include "core/log.h"
#include "http_testing.h"
#include "httpservers.h"
#include "net/http/httprequest.h"
#include "core/text.h"
#include "net/opener.h"
#include "net/pluginmedia.h"
#include "testutil.h"

using testutil::HttpExchange;
using testutil::ScriptedHttpServer;

namespace {

// The caller's error string is optional; the local one stands in for it so that a failed open
// still prints the reason. The failure is recorded without ending the test, so null can still
// reach the caller.
std::unique_ptr<io::ByteSource> open(const std::string& url, std::string* error = nullptr) {
    std::string local;
    auto s = net::openHttpSource(url, error ? error : &local, nullptr);
    EXPECT_TRUE(s) << url << ": " << (error ? *error : local);
    return s;
}

// Reads [offset, offset + n) in reads of `piece` bytes.
std::string readRange(io::ByteSource& s, uint64_t offset, uint64_t n, uint64_t piece = 1 << 20) {
    std::string out(n, '\0');
    uint64_t done = 0;
    while (done < n) {
        const uint64_t got = s.read(offset + done, out.data() + done, std::min(piece, n - done));
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return out;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& needle) {
    size_t n = 0;
    for (const std::string& l : lines)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace

// Blocks are 262144 bytes and the store keeps 96 of them, 24 MiB, while the file has 256. Reading
// it whole pushes the first blocks out and leaves the tail cached, so the jump back must cost one
// request and the tail none.
TEST(HttpRangeSource, NginxFileReadWholeWithOneRequestThenAJumpBack) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const size_t size = 64 << 20;
    const std::string path = testutil::randomFile("http-64mib.bin", size);
    const std::string content = testutil::readFile(path);
    testutil::TempDir root("nginx-root");
    std::filesystem::create_symlink(path, root.file("big.bin"));
    testutil::NginxServer nginx(root.path(), "disable_symlinks off;");
    ASSERT_TRUE(nginx.running());

    auto s = open(nginx.url("/big.bin"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), static_cast<int64_t>(size));
    EXPECT_TRUE(s->isSeekable());
    const std::string got = readRange(*s, 0, size);
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(got == content);
    auto log = nginx.accessLog();
    // The answer to the opening probe is read on as the data itself, so the whole file costs that
    // single request.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("GET /big.bin range=bytes=0- status=206"), std::string::npos) << log[0];

    // Block 0 has long been evicted: one new request from its start.
    EXPECT_EQ(readRange(*s, 0, 1000), content.substr(0, 1000));
    // A read within cached blocks needs no request; the end of the file is short.
    EXPECT_EQ(readRange(*s, size - 10, 100), content.substr(size - 10));
    char tail[10];
    EXPECT_EQ(s->read(size, tail, 10), 0u);
    EXPECT_GT(s->availableBytes(size - 10), 0);
    s.reset();  // nginx logs the open request once it ends
    for (int i = 0; i < 200 && nginx.accessLog().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = nginx.accessLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("range=bytes=0- "), std::string::npos) << log[1];
}

// Both sources have the same address, size and validator, so they get one block store. It lives as
// long as someone holds it, so first must stay open until second has read; released earlier, its
// blocks would be gone and second would have to fetch them.
TEST(HttpRangeSource, TwoSourcesOfOneAddressShareBlocks) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    testutil::TempDir root("nginx-root");
    const std::string content = httptest::pattern(1 << 20, 7);
    testutil::writeFile(root.file("one.bin"), content);
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    auto first = open(nginx.url("/one.bin"));
    ASSERT_EQ(readRange(*first, 0, content.size()), content);
    auto second = open(nginx.url("/one.bin"));
    ASSERT_EQ(readRange(*second, 0, content.size()), content);
    // The second probe's answer was not read to its end (its blocks were
    // cached), and nginx logs a request only once it ends.
    first.reset();
    second.reset();
    for (int i = 0; i < 200 && nginx.accessLog().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto log = nginx.accessLog();
    EXPECT_EQ(log.size(), 2u);  // the two probes
    EXPECT_EQ(countLines(log, "range=bytes=0- "), 2u);
}

TEST(HttpStreamSource, NginxWithoutRangesGivesASequentialStream) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    testutil::TempDir root("nginx-root");
    const std::string content = httptest::pattern(3000000, 3);
    testutil::writeFile(root.file("seq.bin"), content);
    // max_ranges 0 makes nginx ignore Range and answer 200 with a length, which leads to the
    // sequential source.
    testutil::NginxServer nginx(root.path(), "max_ranges 0;");
    ASSERT_TRUE(nginx.running());
    auto s = open(nginx.url("/seq.bin"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->isSeekable());
    EXPECT_EQ(s->describe().substr(s->describe().size() - 22), " [sekvencni 3000000 B]");
    // The piece of 3145728 bytes is larger than the body, so one read may span all 3000000 bytes.
    // The read after it gets 0 with no error text, which is how a normal end differs from a
    // failure.
    EXPECT_EQ(readRange(*s, 0, content.size(), 3 << 20), content);
    char b[10];
    EXPECT_EQ(s->read(content.size(), b, 10), 0u);
    EXPECT_EQ(s->errorText(), "");
}

// The first answer breaks after 300000 bytes, which is 37856 bytes into block 1 (262144 to
// 524287). The next request starts at 300000 and not at the block's start, so the part already
// received has to be kept and joined with the new answer.
TEST(HttpRangeSource, DropsAreResumedFromTheMissingByte) {
    const std::string content = httptest::pattern(1500000, 11);
    ScriptedHttpServer server([&](HttpExchange& ex) {
        httptest::RangeOptions o;
        o.dropAfter = ex.request().index == 0 ? 300000 : 0;
        httptest::serveRange(ex, content, o);
    });
    auto s = open(server.url("/f"));
    ASSERT_TRUE(s);
    EXPECT_EQ(readRange(*s, 0, content.size()), content);
    const auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=0-");
    EXPECT_EQ(reqs[1].header("Range"), "bytes=300000-");
}

// The probe delivers exactly block 0, so each case meets the request for block 1. Its answer must
// start at the asked byte and keep the length and ETag of the file first opened; otherwise bytes
// of two versions would be mixed. These failures, like the 404, end the source with their own text
// rather than the give-up text.
TEST(HttpRangeSource, PermanentFailuresOfReRequests) {
    const std::string content = httptest::pattern(1 << 20, 5);
    struct Case {
        const char* name;
        std::function<void(HttpExchange&)> later;  // answers every request after the probe
        std::string error;
    };
    const Case cases[] = {
        {"ignored range", [&](HttpExchange& ex) { httptest::serveRange(ex, content, {"\"v1\"", false, 0, {}}); },
         "server ignoroval Range: odpoved zacina na 0 misto 262144"},
        {"new etag", [&](HttpExchange& ex) { httptest::serveRange(ex, content, {"\"v2\"", true, 0, {}}); },
         "server pri obnove Range zmenil delku nebo verzi souboru"},
        {"other length", [&](HttpExchange& ex) { httptest::serveRange(ex, content + "x", {}); },
         "server pri obnove Range zmenil delku nebo verzi souboru"},
        {"gone", [&](HttpExchange& ex) { ex.respond(404, ""); }, "HTTP 404 Not Found"},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server([&](HttpExchange& ex) {
            if (ex.request().index == 0) {
                httptest::RangeOptions o;
                o.dropAfter = 262144;  // the probe's answer ends after block 0
                httptest::serveRange(ex, content, o);
            } else {
                c.later(ex);
            }
        });
        auto s = open(server.url("/f"));
        ASSERT_TRUE(s) << c.name;
        char buf[100];
        EXPECT_EQ(s->read(0, buf, sizeof buf), 100u);
        // Byte 300000 lies in block 1, so this read depends on the answer from `later`. The
        // request starts at the block's first byte, the 262144 named in the first case's text.
        EXPECT_EQ(s->read(300000, buf, sizeof buf), 0u) << c.name;
        EXPECT_TRUE(s->failed()) << c.name;
        EXPECT_EQ(s->errorText(), c.error) << c.name;
        EXPECT_FALSE(s->expectsMoreData()) << c.name;
        // Blocks already stored still read after the failure.
        EXPECT_EQ(s->read(1000, buf, sizeof buf), 100u) << c.name;
    }
}

// Eight answers of 4096 bytes bring at most 32768 bytes, far short of the 262144 of block 0. A
// block is readable once it is complete, so the read at 0 returns nothing although its bytes came.
// Because partial progress does not reset the count, such a server is not retried forever.
TEST(HttpRangeSource, EightDropsWithinOneBlockGiveUp) {
    const std::string content = httptest::pattern(600000, 9);
    ScriptedHttpServer server([&](HttpExchange& ex) {
        httptest::RangeOptions o;
        o.dropAfter = 4096;
        httptest::serveRange(ex, content, o);
    });
    // The fake clock is in place before the source opens, so the retry waits of up to 15000 ms
    // pass on it instead of in real time.
    platform::FakeClock clock(1000000, false);
    httptest::ClockDriver driver(clock, 100);
    auto s = open(server.url("/f"));
    ASSERT_TRUE(s);
    char buf[100];
    // Each attempt brings 4 KiB of block 0; the count is not reset by that progress.
    EXPECT_EQ(s->read(0, buf, sizeof buf), 0u);
    EXPECT_TRUE(s->failed());
    EXPECT_EQ(s->errorText(), "spojeni se nepodarilo obnovit (8 pokusu za sebou)");
}

// setReadWait decides how long a read may wait for a missing block: 0 returns at once, a positive
// budget returns what is cached when it runs out, and -1 waits without limit. Running out of
// budget is not a failure; the source still expects data.
TEST(HttpRangeSource, ReadWaitsStopsAndAvailableBytes) {
    const std::string content = httptest::pattern(1 << 20, 2);
    ScriptedHttpServer server([&](HttpExchange& ex) {
        if (ex.request().index == 0) {
            // The first block only, then silence.
            ex.sendHead(206, {"Content-Range: bytes 0-1048575/1048576", "Content-Length: 1048576", "ETag: \"v1\""});
            ex.send(content.substr(0, 262144));
            ex.stall();
            ex.close();
            return;
        }
        ex.stall();
        ex.close();
    });
    auto s = open(server.url("/f"));
    ASSERT_TRUE(s);
    char buf[1000];
    ASSERT_EQ(s->read(0, buf, 100), 100u);
    // Available means cached without a gap from the offset on: 262144 - 10 = 262134 bytes here,
    // and 0 at the first missing byte.
    EXPECT_EQ(s->availableBytes(10), 262144 - 10);
    EXPECT_EQ(s->availableBytes(262144), 0);
    s->setReadWait(8);
    // Across the cached end of block 0 into the missing block 1: the cached part.
    EXPECT_EQ(s->read(262144 - 50, buf, 100), 50u);
    EXPECT_TRUE(s->expectsMoreData());
    s->setReadWait(0);
    EXPECT_EQ(s->read(600000, buf, 100), 0u);
    EXPECT_FALSE(s->failed());
    // With no limit, the read at 600000 waits for a block that the stalled server does not send.
    // stop() must therefore wake a read that is already waiting, not just turn away the next one.
    s->setReadWait(-1);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s->stop();
    });
    EXPECT_EQ(s->read(600000, buf, 100), 0u);
    stopper.join();
    EXPECT_EQ(s->errorText(), "zastaveno");
    server.release();
    s.reset();
}

// Each connection sends up to 300000 bytes and closes, and the next goes on from there, as a
// broadcast would. Reading 3145728 bytes takes 11 such pieces, joined with nothing lost or
// doubled. A live stream has no byte offset to ask for, so the reconnects carry no Range.
TEST(HttpStreamSource, LiveBodyWithDropsIsContinuous) {
    const std::string stream = httptest::pattern(6 << 20, 4);
    std::atomic<size_t> sent{0};
    ScriptedHttpServer server([&](HttpExchange& ex) {
        ex.sendHead(200, {"Content-Type: application/octet-stream"});
        const size_t from = sent.load();
        const size_t n = std::min<size_t>(300000, stream.size() - from);
        if (ex.send(stream.substr(from, n))) sent.store(from + n);
        ex.close();
    });
    auto s = open(server.url("/live"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), -1);
    const size_t want = 3 << 20;
    EXPECT_TRUE(readRange(*s, 0, want, 65536) == stream.substr(0, want));
    const auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 10u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=0-");  // the probe
    for (size_t i = 1; i < reqs.size(); ++i) EXPECT_FALSE(reqs[i].hasHeader("Range")) << i;
}

// The open delivers the first 1048576 of 2097152 bytes, so the rest is asked for from byte
// 1048576. An honoured range is appended. From a 200 that starts at 0, the first 1048576 bytes
// must be skipped. An answer from 1500000 would leave out 451424 bytes, so it is discarded and the
// request repeated.
TEST(HttpStreamSource, SequentialReconnectsAskForTheMissingBytes) {
    const std::string content = httptest::pattern(2 << 20, 8);
    struct Case {
        const char* name;
        bool honourRange;
        int64_t answerFrom;  // -1: from the asked offset
        bool sameBytes;
    };
    const Case cases[] = {
        {"resumed", true, -1, true},
        {"from zero again", false, -1, true},
        {"after a gap", true, 1500000, true},
    };
    for (const Case& c : cases) {
        // The answers follow the asked range, not the order of the requests:
        // the open asks from byte 0 and gets the first MiB of a 200 answer, each
        // reconnect asks from a later byte (the first one of "after a gap" is
        // answered from elsewhere).
        std::atomic<int> reconnects{0};
        ScriptedHttpServer server([&](HttpExchange& ex) {
            if (ex.request().header("Range") == "bytes=0-") {
                ex.sendHead(200, {"Content-Length: " + std::to_string(content.size())});
                ex.send(content.substr(0, 1 << 20));
                ex.close();
                return;
            }
            // fetch_add returns the earlier value, so exactly one reconnect is the first. Later
            // ones in the gap case get the byte they ask for, which lets the source recover.
            const bool firstReconnect = reconnects.fetch_add(1) == 0;
            if (!c.honourRange) {
                ex.respond(200, content);
                return;
            }
            int64_t from = httptest::rangeStart(ex.request());
            if (firstReconnect && c.answerFrom >= 0) from = c.answerFrom;
            ex.respond(206, content.substr(static_cast<size_t>(from)),
                       {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                        "/" + std::to_string(content.size())});
        });
        auto s = open(server.url("/f"));
        ASSERT_TRUE(s) << c.name;
        EXPECT_TRUE(readRange(*s, 0, content.size(), 1 << 20) == content) << c.name;
        std::vector<std::string> asked;
        for (const auto& r : server.requests())
            if (r.header("Range") != "bytes=0-") asked.push_back(r.header("Range"));
        ASSERT_GE(asked.size(), 1u) << c.name;
        EXPECT_EQ(asked[0], "bytes=1048576-") << c.name;
        if (c.answerFrom >= 0) {
            // The gap was not appended: the source asked again from the missing byte.
            ASSERT_GE(asked.size(), 2u);
            EXPECT_EQ(asked[1], "bytes=1048576-");
        }
    }
}

// The break of the first answer counts as failure one and seven 503 answers bring the total to
// eight, hence 8 requests in all. The 3 bytes received before are still handed out, by the same
// call that leaves the source failed.
TEST(HttpStreamSource, SequentialGivesUpAfterEightFailedReconnects) {
    ScriptedHttpServer server([](HttpExchange& ex) {
        if (ex.request().index == 0) {
            ex.sendHead(200, {"Content-Length: 1000"});
            ex.send("abc");
            ex.close();
            return;
        }
        ex.respond(503, "");
    });
    platform::FakeClock clock(1000000, false);
    httptest::ClockDriver driver(clock, 100);
    auto s = open(server.url("/f"));
    ASSERT_TRUE(s);
    char buf[1000];
    EXPECT_EQ(s->read(0, buf, 1000), 3u);
    EXPECT_TRUE(s->failed());
    EXPECT_EQ(s->errorText(), "spojeni se nepodarilo obnovit (8 pokusu za sebou)");
    EXPECT_EQ(server.requestCount(), 8u);
}

// Two limits work together: the writer stops 6 MiB ahead of the reader, and the newest 8 MiB are
// kept. With the reader at 10 MiB the writer gets to 16 MiB and the ring then holds 8 to 16 MiB.
// Without the first limit, unread data would be overwritten.
TEST(HttpStreamSource, RingKeepsTheLastEightMebibytesAndStops) {
    const std::string stream = httptest::pattern(20 << 20, 6);
    ScriptedHttpServer server([&](HttpExchange& ex) {
        ex.sendHead(200, {});
        ex.send(stream);
        ex.stall();
        ex.close();
    });
    auto s = open(server.url("/live"));
    ASSERT_TRUE(s);
    EXPECT_EQ(readRange(*s, 0, 10 << 20, 3 << 20), stream.substr(0, 10 << 20));
    // The writer runs at most 6 MiB ahead of the reader: offset 16 MiB arrives.
    for (int i = 0; i < 500 && s->availableBytes((10 << 20) - 1) < (5 << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asking from the last byte already read adds that byte to the count, hence the upper bound of
    // 6 MiB + 1.
    const int64_t ahead = s->availableBytes((10 << 20) - 1);
    EXPECT_GE(ahead, 5 << 20);
    EXPECT_LE(ahead, (6 << 20) + 1);
    char buf[100];
    EXPECT_EQ(s->read((2 << 20) - 1, buf, 100), 0u);  // more than 8 MiB behind
    EXPECT_EQ(s->availableBytes(1 << 20), 0);
    EXPECT_EQ(s->read(8 << 20, buf, 100), 100u);  // 2 MiB behind the reader
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s->stop();
    });
    // The server sends 20 MiB and then stalls, so byte 25 MiB does not come and stop() has to end
    // the waiting read.
    EXPECT_EQ(s->read(25 << 20, buf, 100), 0u);
    stopper.join();
    EXPECT_EQ(s->errorText(), "zastaveno");
    server.release();
}

// The same opener takes a plain address and a plugin's virtual one. The server refuses /plugin
// with 403 unless X-Plugin is sent, so a successful open shows that the media's headers reached
// the request.
TEST(HttpOpener, HttpAddressesAndPluginMediaOpenHttpSources) {
    const std::string content = httptest::pattern(5000, 12);
    ScriptedHttpServer server([&](HttpExchange& ex) {
        httptest::RangeOptions o;
        if (ex.request().header("X-Plugin") != "yes" && ex.request().target == "/plugin") {
            ex.respond(403, "");
            return;
        }
        httptest::serveRange(ex, content, o);
    });
    std::string error;
    auto plain = openByteSource(utf8ToWide(server.url("/f.bin")), &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->size(), 5000);

    auto media = std::make_shared<net::PluginMedia>(server.url("/plugin"), "http", "sample", 1, nullptr);
    media->headers = {{"X-Plugin", "yes"}};
    // The virtual address is resolved through the registry, so the media is added before it is
    // opened.
    PluginMediaRegistry::add(media);
    auto viaPlugin = openByteSource(utf8ToWide(media->virtualUrl), &error);
    ASSERT_TRUE(viaPlugin) << error;
    char buf[5000];
    EXPECT_EQ(viaPlugin->read(0, buf, sizeof buf), 5000u);
    EXPECT_EQ(std::string(buf, 5000), content);
    EXPECT_EQ(viaPlugin->describe(), "plugin sample [range 5000 B]");
}

// The log goes below LOCALAPPDATA, so the variable is pointed at a temporary directory before
// logStart. Both sources end with their scopes before logStop, and the file is read after it, so
// that what they wrote is there.
TEST(HttpSourceLog, DropsReconnectsAndGapsAreLoggedUnderTheDisplayName) {
    testutil::TempDir dir("http-log");
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    logStart("t");
    const std::string content = httptest::pattern(600000, 13);
    {
        // The range source: the probe's answer breaks, the next request is refused once, then served.
        ScriptedHttpServer server([&](HttpExchange& ex) {
            const int i = ex.request().index;
            httptest::RangeOptions o;
            // The probe breaks after block 0, the next request gets 503 and the one after it is
            // served. That yields the drop, the failed request and the recovery, all at 262144, in
            // the lines expected below.
            if (i == 0) o.dropAfter = 262144;
            if (i == 1) {
                ex.respond(503, "");
                return;
            }
            httptest::serveRange(ex, content, o);
        });
        auto media = std::make_shared<net::PluginMedia>(server.url("/f?token=SECRET"), "http", "logged", 1, nullptr);
        std::string error;
        auto s = net::openHttpSource(media->url, &error, media);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(readRange(*s, 0, content.size()), content);
    }
    {
        // The sequential stream answered after a gap asks again.
        ScriptedHttpServer server([&](HttpExchange& ex) {
            const int i = ex.request().index;
            if (i == 0) {
                ex.sendHead(200, {"Content-Length: " + std::to_string(content.size())});
                ex.send(content.substr(0, 1000));
                ex.close();
                return;
            }
            // The first reconnect asks from 1000 but is answered from 5000, so the source logs the
            // gap, drops that answer and asks again from 1000.
            const size_t from = i == 1 ? 5000 : 1000;
            ex.respond(206, content.substr(from),
                       {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                        "/" + std::to_string(content.size())});
        });
        auto s = open(server.url("/s"));
        ASSERT_TRUE(s);
        EXPECT_EQ(readRange(*s, 0, content.size()), content);
    }
    logStop();
    unsetenv("LOCALAPPDATA");
    const std::string text = testutil::readFile(dir.file("Zorv/zorv.log"));
    for (const char* line : {"http: otevreno s Range, 600000 B (plugin logged)",
                             "http: vypadek prenosu na 262144 (plugin logged)",
                             "http: pozadavek od 262144 selhal (plugin logged): HTTP 503",
                             "http: spojeni obnoveno od 262144 (plugin logged)",
                             "http: otevreno sekvencne bez Range, 600000 B (",
                             "http: vypadek proudu na 1000 (",
                             "http: odpoved zacina na 5000, cekano 1000 - mezera v datech (",
                             "http: spojeni obnoveno ("})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The plugin media's address has a query part, but log lines name that media by its display
    // name, so nothing of the query may show up.
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}
