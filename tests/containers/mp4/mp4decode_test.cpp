// Decoding AC-3 and MP3 tracks against ffmpeg's decode, seeking, lost
// packets, and packets that split frames anywhere.
#include <gtest/gtest.h>

#include "mp4fixtures.h"

namespace {

using namespace mp4test;

// Gives null when the address does not open, so that a test can stop with a clear assertion. A
// track of -1 leaves the choice of track to the reader.
std::unique_ptr<Mp4Audio> played(const std::string& path, int32_t track = -1) {
    auto r = std::make_unique<Mp4Audio>();
    if (!r->openAddress(utf8ToWide(path), track, false, false)) return nullptr;
    return r;
}

// A reader over bytes in memory, opened in the normal variant.
std::unique_ptr<Mp4Audio> playedFromMemory(const std::string& bytes) {
    // Each call opens its own reader on an address made for these bytes, with the same arguments
    // that played() passes by default.
    auto r = std::make_unique<Mp4Audio>();
    if (!r->openAddress(utf8ToWide(memoryAddress(bytes)), -1, false, false)) return nullptr;
    return r;
}

// The minimum signal-to-noise ratio is set per case because the decoders differ in precision and
// need not match ffmpeg's output bit for bit.
struct DecodeCase {
    const char* name;
    std::string (*fixture)();
    uint32_t channels;
    uint32_t rate;
    double minSnrDb;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Mp4DecodeOf : public testing::TestWithParam<DecodeCase> {};

TEST_P(Mp4DecodeOf, MatchesFfmpegsDecodeSampleForSample) {
    const DecodeCase& c = GetParam();
    const std::string path = c.fixture();
    auto r = played(path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->channels, c.channels);
    EXPECT_EQ(r->sampleRate, c.rate);
    // A limit of 0 reads to the end, in steps of 1000 frames. AC-3 packets hold 1536 frames and
    // these MP3 packets 1152, so reads end inside packets and the rest must carry over to the next
    // read.
    const std::vector<float> got = testutil::readPcm(*r, 0, 1000);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    EXPECT_EQ(got.size(), reference.size());
    EXPECT_GT(snrDb(reference, got), c.minSnrDb);
    // The samples are interleaved, so the count is divided by the channels to compare it with the
    // cursor, which counts frames.
    EXPECT_EQ(r->cursorFrames, got.size() / c.channels);
}

// The own AC-3 decoder against libavcodec's; the MPEG-audio frame decoder
// gives 16-bit samples, so its noise floor is that of 16 bits.
INSTANTIATE_TEST_SUITE_P(Files, Mp4DecodeOf,
                         testing::Values(DecodeCase{"Ac3", ac3Mp4, 2, 48000, 90.0},
                                         DecodeCase{"Ac3Surround", ac3SurroundMp4, 6, 48000, 80.0},
                                         DecodeCase{"Ac3Mov", ac3Mov, 2, 48000, 90.0},
                                         DecodeCase{"Mp3", mp3Mp4, 2, 44100, 80.0}),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Mp4Seek, AnAc3SeekRestartsTwoPacketsEarlyAndDropsTheRest) {
    auto r = played(ac3Mp4());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->skipTotal, 256u);
    // Without an edit skip: t = 48000, sample 31 (47616) holds it, restart at 29.
    r->skipTotal = 0;
    ASSERT_EQ(r->seekToFrame(48000), 0);
    // Sample 29 starts at 29 × 1536 = 44544, which leaves 48000 − 44544 = 3456 frames to decode
    // and drop. The early restart gives the decoder the history it needs before the target.
    EXPECT_EQ(r->nextSample, 29u);
    EXPECT_EQ(r->skipPending, 3456u);
    // The cursor shows the position that was asked for, not the packet where decoding restarts.
    EXPECT_EQ(r->cursorFrames, 48000u);
    // With the file's skip of 256 the target moves by it.
    r->skipTotal = 256;
    // The target in media time is now 48000 + 256 = 48256, still inside sample 31, so the restart
    // stays at 29 and the frames to drop grow to 48256 − 44544 = 3712.
    ASSERT_EQ(r->seekToFrame(48000), 0);
    EXPECT_EQ(r->nextSample, 29u);
    EXPECT_EQ(r->skipPending, 3712u);
}

TEST(Mp4Seek, SeekedOutputEqualsTheUnseekedDecodeFromTheTarget) {
    for (const std::string& path : {ac3Mp4(), mp3Mp4()}) {
        auto whole = played(path);
        ASSERT_NE(whole, nullptr);
        const std::vector<float> all = testutil::readPcm(*whole);
        const uint32_t ch = whole->channels;
        for (uint64_t target : {0ull, 1000ull, 20000ull, 47999ull, 60000ull}) {
            auto r = played(path);
            ASSERT_EQ(r->seekToFrame(target), 0);
            // The odd step of 777 keeps the read borders away from the packet borders after the
            // seek too.
            const std::vector<float> got = testutil::readPcm(*r, 8000, 777);
            ASSERT_EQ(got.size(), 8000u * ch) << path << " at " << target;
            const std::vector<float> expected(all.begin() + target * ch, all.begin() + (target + 8000) * ch);
            // Compared by noise level and not for equality, because a decoder restarted a few
            // packets early need not hold exactly the same state as one that ran from the start.
            EXPECT_GT(snrDb(expected, got), 70.0) << path << " at " << target;
        }
    }
}

TEST(Mp4Seek, AnMp3SeekInsideTheFirstTwelvePacketsRestartsAtTheStart) {
    auto r = played(mp3Mp4());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->seekToFrame(10000), 0);
    EXPECT_EQ(r->nextSample, 0u);
    // Frame 10000 lies in packet 8, which starts at 8 × 1152 = 9216. Twelve packets back from
    // there would be before the file, so decoding begins at packet 0 and the whole distance, with
    // the initial skip, is dropped.
    EXPECT_EQ(r->skipPending, 10000u + r->skipTotal);
}

