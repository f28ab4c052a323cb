#include "mediainfo/sniff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "media.h"
#include "memsource.h"
#include "platform/clock.h"
#include "testutil.h"

using namespace std::string_literals;

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// An MPEG-1 Layer III frame at 128 kbit/s and 44100 Hz: 417 bytes.
std::string mp3Frame(int protectionBit = 1) {
    std::string f = bytes({0xFF, 0xFA | protectionBit, 0x90, 0x00});
    f.resize(417, '\x55');
    return f;
}

// An ID3v2 tag of `total` bytes (header included) with the given flags.
std::string id3Tag(uint32_t total, int flags = 0) {
    const uint32_t size = total - ((flags & 0x10) ? 20 : 10);
    std::string t = "ID3";
    t += bytes({4, 0, flags, static_cast<int>((size >> 21) & 0x7F), static_cast<int>((size >> 14) & 0x7F),
                static_cast<int>((size >> 7) & 0x7F), static_cast<int>(size & 0x7F)});
    t.resize(total, '\0');
    return t;
}

// Two ADTS frames of 100 bytes each.
std::string adtsFrames() {
    std::string f = bytes({0xFF, 0xF1, 0x50, 0x80, (100 >> 3) & 0xFF, (100 & 7) << 5, 0xFC});
    f.resize(100, '\0');
    return f + f;
}

std::string padded(std::string head, size_t size, char fill = '\0') {
    head.resize(std::max(head.size(), size), fill);
    return head;
}

// Transport-stream packets of `stride` bytes, the first sync byte at `lead`.
std::string tsPackets(size_t stride, size_t lead, int count = 10) {
    std::string s(lead, '\x11');
    for (int i = 0; i < count; ++i) s += padded("\x47", stride, '\x22');
    return s;
}

struct SniffCase {
    const char* name;
    std::string data;
    const char* strict;
    const char* lenient;
};

