// Opening: the segment header, the truncation checks, the track choice with
// its fallback, the length and the leading silence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "ebmlwriter.h"
#include "logcapture.h"
#include "mediainfo/hints.h"
#include "memsource.h"
#include "mkvtesting.h"

using namespace mkvtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A 16-bit stereo PCM block of `frames` frames of one value.
std::string pcmBlock(uint64_t track, int16_t time, size_t frames, int16_t value = 1000) {
    // Samples are laid down low byte first: the two bytes of the value are swapped before
    // bigEndian writes them, so 1000 (0x03E8) becomes E8 03. The loop runs frames * 2 times
    // because each frame holds a left and a right sample.
    std::string data;
    for (size_t i = 0; i < frames * 2; ++i) data += bigEndian(static_cast<uint16_t>((value & 0xFF) << 8 | (value >> 8 & 0xFF)), 2);
    return simpleBlock(track, time, 0x80, data);
}

// Everything but the number stays at the AudioEntry defaults, which the reader reports as
// A_PCM/INT/LIT and whose rate works out at 48000 Hz in the length checks below.
AudioEntry pcmTrack(uint64_t number = 1) {
    AudioEntry e;
    e.number = number;
    return e;
}

// A whole file of one PCM track: clusters every 100 ms, 10 blocks of 480 frames each.
std::string pcmBody(int clusters, uint64_t firstTimecode = 0) {
    std::string body;
    for (int c = 0; c < clusters; ++c) {
        std::string blocks;
        // Block times count from their cluster: 480 frames last 10 ms at 48 kHz, so ten blocks
        // fill the 100 ms up to the next cluster without a gap.
        for (int b = 0; b < 10; ++b) blocks += pcmBlock(1, static_cast<int16_t>(b * 10), 480);
        body += cluster(firstTimecode + static_cast<uint64_t>(c) * 100, blocks);
    }
    return body;
}

// Opens byte strings through an in-memory opener. Each open() uses the same address again, so a
// test that opens twice depends on the later bytes being served.
class OpenTest : public ::testing::Test {
protected:
    std::unique_ptr<MatroskaReader> open(const std::string& bytes, int track = -1, bool knownSize = true) {
        opener.add("mem://h.mkv", bytes, knownSize);
        return openReader("mem://h.mkv", track);
    }
    testutil::MemoryOpener opener;
};

TEST_F(OpenTest, RefusesFilesThatAreNotMatroska) {
    const std::string body = info() + tracks({pcmTrack()}) + pcmBody(1);
    EXPECT_TRUE(open(file(body)));
    EXPECT_FALSE(open(element(mkv::kSegment, body))) << "no EBML header first";
    // The extra Info sits between the EBML header and the Segment: the reader doesn't search on
    // for a Segment that comes later.
    EXPECT_FALSE(open(ebmlHeader() + element(mkv::kInfo, "") + element(mkv::kSegment, body))) << "second not a Segment";
    EXPECT_FALSE(open(file(info() + pcmBody(1) + tracks({pcmTrack()})))) << "Tracks after the Cluster, no SeekHead";
    EXPECT_FALSE(open(file(info() + tracks({pcmTrack()})))) << "no Cluster";
    EXPECT_FALSE(open(unknownSizeFile(body), -1, false)) << "unknown Segment size on a live source";
    auto reader = open(unknownSizeFile(body));
    ASSERT_TRUE(reader) << "unknown Segment size ends at a known source end";
    // With no declared size the Segment runs to the end of the source, so its end is the size of
    // the whole file.
    EXPECT_EQ(reader->segmentEnd, static_cast<int64_t>(unknownSizeFile(body).size()));
}

// The Segment's size field declares `end` (counted from the file's start).
std::string declaredFile(const std::string& body, int64_t end) {
    const std::string head = ebmlHeader() + id(mkv::kSegment);
    // The size field itself takes 8 bytes, so the body starts at head.size() + 8 and the field
    // holds end minus that. An end below this start would wrap around, as the subtraction is
    // unsigned.
    return head + vint(static_cast<uint64_t>(end) - head.size() - 8, 8) + body;
}

TEST_F(OpenTest, TruncatedFileIsReported) {
    testutil::LogCapture log;
    const std::string body = info() + tracks({pcmTrack()}) + pcmBody(1);
    // The file has 9000000 of the 10000000 declared bytes, so 1000000 are missing, the 10.0 % of
    // the message. The sparse source spares the test from building the data.
    opener.addSparse("mem://cut.mkv", declaredFile(body, 10000000), 9000000);
    EXPECT_TRUE(openReader("mem://cut.mkv"));
    EXPECT_THAT(log.text(), HasSubstr("matroska: soubor je USEKNUTY - hlavicka hlasi konec segmentu na 10000000 B, na "
                                      "disku je jen 9000000 B (chybi 10.0 % obsahu) - prehravani/previjeni za timhle "
                                      "mistem nikdy nenajde cil"));
    opener.addSparse("mem://short.mkv", declaredFile(body, 10000000), 10000000 - 4000);
    EXPECT_TRUE(openReader("mem://short.mkv"));
    // The log still holds the message of the first open, so a count of 1 means the second open
    // added none.
    EXPECT_EQ(log.count("USEKNUTY"), 1u) << "4000 bytes short is within the slack";
}

