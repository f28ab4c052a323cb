// The stream probe over ffmpeg's transport and program streams and over
// crafted streams: names, channels, rates, languages, exclusions and limits.
#include <gtest/gtest.h>

#include <climits>

#include "containers/mpeg/probe.h"
#include "media.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"

namespace {

using mpegtest::bytes;
using mpegtest::BytesFile;

// Runs the two steps in the order they depend on each other: the sniff fills in the size, the
// layouts and the start of the data, which the probe then takes. An unrecognised container gives
// an empty list, the same answer as a container without audio.
std::vector<MpegStreamInfo> probe(ByteReader reader) {
    int64_t size = 0, dataStart = 0;
    bool isTs = false;
    TsLayout ts;
    CdxaLayout cdxa;
    if (!sniffMpegContainer(reader, size, isTs, ts, dataStart, cdxa)) return {};
    return probeMpegStreams(reader, isTs, ts, cdxa, dataStart, size);
}
std::vector<MpegStreamInfo> probePath(const std::string& path) {
    return probe(ByteReader{openFileByteSource(utf8ToWide(path)), 0});
}
// The source has a known size here; a test that needs an unknown one hands its own reader to
// probe().
std::vector<MpegStreamInfo> probeBytes(const std::string& content) { return probe(mpegtest::memoryReader(content)); }

// Input and channel options shared by the fixtures. Each case appends its own arguments, and
// ffmpeg takes the last value of a repeated option, so a later "-ac 6" overrides the "-ac 2" here.
const char* const kStereo = "-f lavfi -i sine=f=440:d=2:sample_rate=48000 -ac 2";

// One ffmpeg output and the single stream expected from it. The id is the PID in a transport
// stream, the PES stream id in a program stream (0xC0), or 0xBD followed by the sub-stream number
// for private stream 1 (0xBD80). probed tells that the stream's own bytes gave the details;
// playable is independent of it: E-AC-3 is probed but not playable, LATM playable but not probed,
// with channels and rate left at 0.
struct FixtureCase {
    const char* name;
    std::string file;
    std::string args;
    int32_t id;
    const char* codec;
    int32_t channels;
    int32_t rate;
    bool playable;
    bool probed;
};
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

class ProbeFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ProbeFixtures, NamesTheAudioStream) {
    const FixtureCase& c = GetParam();
    const auto streams = probePath(testutil::mediaFixture(c.file, std::string(kStereo) + " " + c.args));
    // This must stop the test on failure, because the checks below index the first stream.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].id, c.id);
    EXPECT_EQ(streams[0].codec, c.codec);
    EXPECT_EQ(streams[0].channels, c.channels);
    EXPECT_EQ(streams[0].sampleRate, c.rate);
    EXPECT_EQ(streams[0].playable, c.playable);
    EXPECT_EQ(streams[0].probed, c.probed);
}