std::vector<SniffCase> sniffCases() {
    const std::string frame = mp3Frame();
    const std::string riffWave = padded("RIFF\x24\0\0\0WAVEfmt "s, 64);
    return {
        {"tiny", "ID3", nullptr, nullptr},
        {"two_mp3_frames", frame + frame, ".mp3", ".mp3"},
        {"mp3_frames_other_protection", frame + mp3Frame(0), ".mp3", ".mp3"},
        {"one_mp3_header_then_garbage", padded(frame.substr(0, 4), 600, '\x13'), nullptr, ".mp3"},
        {"id3_then_mp3", id3Tag(300) + frame + frame, ".mp3", ".mp3"},
        {"id3_with_footer_then_mp3", id3Tag(300, 0x10) + frame + frame, ".mp3", ".mp3"},
        {"id3_then_zeros", padded(id3Tag(300), 2048), nullptr, ".mp3"},
        {"id3_past_buffer", id3Tag(4096).substr(0, 2048), nullptr, ".mp3"},
        {"id3_bad_size", padded("ID3\x04\0\0\x80\0\0\0"s, 64), nullptr, ".mp3"},
        {"id3_then_flac", id3Tag(40) + padded("fLaC", 40), ".flac", ".flac"},
        {"adts", adtsFrames(), ".aac", ".aac"},
        {"flac", padded("fLaC", 64), ".flac", ".flac"},
        {"riff_wave", riffWave, ".wav", ".wav"},
        {"rf64_wave", padded("RF64\xff\xff\xff\xffWAVE", 64), ".wav", ".wav"},
        {"bw64_wave", padded("BW64\0\0\0\0WAVE"s, 64), ".wav", ".wav"},
        {"riff_avi", padded("RIFF\0\0\0\0AVI LIST"s, 64), ".avi", ".avi"},
        {"rf64_avi_is_nothing", padded("RF64\0\0\0\0AVI LIST"s, 64), nullptr, nullptr},
        // RIFF decides alone: CDXA followed by MPEG frames is still nothing.
        {"riff_cdxa", padded("RIFF\0\0\0\0CDXA"s, 16) + frame + frame, nullptr, nullptr},
        {"riff_short", "RIFF\0\0\0\0WAV"s, nullptr, nullptr},
        {"wave64", padded(bytes({0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1,
                                 0x00, 0x00}) + std::string(8, '\0') + "wave", 64),
         ".wav", ".wav"},
        {"aiff", padded("FORM\0\0\0\0AIFF"s, 32), ".aiff", ".aiff"},
        {"aifc", padded("FORM\0\0\0\0AIFC"s, 32), ".aiff", ".aiff"},
        {"form_other", padded("FORM\0\0\0\08SVX"s, 32), nullptr, nullptr},
        {"caf", padded("caff\0\1\0\0"s, 32), ".caf", ".caf"},
        {"asf", padded(bytes({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE,
                              0x6C}), 64),
         ".asf", ".asf"},
        {"ogg_opus", padded(padded("OggS", 28) + "OpusHead", 64), ".opus", ".opus"},
        {"ogg_vorbis", padded(padded("OggS", 28) + "\x01vorbis", 64), ".ogg", ".ogg"},
        {"ogg_flac_is_nothing", padded(padded("OggS", 28) + "\x7F" "FLAC", 64), nullptr, nullptr},
        {"ogg_speex_is_nothing", padded(padded("OggS", 28) + "Speex   ", 64), nullptr, nullptr},
        {"ogg_short", padded("OggS", 34), nullptr, nullptr},
        {"matroska", padded(bytes({0x1A, 0x45, 0xDF, 0xA3}), 32), ".mkv", ".mkv"},
        {"mp4", padded("\0\0\0\x18" "ftypisom"s, 32), ".mp4", ".mp4"},
        {"flv", padded("FLV\x01\x05\0\0\0\x09"s, 32), ".flv", ".flv"},
        {"pack_mpeg2", padded(bytes({0, 0, 1, 0xBA, 0x44}), 32), ".mpg", ".mpg"},
        {"pack_mpeg1", padded(bytes({0, 0, 1, 0xBA, 0x21}), 32), ".mpg", ".mpg"},
        // A buffer that starts with 'F' but is not FLV skips the program-stream
        // test and still gets the transport-stream test.
        {"f_then_ts", "F" + tsPackets(188, 0).substr(1), ".ts", ".ts"},
        {"ts_188", tsPackets(188, 0), ".ts", ".ts"},
        {"ts_192", tsPackets(192, 5), ".ts", ".ts"},
        {"ts_204", tsPackets(204, 0), ".ts", ".ts"},
        {"ts_208_is_nothing", tsPackets(208, 0), nullptr, nullptr},
        {"ts_sync_at_207", tsPackets(188, 207), ".ts", ".ts"},
        {"ts_sync_at_208", tsPackets(188, 208), nullptr, nullptr},
        {"garbage", std::string(600, '\x13'), nullptr, nullptr},
    };
}

class SniffFormatTable : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffFormatTable, StrictAndLenient) {
    const SniffCase& c = GetParam();
    const auto* b = reinterpret_cast<const uint8_t*>(c.data.data());
    const char* strict = sniffFormat(b, c.data.size(), true);
    const char* lenient = sniffFormat(b, c.data.size(), false);
    EXPECT_STREQ(strict, c.strict);
    EXPECT_STREQ(lenient, c.lenient);
}

