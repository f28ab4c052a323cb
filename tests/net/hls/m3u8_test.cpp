/*
 * Feeds playlist text to parsePlaylist and compares the returned HlsPlaylist with exact values:
 * segments, variants, numbering and error texts. The first five tests let ffmpeg write real
 * playlists into a temporary directory, read them back and parse them against a made-up base
 * address. The others build their input by hand, to reach the limits and odd line forms. The last
 * ones call the attribute, tag, number, variant and time helpers directly. The tests share no
 * changing state, so their order does not matter.
 */
#include "net/hls/m3u8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kBase = "https://cdn.example/live/index.m3u8?token=s3cr3t";

// The end of line is appended to each entry, the last one included, so the same body can be tried
// with LF and with CR LF.
std::string lines(const std::vector<std::string>& ls, const std::string& eol = "\n") {
    std::string out;
    for (const std::string& l : ls) out += l + eol;
    return out;
}

// Builds a complete playlist with segments s0.ts, s1.ts and so on. The target duration stays 10
// whatever duration is passed. std::to_string writes six decimals, so 10.0 appears as 10.000000.
std::string mediaPlaylist(int segments, double duration = 10.0) {
    std::string t = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    for (int i = 0; i < segments; ++i) t += "#EXTINF:" + std::to_string(duration) + ",\ns" + std::to_string(i) + ".ts\n";
    return t + "#EXT-X-ENDLIST\n";
}

// Runs ffmpeg's HLS muxer into dir; returns false with its stderr on failure.
void runFfmpeg(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The marker is replaced just at the start of an argument: "%DIR%/vod.m3u8" becomes the
    // directory plus "/vod.m3u8", because substr(5) skips the five marker bytes. A later %v, as in
    // v_%v.m3u8, is left for ffmpeg to fill in.
    for (std::string& a : argv)
        if (a.find("%DIR%") == 0) a = dir + a.substr(5);
    const testutil::RunResult r = testutil::runProgram(argv);
    // A failed ASSERT leaves this helper but not the calling test. That is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE; without it they would go on to read a playlist that may not
    // exist.
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

TEST(M3u8, FfmpegVodPlaylist) {
    testutil::TempDir dir("m3u8vod");
    ASSERT_NO_FATAL_FAILURE(runFfmpeg(dir.path(), {"-f", "lavfi", "-i", "sine=f=440:d=7", "-c:a", "aac", "-f", "hls",
                                                   "-hls_time", "2", "-hls_playlist_type", "vod", "%DIR%/vod.m3u8"}));
    const std::string base = "http://127.0.0.1:8080/hls/vod.m3u8";
    const HlsPlaylist pl = parsePlaylist(testutil::readFile(dir.file("vod.m3u8")), base);
    ASSERT_TRUE(pl.ok) << pl.error;
    EXPECT_FALSE(pl.isMaster);
    EXPECT_TRUE(pl.endList);
    EXPECT_EQ(pl.targetDuration, 2.0);
    EXPECT_EQ(pl.mediaSequence, 0);
    // Seven seconds cut every two seconds give 2 + 2 + 2 + 1, so four segments.
    ASSERT_EQ(pl.segments.size(), 4u);
    double total = 0;
    for (size_t i = 0; i < pl.segments.size(); ++i) {
        EXPECT_EQ(pl.segments[i].uri, "http://127.0.0.1:8080/hls/vod" + std::to_string(i) + ".ts");
        EXPECT_EQ(pl.segments[i].sequence, static_cast<int64_t>(i));
        EXPECT_FALSE(pl.segments[i].discontinuity);
        // The last segment holds about 1 s, and cuts fall on AAC frame borders, so the bound is a
        // little below 1.
        EXPECT_GT(pl.segments[i].duration, 0.9);
        total += pl.segments[i].duration;
    }
    // The sum is compared with a tolerance because encoded audio comes in whole frames of 1024
    // samples and rarely adds up to exactly 7 s.
    EXPECT_NEAR(total, 7.0, 0.1);
}

TEST(M3u8, FfmpegLiveWindowPlaylist) {
    // A sliding live window: old segments deleted, no end tag, a media sequence above 0.
    testutil::TempDir dir("m3u8live");
    ASSERT_NO_FATAL_FAILURE(runFfmpeg(
        dir.path(), {"-f", "lavfi", "-i", "sine=f=440:d=12", "-c:a", "aac", "-f", "hls", "-hls_time", "2",
                     "-hls_list_size", "3", "-hls_flags", "delete_segments+omit_endlist", "%DIR%/live.m3u8"}));
    const HlsPlaylist pl = parsePlaylist(testutil::readFile(dir.file("live.m3u8")), "http://h/a/live.m3u8");
    ASSERT_TRUE(pl.ok) << pl.error;
    EXPECT_FALSE(pl.endList);
    ASSERT_EQ(pl.segments.size(), 3u);
    // Twelve seconds in 2 s pieces make about six segments, of which the list keeps three. The
    // first one listed therefore cannot be number 0.
    EXPECT_GT(pl.mediaSequence, 0);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pl.segments[i].sequence, pl.mediaSequence + static_cast<int64_t>(i));
        // ffmpeg numbers its segment files from 0 in step with the media sequence, so the number
        // in the file name must equal the parsed sequence.
        EXPECT_EQ(pl.segments[i].uri, "http://h/a/live" + std::to_string(pl.segments[i].sequence) + ".ts");
    }
}