TEST(Mp4Seek, TimestampsAllZeroRestartAtTheStartAndDropTheWholeDistance) {
    auto r = played(ac3Mp4());
    ASSERT_NE(r, nullptr);
    // With every sample claiming to start at 0, the timestamps cannot tell which one holds the
    // target. Starting at sample 0 and dropping all 30000 + 256 frames is the one restart that
    // still lands on the right place.
    for (Mp4Sample& s : r->samples) s.timestamp = 0;
    ASSERT_EQ(r->seekToFrame(30000), 0);
    EXPECT_EQ(r->nextSample, 0u);
    EXPECT_EQ(r->skipPending, 30000u + 256u);
}

TEST(Mp4Seek, AfterTheEndReadsAnswerAtEndUntilASeekBack) {
    auto r = played(ac3Mp4());
    ASSERT_NE(r, nullptr);
    testutil::readPcm(*r);
    std::vector<float> buffer(1024 * 2);
    // Starts at a value other than 0, so the check below proves that the failed read sets the
    // count itself.
    uint64_t got = 7;
    EXPECT_EQ(r->readPcmFrames(buffer.data(), 1024, got), -17);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(r->seekToFrame(0), 0);
    EXPECT_EQ(r->readPcmFrames(buffer.data(), 1024, got), 0);
    EXPECT_EQ(got, 1024u);
}