INSTANTIATE_TEST_SUITE_P(Cases, SniffFormatTable, ::testing::ValuesIn(sniffCases()),
                         [](const ::testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

TEST(SniffFormat, NoBufferAndShortBuffers) {
    EXPECT_EQ(sniffFormat(nullptr, 100, false), nullptr);
    const std::string flac = "fLaC";
    EXPECT_EQ(sniffFormat(reinterpret_cast<const uint8_t*>(flac.data()), 3, false), nullptr);
    EXPECT_STREQ(sniffFormat(reinterpret_cast<const uint8_t*>(flac.data()), 4, false), ".flac");
}

TEST(SniffFormat, TagAndFrameLengths) {
    const std::string tag = id3Tag(300) + id3Tag(50, 0x10);
    const auto* b = reinterpret_cast<const uint8_t*>(tag.data());
    EXPECT_EQ(id3TagLength(b, tag.size(), 0), 300u);
    EXPECT_EQ(id3TagLength(b, tag.size(), 300), 50u);
    EXPECT_EQ(id3TagLength(b, 9, 0), 0u);
    EXPECT_EQ(id3TagLength(b, tag.size(), 1), 0u);
    struct {
        std::string header;
        uint32_t length;
    } frames[] = {
        {bytes({0xFF, 0xFB, 0x90, 0x00}), 417},   // MPEG-1 Layer III 128k 44.1k
        {bytes({0xFF, 0xFB, 0x92, 0x00}), 418},   // padded
        {bytes({0xFF, 0xF3, 0x90, 0x00}), 72 * 80000 / 22050},  // MPEG-2 Layer III 80k 22.05k
        {bytes({0xFF, 0xFD, 0x90, 0x00}), 144 * 160000 / 44100},  // MPEG-1 Layer II 160k
        {bytes({0xFF, 0xFF, 0x90, 0x00}), (12 * 288000 / 44100) * 4},  // MPEG-1 Layer I 288k
        {bytes({0xFF, 0xFB, 0x00, 0x00}), 0},     // free format
        {bytes({0xFF, 0xFB, 0xF0, 0x00}), 0},     // bitrate index 15
        {bytes({0xFF, 0xFB, 0x9C, 0x00}), 0},     // rate index 3
        {bytes({0xFF, 0xEB, 0x90, 0x00}), 0},     // reserved version
        {bytes({0xFF, 0xF9, 0x90, 0x00}), 0},     // reserved layer
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::PrintToString(f.header));
        EXPECT_EQ(mpegAudioFrameLength(reinterpret_cast<const uint8_t*>(f.header.data()), 4, 0), f.length);
    }
    EXPECT_EQ(mpegAudioFrameLength(reinterpret_cast<const uint8_t*>(frames[0].header.data()), 3, 0), 0u);
}

// ---- files and addresses ----

class SniffFiles : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        testutil::writeFile(path, content);
        return path;
    }
    testutil::TempDir dir{"sniff"};
};

// The strict local sniff skips up to three tags; a fourth that ends inside the
// read buffer is left to the buffer sniff, which skips it too.
TEST_F(SniffFiles, LocalSniffSkipsTags) {
    const std::string frames = mp3Frame() + mp3Frame();
    const std::string bigTag = id3Tag(4096);
    EXPECT_STREQ(sniffLocalFile(write("three.bin", bigTag + bigTag + bigTag + frames)), ".mp3");
    EXPECT_STREQ(sniffLocalFile(write("four.bin", bigTag + bigTag + bigTag + id3Tag(100) + frames)), ".mp3");
    // A fourth tag that does not end inside the buffer: nothing (strict).
    EXPECT_EQ(sniffLocalFile(write("four_big.bin", bigTag + bigTag + bigTag + bigTag + frames)), nullptr);
    // A tag followed by zeros: strict nothing, lenient MP3.
    const std::string onlyTag = write("tag.bin", bigTag + std::string(4096, '\0'));
    EXPECT_EQ(sniffLocalFile(onlyTag), nullptr);
    EXPECT_STREQ(sniffAddress(utf8ToWide(onlyTag)), ".mp3");
    EXPECT_EQ(sniffLocalFile(dir.path()), nullptr);
    EXPECT_EQ(sniffLocalFile(dir.file("missing.bin")), nullptr);
    EXPECT_EQ(sniffLocalFile(""), nullptr);
    EXPECT_EQ(sniffLocalFile("http://127.0.0.1:9/a.mp3"), nullptr);
}

