// Playability diagnosis, and openTrack's outcome for each kind of address.
#include "pipeline/diagnosis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/text.h"
#include "httpservers.h"
#include "logcapture.h"
#include "media.h"
#include "memsource.h"
#include "refdecode.h"
#include "net/pluginmedia.h"
#include "pipeline/backends.h"
#include "pipeline/opentrack.h"
#include "pipeline/tracklist.h"
#include "testutil.h"

using namespace std::string_literals;

namespace {

// A RIFF WAVE header and then the payload as the "data" chunk.
std::string wavWith(const std::string& payload) {
    std::string h = "RIFF"s + std::string(4, '\0') + "WAVEfmt " + "\x10\0\0\0\x01\0\x02\0\x80\xBB\0\0\0\xEE\x02\0\x04\0\x10\0"s +
                    "data" + std::string(4, '\0');
    return h + payload;
}

const std::string kSync16Be = "\x7F\xFE\x80\x01"s;
const std::string kSync14Be = "\x1F\xFF\xE8\x00"s;
const std::string kSync14Le = "\xFF\x1F\x00\xE8"s;

std::string syncs(const std::vector<std::string>& words, size_t gap = 2000) {
    std::string s;
    for (const std::string& w : words) s += std::string(gap, '\x11') + w;
    return s;
}

class Diagnosis : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        testutil::writeFile(path, content);
        return path;
    }
    testutil::TempDir dir{"diag"};
};