TEST_F(OpenTest, TruncatedFileTakesItsLengthFromTheLastCluster) {
    testutil::LogCapture log;
    const std::string head = info(1000000, 120000) + tracks({pcmTrack()});
    // The header promises 120000 ms, but the last cluster starts at 61500 ms. The expected length
    // is that start, 61.5 s x 48000 = 2952000 frames; the 10 ms block inside the cluster isn't
    // added.
    const std::string lastAt615 = head + pcmBody(1) + cluster(61500, pcmBlock(1, 0, 480));
    const std::string bytes = declaredFile(lastAt615, 1000000);
    opener.addSparse("mem://cut.mkv", bytes, bytes.size());
    auto reader = openReader("mem://cut.mkv");
    ASSERT_TRUE(reader);
    EXPECT_DOUBLE_EQ(reader->durationSeconds, 61.5);
    EXPECT_EQ(reader->lengthInFrames, 2952000u);
    EXPECT_THAT(log.text(), HasSubstr("matroska: useknuty soubor - delka 61.50 s podle posledniho clusteru (hlavicka "
                                      "hlasi 120.00 s)"));
    // Here the last cluster starts at 130 s, after the 120 s of the header. The header's length
    // stays: the last cluster may shorten it but not extend it.
    const std::string lastAt130 = declaredFile(head + pcmBody(1) + cluster(130000, pcmBlock(1, 0, 480)), 1000000);
    opener.addSparse("mem://cut2.mkv", lastAt130, lastAt130.size());
    reader = openReader("mem://cut2.mkv");
    ASSERT_TRUE(reader);
    EXPECT_DOUBLE_EQ(reader->durationSeconds, 120.0);
}

TEST_F(OpenTest, LengthFromDurationAndScale) {
    auto reader = open(file(info(1000000, 2500) + tracks({pcmTrack()}) + pcmBody(1)));
    ASSERT_TRUE(reader);
    // 2500 ticks of 1 ms are 2.5 s, and 2.5 x 48000 = 120000 frames.
    EXPECT_EQ(reader->lengthInFrames, 120000u);
    EXPECT_EQ(reader->lengthFrames(), 120000);
    // A TimecodeScale of 0 keeps the default of 1 ms.
    reader = open(file(info(0, 2500) + tracks({pcmTrack()}) + pcmBody(1)));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->timecodeScale, 1000000.0);
    EXPECT_EQ(reader->lengthInFrames, 120000u);
    // Without a Duration the length is unknown.
    reader = open(file(info() + tracks({pcmTrack()}) + pcmBody(1)));
    ASSERT_TRUE(reader);
    ma_uint64 frames = 0;
    // An unknown length has to reach miniaudio as an error code, not as a length of 0 frames.
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(reader->dataSource(), &frames), MA_NOT_IMPLEMENTED);
}

TEST_F(OpenTest, DurationThatIsNoFiniteNumberCountsAsUnknown) {
    // The last two values lie on either side of the overflow: multiplied by the scale of 1000000,
    // 1e300 gives 1e306, still a finite double, while 1e305 gives 1e311, beyond the largest double
    // of about 1.8e308, and so counts as infinite.
    for (double d : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e300,
                     1e305}) {
        auto reader = open(file(info(1000000, d) + tracks({pcmTrack()}) + pcmBody(1)));
        ASSERT_TRUE(reader) << d;
        if (d == 1e300) {
            EXPECT_EQ(reader->lengthInFrames, mkv::kMaxTimeFrames) << "a finite but absurd length is clamped";
        } else {
            EXPECT_EQ(reader->durationSeconds, 0.0) << d;
            EXPECT_EQ(reader->lengthInFrames, 0u) << d;
        }
    }
}

TEST_F(OpenTest, LeadingSilenceFromTheFirstBlock) {
    std::string body = info() + tracks({pcmTrack()}) + cluster(0, pcmBlock(1, 500, 480));
    auto reader = open(file(body));
    ASSERT_TRUE(reader);
    // The block lies 500 ms into a cluster at 0, and 0.5 x 48000 = 24000.
    EXPECT_EQ(reader->leadingSilenceFrames, 24000u);
    // Blocks of other tracks are passed over; a BlockGroup's Block counts.
    body = info() + tracks({pcmTrack(1), pcmTrack(2)}) +
           cluster(1000, pcmBlock(2, 0, 480) + blockGroup(1, 250, std::string(1920, '\0'), 10));
    reader = open(file(body));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->trackNo, 1);
    // The cluster's 1000 ms and the block's 250 ms make 1.25 s, or 60000 frames. Had the block of
    // track 2 counted, the result would be 48000.
    EXPECT_EQ(reader->leadingSilenceFrames, 60000u);
    // A first block before 0 gives none.
    reader = open(file(info() + tracks({pcmTrack()}) + cluster(0, pcmBlock(1, -20, 480))));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->leadingSilenceFrames, 0u);
    // A first block at an absurd time: the silence is clamped, no conversion overflows.
    reader = open(file(info() + tracks({pcmTrack()}) + cluster(uint64_t{1} << 62, pcmBlock(1, 0, 480))));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->leadingSilenceFrames, mkv::kMaxTimeFrames);
}

