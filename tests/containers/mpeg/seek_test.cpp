// File-mode seeks: the byte bisection over the time stamps lands sample-exactly
// on a DVD LPCM ramp (also inside CDXA sectors), 40 ms before the target in a
// transport stream, across the 33-bit time stamp wrap, and refuses what it
// cannot do without disturbing playback.
#include <gtest/gtest.h>

#include "containers/mpeg/mpegts.h"
#include "media.h"
#include "memsource.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"
#include "refdecode.h"

namespace {

using mpegtest::BytesFile;
using mpegtest::decodeAll;
using mpegtest::EsTrack;

// A VOB of a 24-bit stereo DVD LPCM ramp, every sample its own frame index,
// 160 frames in each PES whose time stamp is that of its first frame, as DVD
// authoring writes them. (ffmpeg's VOB muxer stamps each LPCM packet with
// the time of an encoder packet that begins somewhere inside it, so its VOBs
// cannot be sought to the sample by their time stamps.)
std::string rampVob() {
    constexpr int64_t kFrames = 3 * 48000, kPerPes = 160;
    std::string ps;
    for (int64_t first = 0; first < kFrames; first += kPerPes) {
        std::string data;
        for (int64_t n = first; n < first + kPerPes; n += 2) {
            const std::string hi0 = mpegtest::be16(static_cast<int>(n >> 8)), hi1 = mpegtest::be16(static_cast<int>((n + 1) >> 8));
            const int lo0 = static_cast<int>(n & 0xFF), lo1 = static_cast<int>((n + 1) & 0xFF);
            data += hi0 + hi0 + hi1 + hi1 + mpegtest::bytes({lo0, lo0, lo1, lo1});
        }
        ps += mpegtest::packHeader() + mpegtest::privateStreamPacket(0xA0, data, 90000 + first * 90000 / 48000, 0x81);
    }
    return ps + mpegtest::bytes({0, 0, 1, 0xB9});
}

// The next `frames` frames the reader delivers.
std::vector<float> readFrames(MpegTs& reader, uint64_t frames) {
    std::vector<float> out(frames * reader.channels);
    uint64_t got = 0;
    EXPECT_EQ(reader.readPcmFrames(out.data(), frames, &got), MA_SUCCESS);
    out.resize(got * reader.channels);
    return out;
}

// The frame index every sample of the block should carry, or where it fails.
::testing::AssertionResult isRampFrom(const std::vector<float>& pcm, uint64_t first) {
    for (size_t i = 0; i < pcm.size(); ++i)
        if (static_cast<double>(pcm[i]) * 8388608.0 != static_cast<double>(first + i / 2))
            return ::testing::AssertionFailure() << "frame " << first + i / 2 << " reads " << pcm[i] * 8388608.0;
    return ::testing::AssertionSuccess();
}

void expectSampleExactSeeks(MpegTs& reader) {
    ASSERT_TRUE(reader.seekable);
    // in order, backwards, within one packet, on packet borders, the last frames
    for (uint64_t frame : {uint64_t(100000), uint64_t(1), uint64_t(1001), uint64_t(47999), uint64_t(160),
                           uint64_t(159), uint64_t(48007), uint64_t(12345), uint64_t(140000), uint64_t(3)}) {
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), frame), MA_SUCCESS) << frame;
        ma_uint64 cursor = 0;
        ASSERT_EQ(ma_data_source_get_cursor_in_pcm_frames(reader.dataSource(), &cursor), MA_SUCCESS);
        EXPECT_EQ(cursor, frame);
        EXPECT_TRUE(isRampFrom(readFrames(reader, 3000), frame)) << "after a seek to " << frame;
    }
    // beyond the length: clamped to it
    ASSERT_EQ(reader.seekToFrame(10000000), MA_SUCCESS);
    EXPECT_EQ(reader.cursor, reader.lengthFrames);
    EXPECT_TRUE(isRampFrom(readFrames(reader, 100), reader.lengthFrames));
}

TEST(FileSeek, RampVobIsSampleExact) {
    const BytesFile file(rampVob(), "ramp.vob");
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_EQ(reader.lengthFrames, 3u * 48000 - 160);
    EXPECT_TRUE(isRampFrom(readFrames(reader, 3000), 0));
    expectSampleExactSeeks(reader);
}