// A local result answers while the file keeps its size and last-write time;
// a changed file is sniffed again.
TEST_F(SniffFiles, LocalCacheFollowsSizeAndTime) {
    const std::string path = write("cached.bin", padded("fLaC", 100));
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_STREQ(sniffLocalFile(path), ".flac");
    // Same size and time, other content: the cache answers.
    testutil::writeFile(path, padded(bytes({0x1A, 0x45, 0xDF, 0xA3}), 100));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_STREQ(sniffLocalFile(path), ".flac");
    // Another size: sniffed again.
    testutil::writeFile(path, padded(bytes({0x1A, 0x45, 0xDF, 0xA3}), 101));
    EXPECT_STREQ(sniffLocalFile(path), ".mkv");
}

// Paths written with two leading separators are asked about once per 2 s,
// failures included.
TEST_F(SniffFiles, AttributeCacheOfDoubleSeparatorPaths) {
    platform::FakeClock clock;
    const std::string path = write("unc.bin", "abc");
    const std::string unc = "/" + path;  // "//..." names the same file here
    platform::FileInfo info;
    ASSERT_TRUE(cachedFileAttributes(unc, utf8ToWide(unc), info));
    EXPECT_EQ(info.size, 3);
    std::filesystem::remove(path);
    EXPECT_TRUE(cachedFileAttributes(unc, utf8ToWide(unc), info));
    EXPECT_FALSE(cachedFileAttributes(path, utf8ToWide(path), info));  // one separator: asked every time
    clock.advance(1999);
    EXPECT_TRUE(cachedFileAttributes(unc, utf8ToWide(unc), info));
    clock.advance(1);
    EXPECT_FALSE(cachedFileAttributes(unc, utf8ToWide(unc), info));
    write("unc.bin", "abcdef");
    EXPECT_FALSE(cachedFileAttributes(unc, utf8ToWide(unc), info));
    clock.advance(2000);
    ASSERT_TRUE(cachedFileAttributes(unc, utf8ToWide(unc), info));
    EXPECT_EQ(info.size, 6);
}

// A remote sniff costs one open and is remembered for 30 s while no other
// remote address is sniffed; an address that yields nothing is not remembered.
TEST_F(SniffFiles, RemoteSniffIsRememberedForThirtySeconds) {
    platform::FakeClock clock;
    testutil::MemoryOpener opener;
    const std::string flv = "http://memory.test/stream";
    const std::string other = "https://memory.test/other?x=1";
    opener.add(flv, padded("FLV\x01\x05\0\0\0\x09"s, 4000));
    opener.add(other, padded("fLaC", 100));
    opener.add("http://memory.test/empty", "");
    EXPECT_STREQ(sniffAddress(utf8ToWide(flv)), ".flv");
    EXPECT_STREQ(sniffAddress(utf8ToWide(flv)), ".flv");
    EXPECT_EQ(opener.opens(flv), 1);
    EXPECT_LE(opener.stats(flv).bytesRead, 2048u);
    clock.advance(29999);
    EXPECT_STREQ(sniffAddress(utf8ToWide(flv)), ".flv");
    EXPECT_EQ(opener.opens(flv), 1);
    clock.advance(1);
    EXPECT_STREQ(sniffAddress(utf8ToWide(flv)), ".flv");
    EXPECT_EQ(opener.opens(flv), 2);
    // Another remote address replaces the remembered one.
    EXPECT_STREQ(sniffAddress(utf8ToWide(other)), ".flac");
    EXPECT_STREQ(sniffAddress(utf8ToWide(flv)), ".flv");
    EXPECT_EQ(opener.opens(flv), 3);
    EXPECT_EQ(sniffAddress(utf8ToWide("http://memory.test/empty")), nullptr);
    EXPECT_EQ(sniffAddress(utf8ToWide("http://memory.test/empty")), nullptr);
    EXPECT_EQ(opener.opens("http://memory.test/empty"), 2);
    EXPECT_EQ(sniffAddress(u""), nullptr);
}