TEST(M3u8, FfmpegEventPlaylist) {
    testutil::TempDir dir("m3u8event");
    ASSERT_NO_FATAL_FAILURE(runFfmpeg(dir.path(), {"-f", "lavfi", "-i", "sine=d=5", "-c:a", "aac", "-f", "hls",
                                                   "-hls_time", "2", "-hls_playlist_type", "event", "-hls_flags",
                                                   "omit_endlist", "%DIR%/ev.m3u8"}));
    const HlsPlaylist pl = parsePlaylist(testutil::readFile(dir.file("ev.m3u8")), "http://h/ev.m3u8");
    ASSERT_TRUE(pl.ok) << pl.error;
    EXPECT_FALSE(pl.endList);
    // 5 s in 2 s pieces gives 2 + 2 + 1. An event playlist keeps its old entries, so the list
    // still starts with ev0.ts.
    EXPECT_EQ(pl.segments.size(), 3u);
    EXPECT_EQ(pl.segments.front().uri, "http://h/ev0.ts");
}

TEST(M3u8, FfmpegMasterWithVariants) {
    testutil::TempDir dir("m3u8master");
    // The sine input is mapped twice so that each variant gets an audio stream of its own. The
    // stream map pairs v:0 with a:0 and v:1 with a:1, and ffmpeg puts the variant index in place
    // of %v.
    ASSERT_NO_FATAL_FAILURE(runFfmpeg(
        dir.path(),
        {"-f", "lavfi", "-i", "testsrc=s=320x240:d=4:r=10", "-f", "lavfi", "-i", "sine=d=4", "-f", "lavfi", "-i",
         "testsrc=s=640x360:d=4:r=10", "-map", "0:v", "-map", "1:a", "-map", "2:v", "-map", "1:a", "-c:v", "mpeg2video",
         "-c:a", "aac", "-b:a:0", "64k", "-b:a:1", "128k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
         "-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,a:0 v:1,a:1", "%DIR%/v_%v.m3u8"}));
    const HlsPlaylist master = parsePlaylist(testutil::readFile(dir.file("master.m3u8")), "https://h/x/master.m3u8");
    ASSERT_TRUE(master.ok) << master.error;
    EXPECT_TRUE(master.isMaster);
    // A master playlist lists further playlists, so its addresses must land in variants and leave
    // segments empty.
    EXPECT_TRUE(master.segments.empty());
    ASSERT_EQ(master.variants.size(), 2u);
    EXPECT_EQ(master.variants[0].uri, "https://h/x/v_0.m3u8");
    EXPECT_EQ(master.variants[1].uri, "https://h/x/v_1.m3u8");
    EXPECT_GT(master.variants[0].bandwidth, 0);
    EXPECT_EQ(master.variants[0].width, 320);
    EXPECT_EQ(master.variants[0].height, 240);
    EXPECT_EQ(master.variants[1].width, 640);
    EXPECT_EQ(master.variants[1].height, 360);
    // The bandwidths depend on the encoder, so this asks merely that some variant is chosen. Exact
    // choices are checked in ChooseVariant with fixed numbers.
    EXPECT_NE(chooseVariant(master, 20000000), -1);

    // The addresses in the master lead to media playlists, which must parse as such: 4 s of video
    // and audio in two segments each.
    for (const char* v : {"v_0.m3u8", "v_1.m3u8"}) {
        const HlsPlaylist media = parsePlaylist(testutil::readFile(dir.file(v)), "https://h/x/" + std::string(v));
        ASSERT_TRUE(media.ok) << media.error;
        EXPECT_FALSE(media.isMaster);
        EXPECT_EQ(media.segments.size(), 2u);
    }
}