TEST(FileSeek, RampVobInCdxaSectorsIsSampleExact) {
    const BytesFile wrapped(mpegtest::cdxaWrap(rampVob()), "ramp.dat");
    MpegTs reader;
    ASSERT_TRUE(reader.open(wrapped.address(), -1));
    ASSERT_TRUE(reader.cdxa.isCdxa);
    expectSampleExactSeeks(reader);
}

TEST(FileSeek, ToFrameZeroRewindsWithoutReading) {
    testutil::MemoryOpener opener;
    opener.add("mem://ramp.vob", rampVob());
    MpegTs reader;
    ASSERT_TRUE(reader.open(u"mem://ramp.vob", -1));
    readFrames(reader, 50000);
    const uint64_t reads = opener.stats("mem://ramp.vob").reads;
    ASSERT_EQ(reader.seekToFrame(0), MA_SUCCESS);
    EXPECT_EQ(opener.stats("mem://ramp.vob").reads, reads);
    EXPECT_EQ(reader.readPos, reader.dataStart);
    EXPECT_TRUE(isRampFrom(readFrames(reader, 2000), 0));
}

std::vector<std::string> ac3Frames() {
    return testutil::mediaPackets(
        testutil::mediaFixture("seek-tone.ac3", "-f lavfi -i sine=f=440:d=5:sample_rate=48000 -ac 2 -c:a ac3"));
}

// What the reader gives after a seek to `frame` matches its whole decode from
// there (the AC-3 dither aside), and where it landed.
void expectSeekMatchesTheWholeDecode(MpegTs& reader, const std::vector<float>& whole, uint64_t frame) {
    ASSERT_EQ(reader.seekToFrame(frame), MA_SUCCESS) << frame;
    EXPECT_EQ(reader.cursor, frame);
    const std::vector<float> got = readFrames(reader, 4000);
    ASSERT_EQ(got.size(), 8000u);
    const std::vector<float> want(whole.begin() + static_cast<std::ptrdiff_t>(frame * 2),
                                  whole.begin() + static_cast<std::ptrdiff_t>(frame * 2 + 8000));
    const testutil::AudioMatch match = testutil::compareAudio(got, want, 2, 1e-3f, 0, 4000);
    EXPECT_TRUE(match.matched) << frame << ": " << match.describe();
}

TEST(FileSeek, TransportStreamLandsOnAPacket40msBeforeTheTarget) {
    EsTrack t;
    t.frames = ac3Frames();
    const BytesFile file(mpegtest::transportOf({t}));
    const std::vector<float> whole = mpegtest::decodeFile(file.path());
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    ASSERT_EQ(reader.seekToFrame(2 * 48000 + 100), MA_SUCCESS);
    EXPECT_EQ((reader.readPos - reader.tsStart) % reader.packetSize, 0);
    const int64_t landed = reader.findMark(reader.readPos, false);
    const int64_t target = t.firstPts + int64_t(2 * 48000 + 100) * 90000 / 48000;
    EXPECT_LE(landed, target - 3600);
    EXPECT_GT(landed, target - 3600 - 6 * 2880);  // the bisection stops within 4 KiB, some five frames
    EXPECT_EQ(reader.dropFrames, uint64_t(2 * 48000 + 100) - uint64_t(landed - t.firstPts) * 48000 / 90000);
    for (uint64_t frame : {uint64_t(2 * 48000 + 100), uint64_t(1000), uint64_t(4 * 48000), uint64_t(30)})
        expectSeekMatchesTheWholeDecode(reader, whole, frame);
}

TEST(FileSeek, AcrossTheTimeStampWrap) {
    EsTrack t;
    t.frames = ac3Frames();
    t.firstPts = (int64_t(1) << 33) - 2 * 90000;  // wraps after two seconds
    const BytesFile file(mpegtest::transportOf({t}));
    const std::vector<float> whole = mpegtest::decodeFile(file.path());
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    ASSERT_TRUE(reader.seekable);
    for (uint64_t frame : {uint64_t(3 * 48000), uint64_t(48000), uint64_t(2 * 48000 + 500), uint64_t(4 * 48000)})
        expectSeekMatchesTheWholeDecode(reader, whole, frame);
}