// The same codec appears in several containers on purpose: AC-3 must come out alike from 188-byte
// packets, 192-byte packets, the system B signalling and a VOB, with only the id changing. The DTS
// rows need "-strict -2" because ffmpeg's encoder for it is experimental. The first field also
// becomes the test's name, so it has to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, ProbeFixtures,
    ::testing::Values(
        FixtureCase{"Ac3Ts", "probe-ac3.ts", "-c:a ac3", 0x100, "AC-3", 2, 48000, true, true},
        FixtureCase{"Ac3SurroundTs", "probe-ac3-51.ts", "-ac 6 -c:a ac3", 0x100, "AC-3", 6, 48000, true, true},
        FixtureCase{"Eac3Ts", "probe-eac3.ts", "-c:a eac3", 0x100, "E-AC-3", 2, 48000, false, true},
        FixtureCase{"Mp2Ts", "probe-mp2.ts", "-c:a mp2", 0x100, "MPEG audio", 2, 48000, true, true},
        FixtureCase{"Mp3Ts", "probe-mp3.ts", "-c:a libmp3lame", 0x100, "MPEG audio", 2, 48000, true, true},
        FixtureCase{"AdtsTs", "probe-adts.ts", "-c:a aac", 0x100, "AAC", 2, 48000, true, true},
        FixtureCase{"LatmTs", "probe-latm.ts", "-c:a aac -mpegts_flags latm", 0x100, "AAC (LATM)", 0, 0, true, false},
        FixtureCase{"SystemBAc3Ts", "probe-sysb.ts", "-c:a ac3 -mpegts_flags system_b", 0x100, "AC-3", 2, 48000,
                    true, true},
        FixtureCase{"DtsTs", "probe-dts.ts", "-c:a dca -strict -2", 0x100, "DTS", 2, 48000, false, true},
        FixtureCase{"M2ts", "probe-ac3.m2ts", "-c:a ac3 -mpegts_m2ts_mode 1 -f mpegts", 0x1100, "AC-3", 2, 48000, true,
                    true},
        // Blu-ray LPCM is named by its stream type, never by what its samples pass for
        FixtureCase{"BlurayLpcmM2ts", "probe-lpcm.m2ts", "-c:a pcm_bluray -mpegts_m2ts_mode 1 -f mpegts", 0x1100,
                    "PCM", 0, 0, false, false},
        FixtureCase{"Ac3Vob", "probe-ac3.vob", "-c:a ac3 -f vob", 0xBD80, "AC-3", 2, 48000, true, true},
        FixtureCase{"LpcmVob", "probe-lpcm.vob", "-c:a pcm_dvd -f vob", 0xBDA0, "PCM", 2, 48000, true, true},
        FixtureCase{"DtsVob", "probe-dts.vob", "-c:a dca -strict -2 -f vob", 0xBD88, "DTS", 2, 48000, false, true},
        FixtureCase{"Mpeg1Ps", "probe-mp2.mpg", "-c:a mp2 -f mpeg", 0xC0, "MPEG audio", 2, 48000, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The video is mapped first, so the expected two entries show that it is left out and that the
// audio streams keep their order.
TEST(Probe, LanguageTwoStreamsAndVideo) {
    const std::string path = testutil::mediaFixture(
        "probe-two.ts", "-f lavfi -i sine=d=1 -f lavfi -i sine=f=880:d=1 -f lavfi -i color=s=64x48:d=1 -map 2 -map 0 "
                        "-map 1 -c:v mpeg2video -c:a:0 ac3 -c:a:1 mp2 -metadata:s:a:0 language=ces "
                        "-metadata:s:a:1 language=eng");
    const auto streams = probePath(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "AC-3");
    EXPECT_EQ(streams[0].language, "ces");
    EXPECT_EQ(streams[1].codec, "MPEG audio");
    EXPECT_EQ(streams[1].language, "eng");
    EXPECT_NE(streams[0].id, streams[1].id);
}

// Elementary frames of a codec, made by ffmpeg.
std::string elementary(const std::string& name, const std::string& args) {
    // The extension of the name makes ffmpeg write the bare frames without a container, ready to
    // be packed by the builders.
    return testutil::readFile(testutil::mediaFixture(name, std::string(kStereo) + " " + args));
}

// A TS of one program whose PMT lists the streams; each audio PID carries data.
std::string transport(const std::vector<mpegtest::PmtStream>& streams, const std::string& data, int packetSize = 188,
                      bool withPat = true) {
    mpegtest::TsWriter w(packetSize);
    if (withPat) {
        w.section(0, mpegtest::patSection({{1, 0x1000}}));
        w.section(0x1000, mpegtest::pmtSection(streams));
    }
    // Every listed PID gets the same bytes, stream id and time stamp, so differences between the
    // results come from the PMT entries alone. The cuts at 4000 bytes ignore frame limits, so a
    // frame can run over into the next PES packet.
    for (size_t at = 0; at < data.size(); at += 4000)
        for (const auto& s : streams) w.pes(s.pid, mpegtest::pesPacket(0xC0, data.substr(at, 4000), 90000));
    return w.data();
}

TEST(Probe, TeletextIsExcludedAndTheFirstValidLanguageWins) {
    const std::string ac3 = elementary("probe-es.ac3", "-c:a ac3");
    // The first language code starts with the byte 0x01 and is no valid code, so "slk" is the
    // first usable one and "eng" comes too late.
    const std::string twoLanguages = bytes({0x0A, 4, 0x01, 'x', 'y', 0}) + mpegtest::languageDescriptor("slk") +
                                     mpegtest::languageDescriptor("eng");
    // All three PIDs carry real AC-3. The second and third are dropped for their teletext (0x56)
    // and subtitling (0x59) descriptors, even though the second has the AC-3 stream type 0x81.
    const auto streams = probeBytes(transport(
        {{0x81, 0x100, twoLanguages}, {0x81, 0x101, bytes({0x56, 5, 'c', 'e', 's', 0x09, 0x00})},
         {0x06, 0x102, bytes({0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1})}},
        ac3));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].id, 0x100);
    EXPECT_EQ(streams[0].language, "slk");
}