TEST(M3u8, FfmpegAudioOnlyVariants) {
    testutil::TempDir dir("m3u8audio");
    ASSERT_NO_FATAL_FAILURE(runFfmpeg(
        dir.path(), {"-f", "lavfi", "-i", "sine=f=440:d=4", "-f", "lavfi", "-i", "sine=f=880:d=4", "-map", "0:a", "-map",
                     "1:a", "-c:a", "aac", "-b:a:0", "64k", "-b:a:1", "128k", "-f", "hls", "-hls_time", "2",
                     "-hls_playlist_type", "vod", "-master_pl_name", "master.m3u8", "-var_stream_map", "a:0 a:1",
                     "%DIR%/a_%v.m3u8"}));
    const HlsPlaylist master = parsePlaylist(testutil::readFile(dir.file("master.m3u8")), "https://h/master.m3u8");
    ASSERT_TRUE(master.ok) << master.error;
    ASSERT_EQ(master.variants.size(), 2u);
    EXPECT_EQ(master.variants[0].codecs, "mp4a.40.2");
    // Audio is encoded at 64k and 128k, so the order of the two bandwidths is known although their
    // exact values are not.
    EXPECT_LT(master.variants[0].bandwidth, master.variants[1].bandwidth);
    // A limit of 0 means no limit and picks the highest bandwidth, index 1. With 100000 the 128k
    // variant no longer fits, which leaves index 0.
    EXPECT_EQ(chooseVariant(master, 0), 1);
    EXPECT_EQ(chooseVariant(master, 100000), 0);
}