TEST(Mp4Seek, AacPacketArithmetic) {
    Mp4Audio r;
    r.skipTotal = 2112;
    // 2112 lies in packet 2 of 1024 frames, and the restart is one packet earlier, at 1, so 2112 −
    // 1024 = 1088 frames are dropped. The reader was never opened; this arithmetic needs only its
    // fields.
    r.seekAacPacket(0);
    EXPECT_EQ(r.nextSample, 1u);
    EXPECT_EQ(r.skipPending, 1088u);
    r.skipTotal = 0;
    // Packet 0 has none before it, so the restart stays at 0 instead of wrapping below zero.
    r.seekAacPacket(0);
    EXPECT_EQ(r.nextSample, 0u);
    EXPECT_EQ(r.skipPending, 0u);
    // 5000 lies in packet 4, the restart is at 3, and 5000 − 3 × 1024 = 1928 frames are dropped.
    r.seekAacPacket(5000);
    EXPECT_EQ(r.nextSample, 3u);
    EXPECT_EQ(r.skipPending, 1928u);
    EXPECT_EQ(r.cursorFrames, 5000u);
}

TEST(Mp4Seek, AClosedReaderRefusesReadsAndSeeks) {
    Mp4Audio r;
    std::vector<float> buffer(16);
    uint64_t got = 0;
    // A reader that was not opened answers -3, which differs from the -17 that a finished track
    // gives.
    EXPECT_EQ(r.readPcmFrames(buffer.data(), 4, got), -3);
    EXPECT_EQ(r.seekToFrame(0), -3);
}

// Packets [first, last) of the AC-3 fixture become unreadable.
std::unique_ptr<Mp4Audio> withLostPackets(size_t first, size_t last) {
    const std::string path = ac3Mp4();
    const std::vector<ProbePacket> packets = ffprobePackets(path);
    const std::string bytes = testutil::readFile(path);
    // A new number for each call gives each damaged file its own address, so an earlier
    // registration cannot answer for it.
    static int next = 0;
    const std::string address = "mem://lost-" + std::to_string(++next) + ".mp4";
    // The range runs from the start of the first lost packet to the start of the first good one
    // after it, so last must itself be the index of an existing packet.
    const uint64_t from = uint64_t(packets[first].pos), to = uint64_t(packets[last].pos);
    // The lambda holds copies because it is kept by the registry and called after this function's
    // locals may be gone. It builds a new source whenever it is called.
    memoryFiles().addSource(address, [bytes, from, to] {
        return std::make_unique<LostRangeSource>(testutil::memorySource(bytes), from, to);
    });
    auto r = std::make_unique<Mp4Audio>();
    if (!r->openAddress(utf8ToWide(address), -1, false, false)) return nullptr;
    return r;
}