TEST_F(Diagnosis, DtsDisguisedAsWav) {
    const struct {
        const char* name;
        std::string content;
        bool dts;
    } cases[] = {
        {"three_14le.wav", wavWith(syncs({kSync14Le, kSync14Le, kSync14Le})), true},
        {"three_16be.wav", wavWith(syncs({kSync16Be, kSync16Be, kSync16Be})), true},
        {"mixed.wav", wavWith(syncs({kSync16Be, kSync14Be, kSync14Be})), false},
        {"two.wav", wavWith(syncs({kSync14Le, kSync14Le})), false},
        // The third sync past the first 64 KiB does not count.
        {"late.wav", wavWith(syncs({kSync14Le, kSync14Le}) + std::string(70000, '\x11') + kSync14Le), false},
        // Not a WAV by content: never DTS-in-WAV, whatever the name.
        {"raw.wav", syncs({kSync14Le, kSync14Le, kSync14Le}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isDtsInWav(write(c.name, c.content)), c.dts);
    }
    EXPECT_FALSE(isDtsInWav("http://127.0.0.1:9/a.wav"));
}

// A stream address is judged by the first 64 KiB of its content, which the
// remote sniff read: the diagnosis refuses DTS in a WAV header whatever its
// address looks like, and the whole judgement costs one open.
TEST_F(Diagnosis, DtsDisguisedAsWavOverTheNetwork) {
    testutil::MemoryOpener opener;
    const struct {
        const char* address;
        std::string content;
        bool dts;
    } cases[] = {
        {"http://memory.test/film.wav", wavWith(syncs({kSync14Le, kSync14Le, kSync14Le})), true},
        {"http://memory.test/play?id=1", wavWith(syncs({kSync16Be, kSync16Be, kSync16Be})), true},
        {"http://memory.test/two.wav", wavWith(syncs({kSync14Le, kSync14Le})), false},
        {"http://memory.test/late.wav",
         wavWith(syncs({kSync14Le, kSync14Le}) + std::string(70000, '\x11') + kSync14Le), false},
        {"http://memory.test/raw.wav", syncs({kSync14Le, kSync14Le, kSync14Le}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        opener.add(c.address, c.content);
        EXPECT_EQ(isDtsInWav(c.address), c.dts);
        EXPECT_EQ(canPlayTrack(c.address), !c.dts);
        if (c.dts) {
            std::string codec;
            EXPECT_EQ(unplayableReason(c.address, &codec), 2);
            EXPECT_EQ(codec, "DTS");
            EXPECT_EQ(opener.opens(c.address), 1);
        }
    }
}

TEST_F(Diagnosis, ReasonsByContent) {
    const std::string dts = write("film.wav", wavWith(syncs({kSync14Le, kSync14Le, kSync14Le})));
    const std::string html = write("page.html", "<!DOCTYPE html><html><body>login</body></html>");
    const std::string htmlNamedMkv = write("page.mkv", "\n<html><head><title>x</title></head></html>");
    const std::string garbage = write("garbage.mkv", std::string(4096, '\x13'));
    const std::string noName = write("noise", std::string(4096, '\x13'));
    const std::string wav = testutil::mediaFixture("diag.wav", "-f lavfi -i sine=d=0.5 -c:a pcm_s16le");
    const std::string mp3 = testutil::mediaFixture("diag.mp3", "-f lavfi -i sine=d=0.5 -c:a libmp3lame");
    const std::string mp3NoName = dir.file("track");
    std::filesystem::copy_file(mp3, mp3NoName);
    const struct {
        std::string address;
        bool playable;
        int reason;
        const char* codec;
    } cases[] = {
        {"", false, 4, ""},
        {dts, false, 2, "DTS"},
        {html, false, 3, ""},
        {htmlNamedMkv, false, 3, ""},
        {garbage, false, 4, ""},
        {noName, false, 4, ""},
        {wav, true, 0, ""},
        {mp3NoName, true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(canPlayTrack(c.address), c.playable);
        std::string codec;
        EXPECT_EQ(unplayableReason(c.address, &codec), c.reason);
        EXPECT_EQ(codec, c.codec);
    }
    EXPECT_EQ(unplayableReason(dts, nullptr), 2);
    EXPECT_STREQ(unplayableReasonText(0), "zvuk umime prehrat");
    EXPECT_STREQ(unplayableReasonText(7), "soubor se nepodarilo rozebrat (cizi format nebo torzo)");
}

TEST_F(Diagnosis, SpecialContainers) {
    const std::string wav = testutil::mediaFixture("diag.wav", "-f lavfi -i sine=d=0.5 -c:a pcm_s16le");
    const std::string oggNamedWav = dir.file("vorbis.wav");
    std::filesystem::copy_file(testutil::mediaFixture("diag.ogg", "-f lavfi -i sine=d=0.5 -c:a libvorbis"),
                               oggNamedWav);
    EXPECT_FALSE(isSpecialContainer(wav));
    EXPECT_TRUE(isSpecialContainer(oggNamedWav));  // sniffed Ogg, not a stock format
    for (const char* name : {"/no/such/a.ogg", "/no/such/a.mkv", "/no/such/a.m4a", "/no/such/a.caf", "/no/such/a.opus",
                             "/no/such/a.ts", "/no/such/a.mpg"})
        EXPECT_TRUE(isSpecialContainer(name)) << name;
    for (const char* name : {"/no/such/a.wav", "/no/such/a.mp3", "/no/such/a.flac", "/no/such/a.mov.txt"})
        EXPECT_FALSE(isSpecialContainer(name)) << name;
    EXPECT_FALSE(isFfmpegUsable(wav));
}

TEST_F(Diagnosis, LastFailureRecord) {
    const uint64_t before = lastFailure().count;
    recordLastFailure("/m/a.wav", "DTS");
    recordLastFailure("/m/b.mkv", "TrueHD");
    const LastFailure now = lastFailure();
    EXPECT_EQ(now.count, before + 2);
    EXPECT_EQ(now.address, "/m/b.mkv");
    EXPECT_EQ(now.codec, "TrueHD");
}

// ---- openTrack: address to outcome ----

class OpenTrackOutcome : public Diagnosis {
protected:
    testutil::LogCapture log;
};

TEST_F(OpenTrackOutcome, LocalFilesByContentAndReason) {
    const std::string wav = testutil::mediaFixture("diag.wav", "-f lavfi -i sine=d=0.5 -c:a pcm_s16le");
    const std::string wavNamedMkv = dir.file("song.mkv");
    std::filesystem::copy_file(wav, wavNamedMkv);
    const std::string garbage = write("garbage.mkv", std::string(4096, '\x13'));
    const std::string html = write("page.html", "<!DOCTYPE html><html></html>");
    const std::string dts = write("film.wav", wavWith(syncs({kSync14Le, kSync14Le, kSync14Le})));

    // A WAV named ".mkv": its content decides, and it is decoded whole.
    const OpenedTrack named = openTrack(wavNamedMkv, 2);
    EXPECT_TRUE(named.ok);
    EXPECT_TRUE(named.preload);

    const uint64_t failures = lastFailure().count;
    const struct {
        std::string address;
        std::string line;
    } refused[] = {
        {garbage, "neprehravam: " + garbage + " - soubor se nepodarilo rozebrat (cizi format nebo torzo)"},
        {html, "neprehravam: " + html + " - je to webova stranka (HTML), ne film"},
        {dts, "neprehravam: " + dts + " - zvuk v souboru je, ale nemame na nej dekoder, kodek DTS"},
        {"", "neprehravam:  - soubor se nepodarilo rozebrat (cizi format nebo torzo)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.address);
        const OpenedTrack t = openTrack(c.address, 2);
        EXPECT_FALSE(t.ok);
        EXPECT_FALSE(t.decoder);
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
    }
    EXPECT_EQ(lastFailure().count, failures + 1);
    EXPECT_EQ(lastFailure().address, dts);
    EXPECT_EQ(lastFailure().codec, "DTS");
}

// Garbage named ".mkv" never reaches miniaudio's built-in decoders: the
// custom pass ends the decoder's initialisation.
TEST_F(OpenTrackOutcome, ContainerNamesSkipTheBuiltInDecoders) {
    const std::string wav = testutil::mediaFixture("diag.wav", "-f lavfi -i sine=d=0.5 -c:a pcm_s16le");
    // The content is WAV but only the name is seen when the file cannot be sniffed
    // (a stream address): no built-in decoder and no file-system retry.
    EXPECT_FALSE(initTrackDecoder(u"https://127.0.0.1:9/film.mkv", "https://127.0.0.1:9/film.mkv", 2));
    // A WAV file goes through every gate and then to miniaudio's WAV decoder.
    DecoderPtr d = initTrackDecoder(utf8ToLongPath(wav), wav, 2);
    ASSERT_TRUE(d);
    for (const ma_decoding_backend_vtable* ours : DecodingBackendTable) EXPECT_NE(d->pBackendVTable, ours);
}

// An Opus stream and a video-only medium say why in the log.
TEST_F(OpenTrackOutcome, OpusStreamHasItsReasonLine) {
    testutil::MemoryOpener opener;
    opener.add("https://memory.test/voice.opus", std::string(4096, '\x13'));
    EXPECT_FALSE(openTrack("https://memory.test/voice.opus?sig=secret", 2).ok);
    EXPECT_EQ(log.count("neprehravam: https://memory.test/voice.opus?sig=... - Ogg Opus umime prehrat jen z mistniho "
                        "souboru"),
              1u)
        << log.text();
}

// A server that answers the first request with a range from elsewhere: the
// refusal is in the log, not only in an error text nobody asked for.
TEST_F(OpenTrackOutcome, WrongRangeAnswerIsLogged) {
    testutil::ScriptedHttpServer server([](testutil::HttpExchange& ex) {
        ex.respond(206, std::string(100, '\x55'), {"Content-Range: bytes 100-199/1000"});
    });
    auto medium = std::make_shared<net::PluginMedia>(server.url("/media"), "http", "demo.media", 0, nullptr);
    PluginMediaRegistry::add(medium);
    EXPECT_FALSE(openTrack(medium->virtualUrl, 2).ok);
    EXPECT_GE(log.count("http: otevreni selhalo: server vratil jiny rozsah nez pozadovany (od 100) (plugin demo.media)"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("neprehravam: plugin demo.media - soubor se nepodarilo rozebrat"), 1u) << log.text();
}

// An MP3 served over HTTP, named or not, plays through the byte-source
// adapter with the plugin's headers on every request.
TEST_F(OpenTrackOutcome, HttpMp3ThroughTheFileSystemAdapter) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    testutil::TempDir root("diagroot");
    const std::string mp3 = testutil::mediaFixture(
        "diag_long.mp3", "-f lavfi -i sine=f=440:d=3:sample_rate=44100 -ac 2 -c:a libmp3lame -b:a 128k");
    std::filesystem::copy_file(mp3, root.file("song.mp3"));
    std::filesystem::copy_file(mp3, root.file("listen"));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    for (const char* path : {"/song.mp3", "/listen"}) {
        SCOPED_TRACE(path);
        auto medium = std::make_shared<net::PluginMedia>(nginx.url(path), "http", "demo.media", 0, nullptr);
        medium->headers = {{"X-Canary", "pipeline-canary"}};
        PluginMediaRegistry::add(medium);
        OpenedTrack t = openTrack(medium->virtualUrl, 2);
        ASSERT_TRUE(t.ok);
        ASSERT_TRUE(t.decoder);
        EXPECT_FALSE(t.preload);
        std::vector<float> pcm(2 * 44100);
        ma_uint64 got = 0;
        ASSERT_EQ(ma_decoder_read_pcm_frames(t.decoder.get(), pcm.data(), 44100, &got), MA_SUCCESS);
        EXPECT_EQ(got, 44100u);
        // The same samples as ffmpeg's decode, within the 16-bit output of the frame decoder.
        const auto match = testutil::compareAudio(pcm, testutil::referenceDecode(mp3), 2, 2.0f / 32768, 2400, 40000);
        EXPECT_TRUE(match.matched) << match.describe();
    }
    const std::vector<std::string> access = nginx.accessLog();
    ASSERT_FALSE(access.empty());
    for (const std::string& line : access) EXPECT_NE(line.find("canary=pipeline-canary"), std::string::npos) << line;
}

}  // namespace