// Remote content that sniffs as WAV is read on to its first 64 KiB from the
// same source, and kept with the remembered result: asking for those bytes
// again opens nothing. Data that arrives in short pieces is read on piece by
// piece; content that ends sooner gives what there is; other kinds keep no bytes.
TEST_F(SniffFiles, RemoteWavKeepsItsFirst64KiB) {
    platform::FakeClock clock;
    testutil::MemoryOpener opener;
    std::string wav = "RIFF\x24\0\0\0WAVEfmt "s;
    for (int i = 0; i < 100000; ++i) wav.push_back(static_cast<char>(i * 31));
    opener.add("http://memory.test/a.wav", wav);
    testutil::MemoryMedia pieces;
    pieces.prefix = wav;
    pieces.size = wav.size();
    pieces.knownSize = false;
    pieces.maxReadBytes = 1000;
    opener.addMedia("http://memory.test/pieces", pieces);
    opener.add("http://memory.test/short", wav.substr(0, 5000));
    opener.add("http://memory.test/flac", padded("fLaC", 100000));

    for (const char* address : {"http://memory.test/a.wav", "http://memory.test/pieces"}) {
        SCOPED_TRACE(address);
        EXPECT_STREQ(sniffAddress(utf8ToWide(address)), ".wav");
        const auto lead = remoteWavLead(utf8ToWide(address));
        ASSERT_TRUE(lead);
        EXPECT_EQ(*lead, std::vector<uint8_t>(wav.begin(), wav.begin() + 65536));
        EXPECT_EQ(opener.opens(address), 1);
        EXPECT_EQ(opener.stats(address).bytesRead, 65536u);
    }
    // Asked first, the bytes come with the sniff's one open.
    const auto shortLead = remoteWavLead(u"http://memory.test/short");
    ASSERT_TRUE(shortLead);
    EXPECT_EQ(shortLead->size(), 5000u);
    EXPECT_STREQ(sniffAddress(u"http://memory.test/short"), ".wav");
    EXPECT_EQ(opener.opens("http://memory.test/short"), 1);

    EXPECT_FALSE(remoteWavLead(u"http://memory.test/flac"));
    EXPECT_LE(opener.stats("http://memory.test/flac").bytesRead, 2048u);
    EXPECT_FALSE(remoteWavLead(utf8ToWide(write("local.wav", wav))));
    EXPECT_FALSE(remoteWavLead(u""));
}

TEST_F(SniffFiles, MatchesExtensionContentBeforeName) {
    testutil::MemoryOpener opener;
    const std::string mkvNamedMp3 = write("film.mp3", padded(bytes({0x1A, 0x45, 0xDF, 0xA3}), 64));
    EXPECT_TRUE(matchesExtension(mkvNamedMp3, {".mkv", ".webm"}));
    EXPECT_FALSE(matchesExtension(mkvNamedMp3, {".mp3"}));
    // An upper-case MP4 name holding MP4, asked for {".mov"}: ".mov" stands for ".mp4".
    const std::string mp4 = write("CLIP.MP4", padded("\0\0\0\x18" "ftypisom"s, 64));
    EXPECT_TRUE(matchesExtension(mp4, {".mov"}));
    // Unrecognised content: judged by the name (A-Z of the address folded).
    const std::string junk = write("junk.MKV", std::string(64, '\x13'));
    EXPECT_TRUE(matchesExtension(junk, {".mkv"}));
    EXPECT_FALSE(matchesExtension(junk, {".avi"}));
    // A remote name with a query, by name alone, without any open.
    EXPECT_TRUE(matchesExtension("https://memory.test/a/Track.M4A?token=1.mp3", {".m4a"}));
    EXPECT_FALSE(matchesExtension("https://memory.test/a/Track.M4A?token=1.mp3", {".mp3"}));
    // A known media extension that is not listed: no sniff either.
    opener.add("http://memory.test/a.ogg", padded("FLV\x01\x05\0\0\0\x09"s, 64));
    EXPECT_FALSE(matchesExtension("http://memory.test/a.ogg", {".flv"}));
    EXPECT_EQ(opener.opens("http://memory.test/a.ogg"), 0);
    // No known extension: the lenient sniff of the first bytes decides.
    opener.add("http://memory.test/play.php?id=3", padded("FLV\x01\x05\0\0\0\x09"s, 64));
    EXPECT_TRUE(matchesExtension("http://memory.test/play.php?id=3", {".flv"}));
    EXPECT_FALSE(matchesExtension("http://memory.test/play.php?id=3", {".mp4"}));
    EXPECT_EQ(opener.opens("http://memory.test/play.php?id=3"), 1);
}