TEST(Mp4LostPackets, AnUnreadablePacketBecomesSilenceOfItsLength) {
    auto whole = played(ac3Mp4());
    const std::vector<float> all = testutil::readPcm(*whole);
    auto r = withLostPackets(10, 11);
    ASSERT_NE(r, nullptr);
    const std::vector<float> got = testutil::readPcm(*r);
    ASSERT_EQ(got.size(), all.size());
    // The output lacks the first 256 frames, so packet 10 covers frames 15104 up to 16640, and
    // with two channels the samples 30208 up to 33280.
    const size_t from = (10 * 1536 - 256) * 2, to = (11 * 1536 - 256) * 2;
    for (size_t i = from; i < to; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    EXPECT_GT(std::fabs(got[from - 1]) + std::fabs(got[to + 100]), 0.0f);
    const std::vector<float> before(all.begin(), all.begin() + from), gotBefore(got.begin(), got.begin() + from);
    // Exact equality holds up to the gap because both decoders have seen the same packets until
    // then.
    EXPECT_EQ(gotBefore, before);
}

TEST(Mp4LostPackets, ThirtyOneInARowAreBridgedTheThirtySecondEndsTheTrack) {
    auto whole = played(ac3Mp4());
    const size_t total = testutil::readPcm(*whole).size() / 2;
    auto bridged = withLostPackets(10, 41);
    ASSERT_NE(bridged, nullptr);
    EXPECT_EQ(testutil::readPcm(*bridged).size() / 2, total);
    auto ended = withLostPackets(10, 42);
    ASSERT_NE(ended, nullptr);
    // Ten good packets and 31 silent ones make 41; the 32nd loss adds nothing. Taking off the
    // initial 256 leaves 62720 frames.
    EXPECT_EQ(testutil::readPcm(*ended).size() / 2, 41u * 1536 - 256);
    EXPECT_TRUE(ended->ended);
}

// An MP4 over the frames of a raw AC-3 stream, cut into samples of the given
// size (0: one frame per sample); an optional garbage track comes first.
std::string ac3FileOf(const std::vector<std::string>& frames, size_t sampleBytes, bool garbageFirst = false) {
    std::string media;
    for (const std::string& f : frames) media += f;
    std::vector<uint32_t> sizes;
    if (sampleBytes == 0) {
        for (const std::string& f : frames) sizes.push_back(uint32_t(f.size()));
    } else {
        // The cuts ignore frame borders, and the last sample takes whatever is left.
        for (size_t at = 0; at < media.size(); at += sampleBytes)
            sizes.push_back(uint32_t(std::min(sampleBytes, media.size() - at)));
    }
    const std::string garbage(20000, '\0');
    // The chunk offsets depend on where the media starts, which in turn depends on the size of
    // moov. The builder therefore comes as a function of the start position.
    return fileWithMedia(
        [&](uint64_t start) {
            std::vector<std::string> traks;
            TrackSpec t;
            t.duration = uint32_t(frames.size() * 1536);
            if (garbageFirst) {
                t.id = 1;
                // Twenty samples of 1000 bytes cover exactly the 20000 zero bytes. They contain no
                // 0B 77, so no AC-3 frame can be found in this track.
                t.tables = stts({{20, 1536}}) + stsc({{1, 20}}) + stszConstant(1000, 20) + stco({start});
                traks.push_back(trak(t));
            }
            t.id = 2;
            // Each sample is given 1536 frames even when it holds part of a frame or several, so
            // for cut media the table's times do not match the sound. The offset steps over the
            // garbage when that comes first.
            t.tables = stts({{uint32_t(sizes.size()), 1536}}) + stsc({{1, uint32_t(sizes.size())}}) +
                       stszTable(sizes) + stco({start + (garbageFirst ? garbage.size() : 0)});
            traks.push_back(trak(t));
            return moov(traks);
        },
        (garbageFirst ? garbage : std::string()) + media);
}

std::vector<std::string> rawAc3Frames() {
    const std::string raw = testutil::mediaFixture("mp4-raw.ac3", kStereoTone + " -c:a ac3 -b:a 192k" + kBitexact);
    return testutil::mediaPackets(raw);
}

TEST(Mp4FrameStream, PacketsThatSplitFramesAnywhereDecodeTheSame) {
    const std::vector<std::string> frames = rawAc3Frames();
    auto whole = playedFromMemory(ac3FileOf(frames, 0));
    ASSERT_NE(whole, nullptr);
    const std::vector<float> expected = testutil::readPcm(*whole);
    // This file has no initial skip, so each frame gives its full 1536 frames of sound in two
    // channels.
    ASSERT_EQ(expected.size(), frames.size() * 1536 * 2);
    // At 192 kb/s and 48 kHz an AC-3 frame is 768 bytes: 1000 ends inside the second frame, 97
    // spreads one frame over about eight samples, and 5000 packs several frames into one.
    for (size_t sampleBytes : {1000u, 97u, 5000u}) {
        auto split = playedFromMemory(ac3FileOf(frames, sampleBytes));
        ASSERT_NE(split, nullptr) << sampleBytes;
        EXPECT_EQ(testutil::readPcm(*split), expected) << sampleBytes;
    }
}

TEST(Mp4FrameStream, ATrackWithoutASyncWordGivesWayToTheNextCandidate) {
    auto r = playedFromMemory(ac3FileOf(rawAc3Frames(), 0, true));
    ASSERT_NE(r, nullptr);
    // The index counts from 0, so 1 is the second track, whose id in the file is 2.
    EXPECT_EQ(r->currentTrack, 1);
    EXPECT_EQ(r->channels, 2u);
}

}  // namespace