// The codec id is one the reader accepts, but the private data is filled with 'x' instead of
// Vorbis headers, so the track is chosen first and fails only in its set-up.
AudioEntry badVorbis() {
    AudioEntry e;
    e.codecId = "A_VORBIS";
    e.codecPrivate = bytes({1, 30, 30}) + std::string(100, 'x');
    e.bitDepth = 0;
    return e;
}

TEST_F(OpenTest, SetUpFailureFallsBackToTheNextUsableTrack) {
    testutil::LogCapture log;
    AudioEntry second = pcmTrack(2);
    auto reader = open(file(info() + tracks({badVorbis(), second}) + pcmBody(1)));
    ASSERT_TRUE(reader);
    // The index counts from 0 while the track number is 2. pcmBody writes blocks for track 1 only,
    // so opening the fallback track doesn't require a block of its own.
    EXPECT_EQ(reader->trackIndex, 1);
    EXPECT_EQ(reader->codecId, "A_PCM/INT/LIT");
    EXPECT_THAT(log.text(), HasSubstr("matroska: stopa 0 (A_VORBIS) nejde otevrit, beru stopu 1 (A_PCM/INT/LIT)"));
    EXPECT_FALSE(open(file(info() + tracks({badVorbis()}) + pcmBody(1)))) << "no other track";
}

// A requested value of -1 means no request; chosen is the expected trackIndex.
struct ChoiceCase {
    const char* label;
    std::string languages;
    int requested;
    int chosen;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.label; }

class TrackChoiceTest : public OpenTest, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    // The playback hints are shared by the whole process, so a language left behind would change
    // the track choice of later tests.
    void TearDown() override {
        std::lock_guard<std::mutex> lock(playbackHints().mutex);
        playbackHints().preferredLanguages.clear();
    }
};

TEST_P(TrackChoiceTest, Chooses) {
    const ChoiceCase& c = GetParam();
    {
        // The lock ends with this scope: std::mutex can't be locked twice by one thread, and
        // open() below depends on the same hints.
        std::lock_guard<std::mutex> lock(playbackHints().mutex);
        playbackHints().preferredLanguages = c.languages;
    }
    AudioEntry dts;
    dts.codecId = "A_DTS";
    dts.language = "cze";
    AudioEntry english = pcmTrack(2);
    english.language = "eng";
    AudioEntry czech = pcmTrack(3);
    czech.language = "cze";
    czech.name = "Dabing";
    AudioEntry video;
    video.number = 4;
    video.type = 1;
    video.codecId = "V_VP9";
    video.withAudio = false;
    // Indexes count audio tracks only: dts is 0, english 1 and czech 2, though the video entry
    // stands between the first two.
    auto reader = open(file(info() + tracks({dts, video, english, czech}) + pcmBody(1)), c.requested);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->trackIndex, c.chosen);
}

// Index 0 is the DTS track, which can't be played, so requesting it, or the 7 that doesn't exist,
// gives the first usable track, 1. The language "cze" fits both 0 and 2 and must pick 2. "dabing"
// finds the name "Dabing" whatever the case, and an explicit request of 1 wins over a language
// that would choose 2.
INSTANTIATE_TEST_SUITE_P(Choices, TrackChoiceTest,
                         ::testing::Values(ChoiceCase{"FirstUsable", "", -1, 1},
                                           ChoiceCase{"Requested", "", 2, 2},
                                           ChoiceCase{"RequestedNotUsable", "", 0, 1},
                                           ChoiceCase{"RequestedBeyond", "", 7, 1},
                                           ChoiceCase{"ByLanguage", "cs, cze", -1, 2},
                                           ChoiceCase{"ByName", "dabing", -1, 2},
                                           ChoiceCase{"LanguageOfUnusableSkipped", "cze", -1, 2},
                                           ChoiceCase{"RequestBeatsLanguage", "cze", 1, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FfmpegOpen, DtsAndOpusPlaysTheOpusTrack) {
    // The -strict -2 is needed because ffmpeg marks its DTS encoder as experimental. The two tones
    // differ in pitch, 440 and 880 Hz.
    const std::string path = fixture("dts_opus.mka", sine(2.0) + sine(2.0, 48000, 880) +
                                                         "-map 0 -map 1 -c:a:0 dca -strict -2 -c:a:1 libopus");
    auto reader = openReader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->trackIndex, 1);
    EXPECT_EQ(reader->codecId, "A_OPUS");
    auto probe = std::make_unique<MatroskaReader>();
    // A probe describes the track it was asked for, so there's no fallback here: index 0 stays DTS
    // although open() above moved on to Opus.
    ASSERT_TRUE(probe->openForProbe(utf8ToWide(path), 0)) << "probe mode takes the unusable track";
    EXPECT_EQ(probe->codecId, "A_DTS");
    EXPECT_FALSE(probe->published());
}

}  // namespace