TEST(Probe, StreamTypeNamesUnprobedStreams) {
    // A repeated 0x5A holds no sync word of an audio codec, which leaves the stream type as the
    // only source of a name.
    const std::string junk(20000, '\x5A');
    const auto streams = probeBytes(transport(
        {{0x0F, 0x100, ""}, {0x06, 0x101, ""}, {0x80, 0x102, ""}, {0x84, 0x103, ""}, {0x83, 0x104, ""},
         {0x86, 0x105, ""}, {0x91, 0x106, ""}, {0x04, 0x107, ""}},
        junk));
    std::vector<std::string> codecs;
    for (const auto& s : streams) {
        codecs.push_back(s.codec);
        EXPECT_FALSE(s.probed) << s.codec;
        EXPECT_EQ(s.channels, 0);
        EXPECT_EQ(s.sampleRate, 0);
    }
    // 0x06 and (in a 188-byte TS) 0x80 name nothing
    EXPECT_EQ(codecs, (std::vector<std::string>{"AAC", "E-AC-3", "TrueHD", "DTS", "AC-3", "MPEG audio"}));
    EXPECT_TRUE(streams[0].playable);
    EXPECT_FALSE(streams[1].playable);
    EXPECT_FALSE(streams[2].playable);
    EXPECT_FALSE(streams[3].playable);
    EXPECT_TRUE(streams[4].playable);
}

// The PMT and the payload are the same in both halves; only the packet size decides whether 0x80
// is listed.
TEST(Probe, Type0x80IsPcmOnlyIn192BytePackets) {
    const std::string junk(5000, '\x5A');
    EXPECT_TRUE(probeBytes(transport({{0x80, 0x100, ""}}, junk, 188)).empty());
    const auto m2ts = probeBytes(transport({{0x80, 0x100, ""}}, junk, 192));
    ASSERT_EQ(m2ts.size(), 1u);
    EXPECT_EQ(m2ts[0].codec, "PCM");
    EXPECT_FALSE(m2ts[0].playable);
}

// With unrecognisable bytes the same stream type is left out of the list, so here the name can
// only come from the AC-3 frames.
TEST(Probe, StreamType0x06IsListedWhenItsBytesProbe) {
    const std::string ac3 = elementary("probe-es.ac3", "-c:a ac3");
    const auto streams = probeBytes(transport({{0x06, 0x100, ""}}, ac3));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "AC-3");
    EXPECT_TRUE(streams[0].probed);
}

TEST(Probe, AtMost32StreamsAnd16Programs) {
    std::vector<mpegtest::PmtStream> many;
    // The section stays within one packet: 33 entries of 5 bytes with 9 bytes before them, a
    // 3-byte header and a 4-byte CRC make 181 bytes, 182 with the pointer field, of the 184
    // available.
    for (int i = 0; i < 33; ++i) many.push_back({0x81, 0x100 + i, ""});
    EXPECT_EQ(probeBytes(transport(many, std::string(3000, '\x5A'))).size(), 32u);

    // 17 programs, each PMT naming one AC-3 PID: the 17th program is not read
    mpegtest::TsWriter w;
    std::vector<std::pair<int, int>> programs;
    // Program p has its PMT on PID 0x1000 + p and its audio on 0x200 + p, so the last stream
    // listed, 0x210, belongs to program 16.
    for (int p = 1; p <= 17; ++p) programs.emplace_back(p, 0x1000 + p);
    w.section(0, mpegtest::patSection(programs));
    for (int p = 1; p <= 17; ++p) w.section(0x1000 + p, mpegtest::pmtSection({{0x81, 0x200 + p, ""}}));
    for (int p = 1; p <= 17; ++p) w.pes(0x200 + p, mpegtest::pesPacket(0xBD, std::string(500, '\x5A'), 0));
    const auto streams = probeBytes(w.data());
    ASSERT_EQ(streams.size(), 16u);
    // 0x211 of program 17 is missing although its PMT and data are in the stream.
    EXPECT_EQ(streams.back().id, 0x210);
}