TEST(M3u8, RefusalTexts) {
    // The header with its line end takes 8 bytes, so 8 + (limit - 8 + 1) is one byte over the
    // limit. LineFormsAndLimits checks the exact limit from the other side.
    const std::string tooBig = "#EXTM3U\n" + std::string(kMaxPlaylistBytes - 8 + 1, '#');
    // Each row gives input and the full error text; what serves just to name the row on failure.
    // The 0x00 row passes its length of 14 (8 + 1 + 5), as the string would otherwise end at the
    // zero byte. In "iptv" the text up to the comma is no number, while plain -1 parses and gets
    // the station-list message. In "nonsense" the sequence starts at 7, so the second segment is
    // reported as 8, and 3600.5 is over the accepted 3600.
    const struct {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"over 1 MiB", tooBig, "playlist je vetsi nez 1048576 B"},
        {"byte 0x7F", "#EXTM3U\n#EXTINF:1,\x7F\na.ts\n", "ridici znak v playlistu"},
        {"byte 0x00", std::string("#EXTM3U\n\0a.ts\n", 14), "ridici znak v playlistu"},
        {"empty", "", "prazdny text (chybi #EXTM3U)"},
        {"blank lines", "\n  \r\n\t\n", "prazdny text (chybi #EXTM3U)"},
        {"no header", "#EXTINF:10,\na.ts\n", "chybi #EXTM3U na prvnim radku"},
        {"short header", "#EXTM3\n", "chybi #EXTM3U na prvnim radku"},
        {"exponent", "#EXTM3U\n#EXTINF:1e1,\na.ts\n", "neplatna delka v #EXTINF: 1e1"},
        {"empty duration", "#EXTM3U\n#EXTINF:,title\na.ts\n", "neplatna delka v #EXTINF: "},
        {"two signs", "#EXTM3U\n#EXTINF:+-1,\na.ts\n", "neplatna delka v #EXTINF: +-1"},
        {"33 bytes", "#EXTM3U\n#EXTINF:" + std::string(33, '1') + "\na.ts\n",
         "neplatna delka v #EXTINF: " + std::string(33, '1')},
        {"iptv", "#EXTM3U\n#EXTINF:-1 tvg-id=\"x\",Channel\nhttp://h/c\n",
         "neplatna delka v #EXTINF: -1 tvg-id=\"x\""},
        {"iptv plain", "#EXTM3U\n#EXTINF:-1,Channel One\nhttp://h/c\n",
         "#EXTINF se zapornou delkou - je to seznam stanic (IPTV M3U), ne HLS playlist"},
        {"nonsense", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:1,\na.ts\n#EXTINF:3600.5,\nb.ts\n",
         "nesmyslna delka segmentu v #EXTINF:3600.5 (segment 2. v playlistu, sekvence 8)"},
        {"target", "#EXTM3U\n#EXT-X-TARGETDURATION:3601\n", "neplatna #EXT-X-TARGETDURATION: 3601"},
        {"target text", "#EXTM3U\n#EXT-X-TARGETDURATION:ten\n", "neplatna #EXT-X-TARGETDURATION: ten"},
        {"sequence empty", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:\n", "neplatna #EXT-X-MEDIA-SEQUENCE: "},
        {"sequence big", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1000000000000001\n",
         "neplatna #EXT-X-MEDIA-SEQUENCE: 1000000000000001"},
        {"sequence sign", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-1\n", "neplatna #EXT-X-MEDIA-SEQUENCE: -1"},
        {"aes", "#EXTM3U\n#EXT-X-KEY:METHOD=aes-128,URI=\"k\"\n", "sifrovany HLS neumime (#EXT-X-KEY METHOD=AES-128)"},
        {"byterange", "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\na.ts\n",
         "HLS s #EXT-X-BYTERANGE (segment jako vysek souboru) neumime"},
        {"map", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n",
         "HLS s fMP4 (#EXT-X-MAP, inicializacni segment) neumime, jen segmenty MPEG-TS"},
        {"bad uri", "#EXTM3U\n#EXTINF:1,\nftp://h/a.ts\n", "neplatna adresa v playlistu: ftp://h/a.ts"},
        {"segments over cap", mediaPlaylist(4097), "playlist ma vic nez 4096 segmentu"},
        {"uri alone", "#EXTM3U\na.ts\n", "adresa bez #EXTINF - neni to HLS playlist: a.ts"},
        {"mixed", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:1,\na.ts\n",
         "playlist micha varianty (#EXT-X-STREAM-INF) a segmenty (#EXTINF)"},
    };
    for (const auto& c : cases) {
        const HlsPlaylist pl = parsePlaylist(c.text, kBase);
        EXPECT_FALSE(pl.ok) << c.what;
        EXPECT_EQ(pl.error, c.error) << c.what;
        // A refusal must not hand out a half-read list. In "nonsense" a.ts and in "mixed" v.m3u8
        // come before the line that fails, yet both lists must be empty.
        EXPECT_TRUE(pl.segments.empty() && pl.variants.empty()) << c.what;
    }

    // One more than the 32 variants allowed. Each variant needs its own tag line and address line,
    // so the text is built in a loop.
    std::string variants = "#EXTM3U\n";
    for (int i = 0; i < 33; ++i) variants += "#EXT-X-STREAM-INF:BANDWIDTH=1\nv" + std::to_string(i) + ".m3u8\n";
    EXPECT_EQ(parsePlaylist(variants, kBase).error, "playlist ma vic nez 32 variant");
}

TEST(M3u8, ErrorTextsCarryNoSecrets) {
    // Quoted playlist lines are redacted like logged addresses and cut to 80 bytes.
    const HlsPlaylist bare = parsePlaylist("#EXTM3U\nhttps://u:pw@h/a.ts?token=abc&x=1\n", kBase);
    // The user and password before the @ and the token value turn into dots, while x=1 stays
    // readable.
    EXPECT_EQ(bare.error, "adresa bez #EXTINF - neni to HLS playlist: https://...@h/a.ts?token=...&x=1");
    const HlsPlaylist bad = parsePlaylist("#EXTM3U\n#EXTINF:1,\nrtmp://h/a?api_key=k\n", kBase);
    // Redaction also covers an address refused for its scheme, not just the ones that could be
    // fetched.
    EXPECT_EQ(bad.error, "neplatna adresa v playlistu: rtmp://h/a?api_key=...");
    // The address has 1 + 200 + 3 = 204 bytes; the message keeps the first 80, which are the a and
    // 79 times b.
    const std::string longUri = "a" + std::string(200, 'b') + ".ts";
    EXPECT_EQ(parsePlaylist("#EXTM3U\n" + longUri + "\n", kBase).error,
              "adresa bez #EXTINF - neni to HLS playlist: " + longUri.substr(0, 80));
}

TEST(M3u8, LineFormsAndLimits) {
    // Byte-order mark and CR LF line ends change nothing.
    const std::vector<std::string> body = {"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXTINF:10,", "a.ts",
                                           "#EXTINF:10", "b.ts", "#EXTINF:  9.5 ,Title, with comma", "c.ts"};
    const HlsPlaylist plain = parsePlaylist(lines(body), kBase);
    const HlsPlaylist crlf = parsePlaylist("\xEF\xBB\xBF" + lines(body, "\r\n"), kBase);
    ASSERT_TRUE(plain.ok) << plain.error;
    ASSERT_TRUE(crlf.ok) << crlf.error;
    ASSERT_EQ(plain.segments.size(), 3u);
    ASSERT_EQ(crlf.segments.size(), 3u);
    // The title after the comma, and the comma itself, may be missing. In the third entry the
    // spaces around 9.5 are trimmed and the first comma ends the number, so the second one belongs
    // to the title. Both values are exact in binary, so comparing with == is fine.
    const double expected[] = {10.0, 10.0, 9.5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(plain.segments[i].duration, expected[i]);
        EXPECT_EQ(crlf.segments[i].duration, expected[i]);
        EXPECT_EQ(crlf.segments[i].uri, plain.segments[i].uri);
    }
    EXPECT_EQ(plain.segments[0].uri, "https://cdn.example/live/a.ts");
    // Without #EXT-X-ENDLIST the playlist counts as still growing.
    EXPECT_FALSE(plain.endList);

    // Lower-case header with text after it; a tab inside a line; 3600 s accepted.
    const HlsPlaylist lower = parsePlaylist("#extm3u anything\n#EXTINF:3600,\ta\tb\na.ts\n", kBase);
    ASSERT_TRUE(lower.ok) << lower.error;
    EXPECT_EQ(lower.segments.at(0).duration, 3600.0);

    // Exactly 1 MiB is accepted.
    std::string exact = "#EXTM3U\n";
    // Fills up to the limit with one long comment line that has no line end, so the last line of a
    // text need not be terminated.
    exact += std::string(kMaxPlaylistBytes - exact.size(), '#');
    EXPECT_TRUE(parsePlaylist(exact, kBase).ok);

    // 4096 segments are accepted.
    EXPECT_EQ(parsePlaylist(mediaPlaylist(4096), kBase).segments.size(), 4096u);
}

TEST(M3u8, TagsAndNumbering) {
    // No target duration: the longest segment; the media sequence numbers every
    // segment wherever it stands; discontinuity marks the next segment; key NONE,
    // a key without a method and unknown tags are ignored; a tag name continued by
    // further letters is not that tag.
    const HlsPlaylist pl = parsePlaylist(lines({"#EXTM3U", "#EXT-X-KEY:METHOD=none", "#EXT-X-KEY:URI=\"x\"",
                                                "#EXTINF:4,", "a.ts", "#EXT-X-DISCONTINUITY", "#EXTINF:6.5,",
                                                "b.ts", "#EXT-X-MEDIA-SEQUENCE:100", "#EXT-X-MAPPING:whatever",
                                                "#EXT-X-ENDLISTX", "#EXTINF:2,", "c.ts", "#EXT-X-ENDLIST"}),
                                         kBase);
    ASSERT_TRUE(pl.ok) << pl.error;
    EXPECT_TRUE(pl.endList);
    // The longest of 4, 6.5 and 2, used because no target duration is given.
    EXPECT_EQ(pl.targetDuration, 6.5);
    EXPECT_EQ(pl.mediaSequence, 100);
    ASSERT_EQ(pl.segments.size(), 3u);
    // The sequence tag stands after a.ts and b.ts, yet a.ts gets 100. Numbers must therefore be
    // settled once the whole text is read, as start plus index: 100, 101, 102.
    EXPECT_EQ(pl.segments[0].sequence, 100);
    EXPECT_EQ(pl.segments[2].sequence, 102);
    EXPECT_FALSE(pl.segments[0].discontinuity);
    // The tag stands between a.ts and b.ts and marks b.ts. The mark must be cleared once used, or
    // c.ts would carry it too.
    EXPECT_TRUE(pl.segments[1].discontinuity);
    EXPECT_FALSE(pl.segments[2].discontinuity);

    // A second #EXTINF replaces the pending one; a pending duration at the end is dropped.
    const HlsPlaylist twice = parsePlaylist("#EXTM3U\n#EXTINF:1,\n#EXTINF:2,\na.ts\n#EXTINF:3,\n", kBase);
    ASSERT_TRUE(twice.ok) << twice.error;
    ASSERT_EQ(twice.segments.size(), 1u);
    EXPECT_EQ(twice.segments[0].duration, 2.0);
    // The dropped 3 s entry never became a segment, so it must not count towards the longest
    // duration either.
    EXPECT_EQ(twice.targetDuration, 2.0);

    // A master playlist and a media playlist without entries are accepted here.
    EXPECT_TRUE(parsePlaylist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", kBase).ok);
    EXPECT_TRUE(parsePlaylist("#EXTM3U\n", kBase).ok);
}

TEST(M3u8, VariantAttributes) {
    const std::string codecs(250, 'c');
    const HlsPlaylist pl = parsePlaylist(
        lines({"#EXTM3U", "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=1920x1080,CODECS=\"avc1.4d401f,mp4a.40.2\"",
               "v0.m3u8", "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=300,RESOLUTION=0x1080", "v1.m3u8",
               "#EXT-X-STREAM-INF:BANDWIDTH=abc,RESOLUTION=16385X100,CODECS=\"" + codecs + "\"", "v2.m3u8",
               "#EXT-X-STREAM-INF:RESOLUTION=16384X1", "#EXT-X-STREAM-INF:BANDWIDTH=7", "v3.m3u8"}),
        kBase);
    ASSERT_TRUE(pl.ok) << pl.error;
    ASSERT_EQ(pl.variants.size(), 4u);
    // The comma inside the quoted CODECS value must not split the attribute list, and the value
    // comes back without its quotes.
    EXPECT_EQ(pl.variants[0].bandwidth, 500000);
    EXPECT_EQ(pl.variants[0].width, 1920);
    EXPECT_EQ(pl.variants[0].height, 1080);
    EXPECT_EQ(pl.variants[0].codecs, "avc1.4d401f,mp4a.40.2");
    // With no BANDWIDTH given, AVERAGE-BANDWIDTH takes its place.
    EXPECT_EQ(pl.variants[1].bandwidth, 300);
    // A zero width makes the whole resolution unknown, so the height becomes 0 as well instead of
    // keeping 1080.
    EXPECT_EQ(pl.variants[1].width, 0);
    EXPECT_EQ(pl.variants[1].height, 0);
    // A bandwidth that is not a number becomes 0 and does not refuse the playlist.
    EXPECT_EQ(pl.variants[2].bandwidth, 0);
    EXPECT_EQ(pl.variants[2].width, 0);
    // The codecs text is cut to 200 of its 250 bytes.
    EXPECT_EQ(pl.variants[2].codecs, codecs.substr(0, 200));
    // The later #EXT-X-STREAM-INF replaced the pending one.
    EXPECT_EQ(pl.variants[3].bandwidth, 7);
    // The replaced tag had a RESOLUTION and the new one has none. Width 0 shows that the pending
    // entry is replaced as a whole and not merged.
    EXPECT_EQ(pl.variants[3].width, 0);
    EXPECT_EQ(pl.variants[3].uri, "https://cdn.example/live/v3.m3u8");
}

TEST(M3u8, AttributeList) {
    // Covers a lower-case name, spaces around names and values, a comma inside quotes and a quote
    // that is never closed. An open quote runs to the end of the text.
    const auto e = parseAttributeList(" codecs=\"a, b\" , BANDWIDTH = 10 ,X=\"open");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].name, "CODECS");
    EXPECT_EQ(e[0].value, "a, b");
    EXPECT_EQ(e[1].name, "BANDWIDTH");
    EXPECT_EQ(e[1].value, "10");
    EXPECT_EQ(e[2].value, "open");
    EXPECT_EQ(findAttribute(e, "BANDWIDTH"), "10");
    // Names are stored in upper case and the search is exact, so callers must ask in upper case. A
    // missing name gives an empty value.
    EXPECT_EQ(findAttribute(e, "bandwidth"), "");

    std::string many;
    for (int i = 0; i < 70; ++i) many += "A" + std::to_string(i) + "=1,";
    // Of the 70 attributes the first 64 are the limit, which keeps a very long line from growing
    // the list without end.
    EXPECT_EQ(parseAttributeList(many).size(), 64u);
    // An empty name and a repeated name are both kept as entries; an item without an equals sign
    // gives none.
    EXPECT_EQ(parseAttributeList("=x,A=1,A=2").size(), 3u);
    EXPECT_TRUE(parseAttributeList("NOEQUALS").empty());
}