TEST(FileSeek, AacReopensItsDecoder) {
    EsTrack t;
    t.streamType = 0x0F;
    t.frames = testutil::mediaPackets(testutil::mediaFixture(
        "seek.aac", "-f lavfi -i sine=f=440:d=5:sample_rate=48000 -ac 2 -c:a aac -f adts"));
    t.ticksPerFrame = 1920;
    t.framesPerPes = 2;
    const BytesFile file(mpegtest::transportOf({t}));
    const std::vector<float> whole = mpegtest::decodeFile(file.path());
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    for (uint64_t frame : {uint64_t(3 * 48000 + 17), uint64_t(48000)}) {
        ASSERT_EQ(reader.seekToFrame(frame), MA_SUCCESS);
        EXPECT_TRUE(reader.aacOpen);
        const std::vector<float> got = readFrames(reader, 4000);
        const std::vector<float> want(whole.begin() + static_cast<std::ptrdiff_t>(frame * 2),
                                      whole.begin() + static_cast<std::ptrdiff_t>(frame * 2 + got.size()));
        const testutil::AudioMatch match = testutil::compareAudio(got, want, 2, 1e-4f, 0, 3000);
        EXPECT_TRUE(match.matched) << frame << ": " << match.describe();
    }
}

// MPEG audio: a seek decodes from enough frames before the target for the
// frame decoder to be primed there (the synthesis of the frame before, Layer
// III's bit reservoir) and drops those frames by count, whether they gave
// samples or not: the output is the whole decode from the target, sample for
// sample, in MP3 as in MP2.
TEST(FileSeek, MpegAudioGivesTheWholeDecodeFromTheTarget) {
    for (const char* codec : {"libmp3lame", "mp2"}) {
        const std::string path = testutil::mediaFixture(
            std::string("seek-") + codec + ".ts",
            std::string("-f lavfi -i anoisesrc=d=11:c=pink:r=48000:a=0.3 -ac 2 -c:a ") + codec);
        const std::vector<float> whole = mpegtest::decodeFile(path);
        MpegTs reader;
        ASSERT_TRUE(reader.open(utf8ToWide(path), -1));
        ASSERT_TRUE(reader.mp3Active);
        for (uint64_t frame : {uint64_t(100003), uint64_t(250000), uint64_t(480001), uint64_t(1000), uint64_t(5000),
                               uint64_t(250000 - 1152)}) {
            ASSERT_EQ(reader.seekToFrame(frame), MA_SUCCESS) << codec << " " << frame;
            EXPECT_EQ(reader.cursor, frame);
            const std::vector<float> got = readFrames(reader, 4000);
            ASSERT_EQ(got.size(), 8000u);
            const std::vector<float> want(whole.begin() + static_cast<std::ptrdiff_t>(frame * 2),
                                          whole.begin() + static_cast<std::ptrdiff_t>(frame * 2 + 8000));
            const testutil::AudioMatch match = testutil::compareAudio(got, want, 2, 0.0f, 0, 4000);
            EXPECT_TRUE(match.matched) << codec << " " << frame << ": " << match.describe();
        }
    }
}

TEST(FileSeek, WithoutALengthOnlyFrameZeroAndTheDecoderIsLeftAlone) {
    EsTrack t;
    t.frames = ac3Frames();
    t.firstPts = 0;
    t.ticksPerFrame = 7776000000 / int64_t(t.frames.size() - 1) + 1;  // a span over 24 hours
    const BytesFile file(mpegtest::transportOf({t}));
    const std::vector<float> whole = mpegtest::decodeFile(file.path());
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    ASSERT_FALSE(reader.seekable);
    std::vector<float> pcm = readFrames(reader, 5000);
    EXPECT_EQ(reader.seekToFrame(48000), MA_INVALID_OPERATION);
    EXPECT_EQ(reader.cursor, 5000u);
    // the refused seek did not reset the decoder: playback goes on unchanged
    const std::vector<float> rest = decodeAll(reader);
    pcm.insert(pcm.end(), rest.begin(), rest.end());
    EXPECT_EQ(pcm, whole);
    ASSERT_EQ(reader.seekToFrame(0), MA_SUCCESS);
    EXPECT_EQ(decodeAll(reader).size(), whole.size());
}

}  // namespace