TEST(Probe, WithoutPatMpegAudioIsFoundByItsPesStreams) {
    const std::string mp2 = elementary("probe-es.mp2", "-c:a mp2");
    mpegtest::TsWriter w;
    w.raw(std::string(188 * 3, '\0'));  // junk before, no PAT anywhere
    // one TS packet per PES: the fallback collects from unit-start packets only
    for (size_t at = 0; at < mp2.size(); at += 170) w.pes(0x44, mpegtest::pesPacket(0xC0, mp2.substr(at, 170), 0));
    // The second round hides the size of the source, so the fallback must not depend on knowing
    // it.
    for (bool streamMode : {false, true}) {
        const auto streams = probe(mpegtest::memoryReader(w.data(), !streamMode));
        ASSERT_EQ(streams.size(), 1u) << streamMode;
        EXPECT_EQ(streams[0].id, 0x44);
        EXPECT_EQ(streams[0].codec, "MPEG audio");
        // No PMT named a type, so it stays 0 and the codec comes from the bytes.
        EXPECT_EQ(streams[0].streamType, 0);
        EXPECT_TRUE(streams[0].probed);
    }
}

TEST(Probe, StopsOnceThePmtsShowNoAudio) {
    // a video-only PMT; the scan must not wander through the rest of the file
    mpegtest::TsWriter w;
    w.section(0, mpegtest::patSection({{1, 0x1000}}));
    w.section(0x1000, mpegtest::pmtSection({{0x1B, 0x100, ""}}));
    for (int i = 0; i < 2000; ++i) w.packet(0x100, i % 50 == 0, std::string(184, '\0'));
    // The sniff and the probe are called directly here because probe() takes its reader by value,
    // and the final position would be lost with the copy.
    ByteReader reader = mpegtest::memoryReader(w.data());
    int64_t size = 0, dataStart = 0;
    bool isTs = false;
    TsLayout ts;
    CdxaLayout cdxa;
    ASSERT_TRUE(sniffMpegContainer(reader, size, isTs, ts, dataStart, cdxa));
    EXPECT_TRUE(probeMpegStreams(reader, isTs, ts, cdxa, dataStart, size).empty());
    // The PAT and the PMT take one packet each, so the position ends at 376 bytes, right behind
    // the PMT and before the 2000 video packets.
    EXPECT_EQ(reader.position, 188u * 2);
}

// Puts a pack header before each packet and zeros, which contain no start code, behind the last
// one.
std::string dvdStream(const std::vector<std::string>& packets) {
    std::string ps;
    for (const std::string& p : packets) ps += mpegtest::packHeader() + p;
    return ps + std::string(2000, '\0');
}

TEST(Probe, DvdSubStreams) {
    const std::string ac3 = elementary("probe-es.ac3", "-c:a ac3");
    std::vector<std::string> packets;
    for (size_t at = 0; at < ac3.size(); at += 2000) {
        packets.push_back(mpegtest::privateStreamPacket(0x80, ac3.substr(at, 2000), 0));
        // Silent samples have no pattern to recognise, so the details of this stream rest on its
        // header byte: 0x01 stands for 48000 Hz and two channels.
        packets.push_back(mpegtest::privateStreamPacket(0xA0, std::string(2000, '\0'), 0, 0x01));
        packets.push_back(mpegtest::privateStreamPacket(0x88, std::string(2000, '\x5A'), 0));
        packets.push_back(mpegtest::privateStreamPacket(0x20, std::string(500, '\x5A'), 0));  // a subtitle: stepped over
    }
    const auto streams = probeBytes(dvdStream(packets));
    // The streams are listed in the order they first appear, not by id: 0xA0 comes before 0x88.
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].id, 0xBD80);
    EXPECT_EQ(streams[0].codec, "AC-3");
    EXPECT_TRUE(streams[0].probed);
    EXPECT_EQ(streams[1].id, 0xBDA0);
    EXPECT_EQ(streams[1].codec, "PCM");
    EXPECT_EQ(streams[1].channels, 2);
    EXPECT_EQ(streams[1].sampleRate, 48000);
    EXPECT_TRUE(streams[1].probed);
    // DTS bytes that do not probe: named by the sub-stream; nothing here decodes DTS
    EXPECT_EQ(streams[2].id, 0xBD88);
    EXPECT_EQ(streams[2].codec, "DTS");
    EXPECT_FALSE(streams[2].playable);
    EXPECT_FALSE(streams[2].probed);
    EXPECT_EQ(streams[2].channels, 0);
}