TEST_F(SniffFiles, HtmlPages) {
    struct {
        const char* text;
        bool html;
    } cases[] = {
        {"<!DOCTYPE html><html>", true},
        {"\xEF\xBB\xBF \r\n\t<HTML lang=cs>", true},
        {"<?xml version=\"1.0\"?><head>", true},
        {"<TITLE>x</TITLE>", true},
        {"<svg><body>", true},
        {"<svg></svg>  ", false},
        {"html <html>", false},
        {" \n\t\r   ", false},
        {"<html", false},  // fewer than 6 bytes
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looksLikeHtmlPage(utf8ToWide(write("page" + std::to_string(i++), c.text))), c.html);
    }
    EXPECT_FALSE(looksLikeHtmlPage(u""));
    EXPECT_FALSE(looksLikeHtmlPage(utf8ToWide(dir.file("missing"))));
}

TEST(SniffKinds, StockDecoderFormats) {
    for (const char* k : {".mp3", ".wav", ".flac", ".aiff"}) EXPECT_TRUE(isStockDecoderFormat(k)) << k;
    for (const char* k : {".ogg", ".mp4", ".aac", ".MP3"}) EXPECT_FALSE(isStockDecoderFormat(k)) << k;
    EXPECT_FALSE(isStockDecoderFormat(nullptr));
}

// Real files made by ffmpeg sniff as their kind.
TEST(SniffFixtures, FfmpegFilesSniffAsTheirKind) {
    const std::string sine = "-f lavfi -i sine=f=440:d=0.5:sample_rate=48000 ";
    const struct {
        const char* name;
        std::string args;
        const char* kind;
    } cases[] = {
        {"sniff.m4a", sine + "-c:a aac", ".mp4"},
        {"sniff.flv", sine + "-c:a aac", ".flv"},
        {"sniff.opus", sine + "-c:a libopus", ".opus"},
        {"sniff.ogg", sine + "-c:a libvorbis", ".ogg"},
        {"sniff.wma", sine + "-c:a wmav2", ".asf"},
        {"sniff.aac", sine + "-c:a aac -f adts", ".aac"},
        {"sniff_tagged.mp3", sine + "-c:a libmp3lame -metadata title=x -id3v2_version 3", ".mp3"},
        {"sniff.flac", sine + "-c:a flac", ".flac"},
        {"sniff.ac3", sine + "-c:a ac3", ".ac3"},
        {"sniff.mka", sine + "-c:a flac", ".mkv"},
        {"sniff.ts", sine + "-c:a mp2", ".ts"},
        {"sniff.mpg", sine + "-c:a mp2 -f mpeg", ".mpg"},
        {"sniff.avi", sine + "-c:a pcm_s16le", ".avi"},
        {"sniff.caf", sine + "-c:a pcm_s16le", ".caf"},
        {"sniff.aiff", sine + "-c:a pcm_s16be", ".aiff"},
        {"sniff.wav", sine + "-c:a pcm_s16le", ".wav"},
        {"sniff.dts", sine + "-ac 2 -strict -2 -c:a dca -f dts", ".dts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testutil::mediaFixture(c.name, c.args);
        EXPECT_STREQ(sniffLocalFile(path), c.kind);
        EXPECT_STREQ(sniffAddress(utf8ToWide(path)), c.kind);
    }
}

}  // namespace