TEST(M3u8, LineHelpers) {
    std::string_view v;
    // The tag matches in any letter case, and the spaces and the carriage return around the value
    // are trimmed.
    EXPECT_TRUE(tagValue("#ext-x-key: METHOD=NONE \r", "#EXT-X-KEY", v));
    EXPECT_EQ(v, "METHOD=NONE");
    EXPECT_TRUE(tagValue("#EXT-X-ENDLIST", "#EXT-X-ENDLIST", v));
    EXPECT_EQ(v, "");
    // The character after the tag name decides: a letter or a hyphen continues the name, so this
    // is a different tag.
    EXPECT_FALSE(hasTag("#EXT-X-KEYS:x", "#EXT-X-KEY"));
    EXPECT_FALSE(hasTag("#EXT-X-KEY-X", "#EXT-X-KEY"));
    int64_t n = 0;
    EXPECT_TRUE(parseDecimal("9223372036854775807", n));
    EXPECT_EQ(n, INT64_MAX);
    // One above the largest 64-bit value is refused and must not wrap around. The lines below
    // refuse empty text, a sign and a trailing space, so callers have to trim first.
    EXPECT_FALSE(parseDecimal("9223372036854775808", n));
    EXPECT_FALSE(parseDecimal("", n));
    EXPECT_FALSE(parseDecimal("+1", n));
    EXPECT_FALSE(parseDecimal("1 ", n));
    // The method comes back in upper case, which is why the refusal for METHOD=aes-128 quotes
    // AES-128.
    EXPECT_EQ(keyMethod("uri=\"k\",method=sample-aes"), "SAMPLE-AES");
}

