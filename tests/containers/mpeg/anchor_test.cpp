// Time anchoring at opening over the scripted stream: an HLS stream asked to
// start at 600 s of a film from a segment that begins at 596 s, with and
// without video, with time stamps that are film time or not; and the
// correction of an AAC stream's first time stamp.
#include <gtest/gtest.h>

#include "containers/mpeg/mpegts.h"
#include "logcapture.h"
#include "media.h"
#include "memsource.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"
#include "scriptedstream.h"

namespace {

using mpegtest::EsTrack;

constexpr int64_t kTicks = 90000;
const char* const kTone = "-f lavfi -i sine=f=440:d=6:sample_rate=48000 -ac 2";

std::vector<std::string> ac3Frames() {
    return testutil::mediaPackets(testutil::mediaFixture("anchor-tone.ac3", std::string(kTone) + " -c:a ac3"));
}

// A TS of 6 s of AC-3 whose first audio mark is at `audioSeconds`, behind a
// video PES at `videoSeconds` (no video stream when negative).
std::string filmStream(double videoSeconds, double audioSeconds) {
    std::vector<EsTrack> tracks;
    if (videoSeconds >= 0) {
        EsTrack video;
        video.pid = 0x101;
        video.streamType = 0x02;
        video.streamId = 0xE0;
        video.frames = {std::string(300, '\x55')};
        video.firstPts = std::llround(videoSeconds * kTicks);
        tracks.push_back(video);
    }
    EsTrack audio;
    audio.frames = ac3Frames();
    audio.firstPts = std::llround(audioSeconds * kTicks);
    tracks.push_back(audio);
    return mpegtest::transportOf(tracks);
}

struct AnchorCase {
    const char* name;
    double videoSeconds;    // -1: no video
    double audioSeconds;
    double timeZeroSeconds;  // -1: time zero stays the first audio mark
    uint64_t dropFrames;
    uint64_t silenceFrames;
    const char* line;
};
void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class Anchoring : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(Anchoring, TimeZeroAndTheFramesToDropOrFill) {
    const AnchorCase& c = GetParam();
    testutil::LogCapture log;
    testutil::MemoryOpener opener;
    auto stream = std::make_shared<testutil::ScriptedStream>(filmStream(c.videoSeconds, c.audioSeconds));
    stream->finish();
    stream->setSegments({{596, 10, 0}}, 600, 596);
    opener.addSource("mem://film.ts", [stream] { return stream->open(); });
    MpegTs reader;
    ASSERT_TRUE(reader.open(u"mem://film.ts", -1));
    EXPECT_EQ(reader.firstMark, std::llround(c.audioSeconds * kTicks));
    EXPECT_EQ(reader.timeZero, c.timeZeroSeconds < 0 ? -1 : std::llround(c.timeZeroSeconds * kTicks));
    EXPECT_EQ(reader.dropFrames, c.dropFrames);
    EXPECT_EQ(reader.silenceFrames, c.silenceFrames);
    EXPECT_EQ(reader.cursor, 0u);
    EXPECT_EQ(log.count(c.line), 1u) << log.text();
    // the output begins at the target
    const size_t frames = ac3Frames().size() * 1536;
    EXPECT_EQ(mpegtest::decodeAll(reader).size() / 2, frames - c.dropFrames + c.silenceFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Hls, Anchoring,
    ::testing::Values(
        AnchorCase{"WholeSegmentWithFilmTime", 596.0, 595.9, 600.0, 196800, 0,
                   "MpegTs: tok zacina CELYM segmentem (596.000 s), ne strihem na cil (600.000 s): nula casu je cil, "
                   "4.000 s pred nim se preskoci"},
        AnchorCase{"AudioBeforeVideoIsDropped", 596.0, 595.9, 600.0, 196800, 0,
                   "MpegTs: zvuk - tok od 600.000 s filmu, nula casu = prvni znacka obrazu; zvuk zacina -4.100 s od "
                   "ni => zvuk pred obrazem se preskoci"},
        AnchorCase{"ServerCutAtTheTarget", 600.0, 599.9, 600.0, 4800, 0,
                   "MpegTs: prvni znacka toku je 600.000 s v ose znacek; cil 600.000 s, hranice segmentu 596.000 s => "
                   "tok zacina na cili (server strihl), kotva beze zmeny"},
        AnchorCase{"MarksThatAreNotFilmTime", 10.0, 9.9, 10.0, 4800, 0,
                   "MpegTs: prvni znacka toku je 10.000 s v ose znacek; cil 600.000 s, hranice segmentu 596.000 s => "
                   "znacky nejsou cas filmu, kotva zustava na prvni znacce"},
        AnchorCase{"AudioAfterVideoGetsSilenceFirst", 600.0, 600.2, 600.0, 0, 9600,
                   "zvuk zacina +0.200 s od ni => do prvniho zvuku ticho"},
        AnchorCase{"AudioOnlyDropsToTheTarget", -1, 596.0, -1, 192000, 0,
                   "MpegTs: zvuk - tok bez obrazu od 600.000 s filmu, segment zacina na 596.000 s: preskoci se 4.000 s "
                   "k cili"},
        AnchorCase{"AudioOfAnotherTimeAxis", 596.0, 700.0, -1, 0, 0,
                   "MpegTs: zvuk - prvni znacka zvuku je +100.0 s od nuly casu, to neni tenhle tok; kotva zustava "
                   "prvni znacka zvuku"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Anchoring, NothingWithoutAStartTarget) {
    testutil::LogCapture log;
    // a file, and a stream started at its beginning
    const mpegtest::BytesFile file(filmStream(596.0, 595.9));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_EQ(reader.timeZero, -1);
    EXPECT_EQ(reader.dropFrames, 0u);
    testutil::MemoryOpener opener;
    auto stream = std::make_shared<testutil::ScriptedStream>(filmStream(596.0, 595.9));
    stream->finish();
    stream->setSegments({{596, 4, 0}}, 0, 596);
    opener.addSource("mem://film.ts", [stream] { return stream->open(); });
    ASSERT_TRUE(reader.open(u"mem://film.ts", -1));
    EXPECT_EQ(reader.timeZero, -1);
    EXPECT_EQ(reader.dropFrames + reader.silenceFrames, 0u);
    EXPECT_EQ(log.count("MpegTs: zvuk"), 0u) << log.text();
}

TEST(FirstVideoMark, TheFirstProgrammeNotTheNetworkTable) {
    // a PAT whose first entry is program 0 (the network PID) before the programme
    mpegtest::TsWriter w;
    w.section(0, mpegtest::patSection({{0, 0x10}, {1, 0x1000}}));
    w.section(0x10, mpegtest::pmtSection({{0x81, 0x100, ""}}));  // a bogus table on the network PID
    w.section(0x1000, mpegtest::pmtSection({{0x02, 0x101, ""}, {0x81, 0x100, ""}}));
    w.pes(0x101, mpegtest::pesPacket(0xE0, std::string(300, '\x55'), 596 * kTicks));
    for (const std::string& f : ac3Frames()) w.pes(0x100, mpegtest::pesPacket(0xC0, f, 90000));
    const mpegtest::BytesFile file(w.data());
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_EQ(reader.firstVideoMark(), 596 * kTicks);
    EXPECT_EQ(reader.readerPosition, -1);
    // without video in the programme's table
    const mpegtest::BytesFile audioFile(filmStream(-1, 596.0));
    MpegTs audioOnly;
    ASSERT_TRUE(audioOnly.open(audioFile.address(), -1));
    EXPECT_EQ(audioOnly.firstVideoMark(), -1);
}

// Payloads of `perPayload` ADTS frames each, and marks of 1920 ticks per frame
// from `base`, the first moved by `firstShift`.
struct AacPayloads {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<int64_t> marks;
};
AacPayloads aacPayloads(size_t count, size_t perPayload, int64_t base, int64_t firstShift) {
    static const std::vector<std::string> frames = testutil::mediaPackets(
        testutil::mediaFixture("anchor.aac", std::string(kTone) + " -c:a aac -f adts"));
    AacPayloads p;
    for (size_t j = 0; j < count; ++j) {
        std::string bytes;
        for (size_t f = 0; f < perPayload; ++f) bytes += frames[(j * perPayload + f) % frames.size()];
        p.payloads.emplace_back(bytes.begin(), bytes.end());
        p.marks.push_back(base + static_cast<int64_t>(j * perPayload) * 1920 + (j == 0 ? firstShift : 0));
    }
    return p;
}

TEST(FitAacMarks, AFirstMarkThatDoesNotFitIsCorrected) {
    int64_t corrected = 0;
    AacPayloads p = aacPayloads(6, 3, 900000, -4500);  // 50 ms early for its 3 frames
    ASSERT_TRUE(MpegTs::fitAacMarks(p.payloads, p.marks, false, corrected));
    EXPECT_EQ(corrected, 900000);
    // within a quarter frame it fits
    p = aacPayloads(6, 3, 900000, -400);
    EXPECT_FALSE(MpegTs::fitAacMarks(p.payloads, p.marks, false, corrected));
    // too few payloads, a payload without a mark, frame durations that disagree
    p = aacPayloads(3, 3, 900000, -4500);
    EXPECT_FALSE(MpegTs::fitAacMarks(p.payloads, p.marks, false, corrected));
    p = aacPayloads(6, 3, 900000, -4500);
    p.marks[3] = -1;
    EXPECT_FALSE(MpegTs::fitAacMarks(p.payloads, p.marks, false, corrected));
    p = aacPayloads(6, 3, 900000, -4500);
    p.marks[4] += 900;
    EXPECT_FALSE(MpegTs::fitAacMarks(p.payloads, p.marks, false, corrected));
}

TEST(FitAacMarks, ACorrectedMarkBeforeZeroStaysOnTheTimeStampAxis) {
    // the first packet at 0 carries frames that began 1000 ticks earlier
    AacPayloads p = aacPayloads(6, 3, -1000, 1000);
    ASSERT_EQ(p.marks[0], 0);
    int64_t corrected = 0;
    ASSERT_TRUE(MpegTs::fitAacMarks(p.payloads, p.marks, false, corrected));
    EXPECT_EQ(corrected, (int64_t(1) << 33) - 1000);
    EXPECT_EQ(ptsDelta(p.marks[0], corrected), 1000);
}

TEST(FitAacMarks, TheReaderCorrectsItsFirstMarkAtOpening) {
    testutil::LogCapture log;
    EsTrack t;
    t.streamType = 0x0F;
    t.frames = testutil::mediaPackets(testutil::mediaFixture("anchor.aac", std::string(kTone) + " -c:a aac -f adts"));
    t.ticksPerFrame = 1920;
    t.framesPerPes = 3;
    t.firstPesShift = -4500;
    const mpegtest::BytesFile early(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(early.address(), -1));
    EXPECT_TRUE(reader.firstMarkCorrected);
    EXPECT_EQ(reader.correctedFirstMark, 90000);
    EXPECT_EQ(reader.firstMark, 85500);
    EXPECT_EQ(log.count("MpegTs: stopa 0x100 — značka prvního paketu (85500) k jeho obsahu nepatří, kotva času "
                        "opravena na 90000 (rozdíl -4500 ticků)"),
              1u)
        << log.text();
    // a stream whose marks fit is left alone
    t.firstPesShift = 0;
    const mpegtest::BytesFile fitting(mpegtest::transportOf({t}));
    ASSERT_TRUE(reader.open(fitting.address(), -1));
    EXPECT_FALSE(reader.firstMarkCorrected);
}

}  // namespace
