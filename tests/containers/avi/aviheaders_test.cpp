// The RIFF walk over built AVIs: what is an AVI, the movi segments of AVIX
// files, the stream records and their numbering, and damaged sizes.
#include <gtest/gtest.h>

#include "avitesting.h"
#include "containers/avi/riffread.h"
#include "memsource.h"

using namespace avitest;

namespace {

bool parse(const std::string& bytes, AviHeaders& out, bool requireAudio = true, bool knownSize = true) {
    ByteReader reader{testutil::memorySource(bytes, knownSize), 0};
    return parseAviHeaders(reader, out, requireAudio);
}

AviPlan oneAudioTrack() {
    AviPlan plan;
    plan.streams = {audioStream(0x55, 16000)};
    plan.chunks = chunksOf(0, {std::string(100, 'a'), std::string(101, 'b')});
    return plan;
}

TEST(AviHeaders, WhatIsNotAnAvi) {
    const std::string avi = buildAvi(oneAudioTrack()).bytes;
    std::string wave = avi;
    wave.replace(8, 4, "WAVE");
    std::string notRiff = avi;
    notRiff.replace(0, 4, "LIST");
    AviPlan videoOnly;
    videoOnly.streams = {videoStream()};
    videoOnly.chunks = {{0, "frame", true, true}};
    AviPlan noMovi = oneAudioTrack();
    noMovi.chunks.clear();  // an empty movi list gives no segment
    const struct {
        const char* label;
        std::string bytes;
        bool knownSize;
        bool requireAudio;
    } cases[] = {{"wave", wave, true, true},
                 {"not riff", notRiff, true, true},
                 {"eleven bytes", avi.substr(0, 11), true, true},
                 {"unknown size", avi, false, true},
                 {"no audio", buildAvi(videoOnly).bytes, true, true},
                 {"no movi data", buildAvi(noMovi).bytes, true, true},
                 {"empty", "", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AviHeaders h;
        EXPECT_FALSE(parse(c.bytes, h, c.requireAudio, c.knownSize));
    }
    AviHeaders h;
    EXPECT_TRUE(parse(buildAvi(videoOnly).bytes, h, false));
    EXPECT_TRUE(parse(avi, h));
    ByteReader none;
    EXPECT_FALSE(parseAviHeaders(none, h, false));
}

TEST(AviHeaders, AvixGivesASecondMoviSegment) {
    AviPlan plan = oneAudioTrack();
    plan.chunks = chunksOf(0, {"one", "two", "three", "four"});
    plan.avixFrom = 2;
    const Built built = buildAvi(plan);
    // An idx1 in the second RIFF chunk too: the first one met counts.
    std::string bytes = built.bytes + "RIFF" + le32(4 + 8 + 16) + "AVIX" + chunk("idx1", std::string(16, 'x'));
    AviHeaders h;
    ASSERT_TRUE(parse(bytes, h));
    ASSERT_EQ(h.moviSegments.size(), 2u);
    EXPECT_EQ(h.moviBase, built.moviType);
    EXPECT_EQ(h.moviSegments[0].begin, built.moviType + 4);
    EXPECT_EQ(h.moviSegments[0].begin, built.chunkHeaders[0]);
    EXPECT_EQ(h.moviSegments[1].begin, built.chunkHeaders[2]);
    EXPECT_EQ(h.idx1Offset, built.idx1Body);
    EXPECT_EQ(h.idx1Size, 4u * 16u);
}

TEST(AviHeaders, StreamRecordsAndTheirNumbers) {
    StreamPlan shortFormat = audioStream(0x55, 16000);
    shortFormat.strfBody = std::string(14, '\x01');  // below the 16 bytes of a WAVEFORMAT
    StreamPlan flat = videoStream();
    flat.height = 0;
    StreamPlan video = videoStream();
    video.height = -48;  // bottom-up frames
    video.scale = 1001;
    video.rate = 30000;
    video.length = 77;
    video.aspect = 16u << 16 | 9u;
    video.extra = "xtra";
    StreamPlan ac3 = audioStream(0x2000, 24000, 6, 44100);
    ac3.bitsPerSample = 16;
    ac3.extra = "12345";
    AviPlan plan;
    plan.streams = {shortFormat, flat, video, ac3};
    plan.chunks = chunksOf(3, {"x"});
    AviHeaders h;
    ASSERT_TRUE(parse(buildAvi(plan).bytes, h));
    ASSERT_EQ(h.tracks.size(), 1u);
    const AviAudioTrack& t = h.tracks[0];
    EXPECT_EQ(t.stream, 3);
    EXPECT_EQ(t.formatTag, 0x2000u);
    EXPECT_EQ(t.channels, 6u);
    EXPECT_EQ(t.sampleRate, 44100u);
    EXPECT_EQ(t.avgBytesPerSec, 24000u);
    EXPECT_EQ(t.bitsPerSample, 16u);
    EXPECT_EQ(std::string(t.extra.begin(), t.extra.end()), "12345");
    EXPECT_TRUE(t.codec.empty());
    ASSERT_EQ(h.videoStreams.size(), 1u);
    const AviVideoStream& v = h.videoStreams[0];
    EXPECT_EQ(v.stream, 2);
    EXPECT_EQ(v.fourcc, avi::fourcc("MJPG"));
    EXPECT_EQ(v.width, 64u);
    EXPECT_EQ(v.height, 48u);
    EXPECT_EQ(v.bitsPerPixel, 24u);
    EXPECT_EQ(v.aspectX, 16u);
    EXPECT_EQ(v.aspectY, 9u);
    EXPECT_DOUBLE_EQ(v.frameDuration, 1001.0 / 30000.0);
    EXPECT_EQ(v.frameCount, 77u);
    EXPECT_EQ(std::string(v.extra.begin(), v.extra.end()), "xtra");
}

TEST(AviHeaders, AudioExtraIsCutToTheFormatChunk) {
    StreamPlan s = audioStream(0x55, 16000);
    // cbSize claims 100 bytes, the chunk holds 4 after it.
    s.strfBody = le16(0x55) + le16(2) + le32(48000) + le32(16000) + le16(1) + le16(0) + le16(100) + "abcd";
    AviPlan plan;
    plan.streams = {s};
    plan.chunks = chunksOf(0, {"x"});
    AviHeaders h;
    ASSERT_TRUE(parse(buildAvi(plan).bytes, h));
    ASSERT_EQ(h.tracks.size(), 1u);
    EXPECT_EQ(std::string(h.tracks[0].extra.begin(), h.tracks[0].extra.end()), "abcd");
}

// Every body end is cut to its RIFF end, every RIFF end to the file size, and
// a RIFF size that points backwards counts as the file size.
TEST(AviHeaders, DamagedSizesAreContained) {
    const Built built = buildAvi(oneAudioTrack());
    const int64_t fileSize = static_cast<int64_t>(built.bytes.size());
    for (const uint32_t riffSize : {0xFFFFFFF0u, 2u}) {
        SCOPED_TRACE(riffSize);
        std::string bytes = built.bytes;
        patch32(bytes, 4, riffSize);
        // The movi list claims more than the file holds.
        patch32(bytes, static_cast<size_t>(built.moviType - 4), 0x7FFFFFF0u);
        AviHeaders h;
        ASSERT_TRUE(parse(bytes, h));
        ASSERT_EQ(h.moviSegments.size(), 1u);
        EXPECT_EQ(h.moviSegments[0].end, fileSize);
        EXPECT_EQ(h.idx1Offset, 0);  // swallowed by the movi list
    }
}

// A stream whose strl cannot be read to its end is dropped whole; the streams
// before it stay.
TEST(AviHeaders, TruncatedStreamIsDropped) {
    AviPlan plan;
    plan.streams = {audioStream(0x55, 16000), audioStream(0x2000, 24000)};
    plan.chunks = chunksOf(0, {"x"});
    const std::string bytes = buildAvi(plan).bytes;
    const size_t secondStrf = bytes.find("strf", bytes.find("strf") + 4);
    ASSERT_NE(secondStrf, std::string::npos);
    AviHeaders h;
    parse(bytes.substr(0, secondStrf + 8 + 10), h);  // the format chunk is cut after 10 bytes
    ASSERT_EQ(h.tracks.size(), 1u);
    EXPECT_EQ(h.tracks[0].stream, 0);
}

TEST(AviHeaders, StreamChunkIds) {
    EXPECT_EQ(avi::streamChunkId(0, "wb"), "00wb");
    EXPECT_EQ(avi::streamChunkId(7, "wb"), "07wb");
    EXPECT_EQ(avi::streamChunkId(99, "wb"), "99wb");
    EXPECT_EQ(avi::streamChunkId(100, "wb"), "00wb");
    const uint8_t video[] = {'0', '1', 'd', 'c'}, other[] = {'0', '1', 'd', 'x'};
    EXPECT_TRUE(avi::aviChunkIdMatches(video, "01wb", true));
    EXPECT_FALSE(avi::aviChunkIdMatches(video, "01wb", false));
    EXPECT_FALSE(avi::aviChunkIdMatches(other, "01wb", true));
    EXPECT_TRUE(avi::aviChunkIdMatches(avi::fourcc("01wb"), "01wb", false));
    EXPECT_FALSE(avi::aviChunkIdMatches(avi::fourcc("02wb"), "01wb", false));
}

// The walk reads headers only, a few bytes at a time, never the media data.
TEST(AviHeaders, ReadsOnlyHeaders) {
    AviPlan plan = oneAudioTrack();
    plan.chunks = chunksOf(0, std::vector<std::string>(50, std::string(10000, 'm')));
    const std::string bytes = buildAvi(plan).bytes;
    testutil::MemoryOpener opener;
    opener.add("mem://big.avi", bytes);
    std::unique_ptr<ByteReader> reader = openByteReader(u"mem://big.avi", nullptr);
    AviHeaders h;
    ASSERT_TRUE(parseAviHeaders(*reader, h, true));
    EXPECT_LT(opener.stats("mem://big.avi").bytesRead, 1000u);
}

}  // namespace