// In 0x15 the low three bits are 5, giving 5 + 1 = 6 channels, and bits 4 and 5 hold 1, giving
// 96000 Hz. In 0x81 they hold 1 and 0: two channels at 48000 Hz. The top bits 11 of 0xC1 and the
// rate bits 10 of 0x21 are not accepted, which leaves channels and rate at 0, yet the stream is
// still listed as playable PCM.
TEST(Probe, LpcmHeaderByteGivesRateAndChannels) {
    for (auto [header, channels, rate, probed] :
         std::vector<std::tuple<int, int, int, bool>>{{0x15, 6, 96000, true}, {0x81, 2, 48000, true},
                                                      {0xC1, 0, 0, false}, {0x21, 0, 0, false}}) {
        const auto streams = probeBytes(dvdStream({mpegtest::privateStreamPacket(0xA1, std::string(3000, '\0'), 0,
                                                                                  header)}));
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].codec, "PCM");
        EXPECT_EQ(streams[0].channels, channels) << header;
        EXPECT_EQ(streams[0].sampleRate, rate) << header;
        EXPECT_EQ(streams[0].probed, probed) << header;
        EXPECT_TRUE(streams[0].playable);
    }
}

TEST(Probe, PacketAcrossProgramStreamChunks) {
    // audio PES packets straddle the 256 KiB chunk boundaries
    const std::string mp2 = elementary("probe-es.mp2", "-c:a mp2");
    // The pack header (14 bytes) and the video packet (9 + 262044) end at 262067, so the first
    // audio packet starts 77 bytes before the boundary at 262144: its 14-byte header and 63
    // payload bytes lie before it, the rest behind. The video packet is too long for the 16-bit
    // length field, which is therefore 0 and does not tell where the audio begins.
    std::string ps = mpegtest::packHeader() + mpegtest::pesPacket(0xE0, std::string(262144 - 100, '\0'));
    for (size_t at = 0; at < mp2.size(); at += 3000) ps += mpegtest::pesPacket(0xC0, mp2.substr(at, 3000), 0);
    const auto streams = probeBytes(ps);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].id, 0xC0);
    EXPECT_TRUE(streams[0].probed);
}

TEST(Probe, CdxaProgramStream) {
    const std::string mp2 = elementary("probe-es.mp2", "-c:a mp2");
    std::string ps;
    // Each round adds 12 + 14 + 2000 = 2026 bytes while a sector holds 2324, so packets run across
    // sectors and are readable only once the 28 bytes of sector framing between the payloads are
    // taken out.
    for (size_t at = 0; at < mp2.size(); at += 2000)
        ps += mpegtest::packHeader(false) + mpegtest::pesPacket(0xC0, mp2.substr(at, 2000), 0);
    const auto streams = probeBytes(mpegtest::cdxaWrap(ps));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "MPEG audio");
    EXPECT_TRUE(streams[0].probed);
}

// The second call passes the limit and is taken only in part: with 16384 bytes allowed, 6384 of
// its 10000 fit. The third finds the sample full and must leave it unchanged.
TEST(SampleBytes, AtMost16KiB) {
    MpegStreamCandidate c;
    const std::string chunk(10000, 'x');
    appendSampleBytes(c, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    appendSampleBytes(c, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    EXPECT_EQ(c.sampleBytes.size(), kMpegSampleBytes);
    appendSampleBytes(c, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    EXPECT_EQ(c.sampleBytes.size(), kMpegSampleBytes);
}

}  // namespace