TEST(M3u8, ChooseVariant) {
    HlsPlaylist pl;
    for (int64_t bw : {100, 200, 200, 500}) pl.variants.push_back(HlsVariant{"https://h/v", bw, 0, 0, ""});
    // 200 is the highest bandwidth within 300. Indexes 1 and 2 both have it, and the first wins.
    EXPECT_EQ(chooseVariant(pl, 300), 1);
    // Nothing fits into 50, so the lowest bandwidth is taken instead of giving up.
    EXPECT_EQ(chooseVariant(pl, 50), 0);
    EXPECT_EQ(chooseVariant(pl, 0), 3);
    EXPECT_EQ(chooseVariant(pl, -1), 3);
    pl.variants = {{"a", 900, 0, 0, ""}, {"b", 800, 0, 0, ""}, {"c", 800, 0, 0, ""}};
    // Again nothing fits; 800 is the lowest, and of b and c the first is taken although a stands
    // before them.
    EXPECT_EQ(chooseVariant(pl, 10), 1);
    // -1 is the answer for a playlist without variants, so callers must check it before indexing.
    EXPECT_EQ(chooseVariant(HlsPlaylist(), 10), -1);
}

TEST(M3u8, SegmentAtTime) {
    HlsPlaylist pl = parsePlaylist("#EXTM3U\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n#EXTINF:5,\nc.ts\n#EXT-X-ENDLIST\n",
                                   kBase);
    ASSERT_TRUE(pl.ok);
    const struct {
        double t;
        int32_t index;
        double start;
    } cases[] = {{0, 0, 0}, {10, 1, 10}, {24.9, 2, 20}, {25, -1, 0}, {-0.1, -1, 0}};
    for (const auto& c : cases) {
        // Starts at 99 so that the 0 written on a miss can be told from a value left alone.
        double start = 99;
        EXPECT_EQ(segmentAtTime(pl, c.t, &start), c.index) << c.t;
        EXPECT_EQ(start, c.start) << c.t;
    }
    // The start pointer may be left out.
    EXPECT_EQ(segmentAtTime(pl, 5), 0);
    pl.endList = false;
    // Without an end tag no time is mapped, not even 0, although the segments are still there.
    EXPECT_EQ(segmentAtTime(pl, 0), -1);
    pl.endList = true;
    pl.segments[0].duration = 0;
    // The lengths are now 0, 10 and 5, which add up to 15, so time 15 lies just past the end.
    EXPECT_EQ(segmentAtTime(pl, 15), -1);
}

}  // namespace
