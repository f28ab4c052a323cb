// Decoding AVI audio: ffmpeg-made MP3, MP2 and AC-3 AVIs against ffmpeg's own
// decode, frames cut into chunks at any point, the start's frame geometry and
// length, junk before the first frame, and tracks that cannot start.
#include <gtest/gtest.h>

#include "avitesting.h"
#include "containers/avi/avitracks.h"
#include "memsource.h"
#include "refdecode.h"

using namespace avitest;

namespace {

struct DecodeCase {
    const char* label;
    const char* file;
    std::string args;
    uint32_t channels;
    uint32_t rate;
    float tolerance;
    bool frameExact;
    bool oneFramePerChunk;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class AviDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AviDecode, MatchesFfmpeg) {
    const DecodeCase& c = GetParam();
    const std::string path = fixture(c.file, c.args);
    auto reader = openReader(path);
    ASSERT_TRUE(reader) << path;
    EXPECT_EQ(reader->DataSource::channels(), c.channels);
    EXPECT_EQ(reader->DataSource::sampleRate(), c.rate);
    EXPECT_EQ(reader->frameExact, c.frameExact);
    EXPECT_EQ(reader->oneFramePerChunk, c.oneFramePerChunk);
    const std::vector<float> ours = readPcm(*reader);
    const std::vector<float> ref = testutil::referenceDecode(path);
    const auto match = testutil::compareAudio(ours, ref, static_cast<int>(c.channels), c.tolerance, 0,
                                              ref.size() / c.channels * 9 / 10);
    EXPECT_TRUE(match.matched) << match.describe() << " ours " << ours.size() << " ref " << ref.size();
    EXPECT_EQ(ours.size(), ref.size());
    const double length = static_cast<double>(reader->DataSource::lengthFrames());
    if (c.frameExact || c.oneFramePerChunk) {
        EXPECT_EQ(length, static_cast<double>(ref.size() / c.channels));
    } else {
        EXPECT_NEAR(length, static_cast<double>(ref.size() / c.channels), ref.size() / c.channels / 1000.0);  // by the byte rate
    }
}

const std::string kVideo = smallVideo(2.0);
const std::string kMap = "-map 0:a -map 1:v -c:v mjpeg ";
const float kMpegTolerance = 2.0f / 32768;  // the frame decoder gives 16-bit samples

INSTANTIATE_TEST_SUITE_P(
    Codecs, AviDecode,
    ::testing::Values(
        // At 44.1 kHz the frames of a constant bit rate alternate in size
        // (padding), so the grid is one frame per chunk.
        DecodeCase{"Mp3At44k", "dec_mp3_44k.avi", sine(2.0, 44100) + kVideo + kMap + "-ac 2 -c:a libmp3lame -b:a 128k",
                   2, 44100, kMpegTolerance, false, true},
        DecodeCase{"Mp3At48k", "dec_mp3_48k.avi", sine(2.0) + kVideo + kMap + "-ac 2 -c:a libmp3lame -b:a 128k", 2,
                   48000, kMpegTolerance, true, false},
        DecodeCase{"Mp3Mono", "dec_mp3_mono.avi", sine(2.0, 32000) + kVideo + kMap + "-ac 1 -c:a libmp3lame -b:a 64k",
                   1, 32000, kMpegTolerance, true, false},
        DecodeCase{"Mp2", "dec_mp2.avi", sine(2.0) + kVideo + kMap + "-ac 2 -c:a mp2 -b:a 192k", 2, 48000,
                   kMpegTolerance, true, false},
        DecodeCase{"Ac3", "dec_ac3.avi", sine(2.0) + kVideo + kMap + "-ac 2 -c:a ac3 -b:a 192k", 2, 48000, 2e-3f,
                   true, false},
        DecodeCase{"Ac351", "dec_ac3_51_48k.avi", sine(2.0) + kVideo + kMap + "-ac 6 -c:a ac3 -b:a 384k", 6, 48000,
                   2e-3f, true, false},
        // At 44.1 kHz AC-3 frames alternate in size too: the length comes from the byte rate.
        DecodeCase{"Ac3At44k", "dec_ac3_44k.avi", sine(2.0, 44100) + kVideo + kMap + "-ac 2 -c:a ac3 -b:a 192k", 2,
                   44100, 2e-3f, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

std::vector<std::string> mp3Frames48k() {
    return rawFrames("es_mp3_48k.mp3", sine(1.0) + "-ac 2 -c:a libmp3lame -b:a 128k");
}

// However the writer cut the frames into chunks, the PCM is the same.
TEST(AviFrames, ChunkingDoesNotChangeThePcm) {
    const struct {
        const char* label;
        std::vector<std::string> frames;
        uint16_t tag;
        uint32_t avg;
    } cases[] = {{"AC-3", ac3Frames(1.0), 0x2000, 24000}, {"MP3", mp3Frames48k(), 0x0055, 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::MemoryOpener opener;
        opener.add("mem://whole.avi", audioAvi(audioStream(c.tag, c.avg), c.frames));
        opener.add("mem://cut.avi", audioAvi(audioStream(c.tag, c.avg), cut(joined(c.frames), {37, 1000, 5, 4096, 777, 1})));
        auto whole = openReader("mem://whole.avi");
        auto pieces = openReader("mem://cut.avi");
        ASSERT_TRUE(whole && pieces);
        const std::vector<float> a = readPcm(*whole), b = readPcm(*pieces);
        EXPECT_GT(a.size(), 40000u);
        EXPECT_EQ(a, b);
    }
}

struct GeometryCase {
    const char* label;
    std::string junk;      // payload bytes before the first frame
    size_t frames;         // of the 448 kb/s AC-3 stream (1792-byte frames)
    bool frameExact;
    uint64_t lengthFrames;
    uint64_t leadingFrames;
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.label; }

class AviAc3Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(AviAc3Geometry, LengthAndLeadingSilence) {
    const GeometryCase& c = GetParam();
    std::vector<std::string> frames = ac3Frames(3.5, 448);
    ASSERT_GE(frames.size(), c.frames);
    ASSERT_EQ(frames[0].size(), 1792u);
    frames.resize(c.frames);
    std::vector<std::string> payloads = frames;
    if (!c.junk.empty()) payloads.insert(payloads.begin(), c.junk);
    testutil::MemoryOpener opener;
    opener.add("mem://a.avi", audioAvi(audioStream(0x2000, 56000), payloads));
    auto reader = openReader("mem://a.avi");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->frameExact, c.frameExact);
    EXPECT_EQ(reader->lengthFrames, c.lengthFrames);
    EXPECT_EQ(reader->leadingBytes, c.junk.size());
    EXPECT_EQ(reader->leadingFrames, c.leadingFrames);
    EXPECT_EQ(reader->bytesPerFrame, 1792u);
    EXPECT_EQ(reader->samplesPerFrame, 1536u);
    const std::vector<float> pcm = readPcm(*reader);
    EXPECT_EQ(pcm.size() / 2, c.leadingFrames + c.frames * 1536);
    for (size_t i = 0; i < c.leadingFrames * 2; ++i) ASSERT_EQ(pcm[i], 0.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, AviAc3Geometry,
    ::testing::Values(GeometryCase{"Exact", "", 100, true, 153600, 0},
                      // 180,200 payload bytes are no multiple of 1792: the byte rate decides.
                      GeometryCase{"JunkFirst", std::string(1000, 'x'), 100, false, 154457, 857},
                      GeometryCase{"OneFrame", "", 1, true, 1536, 0},
                      GeometryCase{"TwoFrames", "", 2, true, 3072, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Junk before the first MPEG-audio frame is skipped, not turned into silence.
TEST(AviFrames, JunkBeforeTheFirstMpegFrame) {
    const std::vector<std::string> frames = mp3Frames48k();
    std::vector<std::string> junked = frames;
    junked.insert(junked.begin(), std::string(500, 'j'));
    testutil::MemoryOpener opener;
    opener.add("mem://clean.avi", audioAvi(audioStream(0x55, 16000), frames));
    opener.add("mem://junk.avi", audioAvi(audioStream(0x55, 16000), junked));
    auto clean = openReader("mem://clean.avi");
    auto junk = openReader("mem://junk.avi");
    ASSERT_TRUE(clean && junk);
    EXPECT_EQ(junk->leadingFrames, 0u);
    EXPECT_EQ(readPcm(*junk), readPcm(*clean));
}

// A variable bit rate: one frame per chunk when the chunk count agrees with
// the byte rate, else the length comes from the byte rate.
TEST(AviFrames, VariableBitRateLength) {
    const std::vector<std::string> frames =
        rawFrames("es_mp3_vbr.mp3", sine(2.0) + "-f lavfi -i anoisesrc=d=2:a=0.3 -filter_complex amix -ac 2 -c:a libmp3lame -q:a 2");
    const std::string all = joined(frames);
    const uint32_t avg = static_cast<uint32_t>(all.size() * 48000 / (frames.size() * 1152));
    testutil::MemoryOpener opener;
    opener.add("mem://one.avi", audioAvi(audioStream(0x55, avg), frames));
    std::vector<std::string> pairs;
    for (size_t i = 0; i < frames.size(); i += 2) pairs.push_back(frames[i] + (i + 1 < frames.size() ? frames[i + 1] : ""));
    opener.add("mem://pairs.avi", audioAvi(audioStream(0x55, avg), pairs));
    auto one = openReader("mem://one.avi");
    auto two = openReader("mem://pairs.avi");
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(one->oneFramePerChunk);
    EXPECT_FALSE(one->frameExact);
    EXPECT_EQ(one->lengthFrames, frames.size() * 1152);
    EXPECT_FALSE(two->oneFramePerChunk);
    EXPECT_FALSE(two->frameExact);
    EXPECT_EQ(two->lengthFrames, static_cast<uint64_t>(static_cast<double>(all.size()) / avg * 48000));
    EXPECT_EQ(readPcm(*one).size(), frames.size() * 1152 * 2);
}

// An MPEG-audio frame with another channel count than the track's first is dropped.
TEST(AviFrames, MpegFramesOfAnotherChannelCountAreDropped) {
    const std::vector<std::string> mono = rawFrames("es_mp2_mono.mp2", sine(0.5) + "-ac 1 -c:a mp2 -b:a 64k");
    const std::vector<std::string> stereo = rawFrames("es_mp2_stereo.mp2", sine(0.5) + "-ac 2 -c:a mp2 -b:a 128k");
    std::vector<std::string> mixed = mono;
    mixed.insert(mixed.end(), stereo.begin(), stereo.end());
    mixed.insert(mixed.end(), mono.begin(), mono.begin() + 3);
    testutil::MemoryOpener opener;
    opener.add("mem://mixed.avi", audioAvi(audioStream(0x50, 8000, 1), mixed));
    auto reader = openReader("mem://mixed.avi");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->DataSource::channels(), 1u);
    EXPECT_EQ(readPcm(*reader).size(), (mono.size() + 3) * 1152);
}

// A track without any readable chunk, or without a frame, does not open.
TEST(AviFrames, TracksThatCannotStart) {
    const std::vector<std::string> frames = ac3Frames(0.5);
    AviPlan plan;
    plan.streams = {audioStream(0x2000, 24000)};
    plan.chunks = chunksOf(0, frames);
    Built unreadable = buildAvi(plan);
    for (const int64_t at : unreadable.chunkHeaders) unreadable.bytes.replace(static_cast<size_t>(at), 4, "00xx");
    testutil::MemoryOpener opener;
    opener.add("mem://unreadable.avi", unreadable.bytes);
    opener.add("mem://noframes.avi", audioAvi(audioStream(0x2000, 24000), {std::string(5000, 'x')}));
    opener.add("mem://nompeg.avi", audioAvi(audioStream(0x55, 16000), {std::string(5000, 'x')}));
    for (const char* address : {"mem://unreadable.avi", "mem://noframes.avi", "mem://nompeg.avi"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(openReader(address));
    }
}

}  // namespace

namespace {

// OpenDML files (a second RIFF chunk "AVIX", super and standard indexes) list
// and play like the same frames in a plain AVI.
TEST(AviFrames, OpenDmlFilesListAndPlay) {
    const std::vector<std::string> frames = ac3Frames(1.0);
    testutil::MemoryOpener opener;
    opener.add("mem://plain.avi", ac3Avi(frames));
    for (const Index index : {Index::OpenDml, Index::None}) {
        SCOPED_TRACE(static_cast<int>(index));
        AviPlan plan;
        plan.streams = {videoStream(), audioStream(0x2000, 24000)};
        plan.index = index;
        plan.headerOffsetIndexes = 2;  // the second standard index counts from the chunk headers
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i % 4 == 0) plan.chunks.push_back({0, std::string(150 + i, 'v'), true, true});
            plan.chunks.push_back({1, frames[i], false, true});
        }
        plan.avixFrom = plan.chunks.size() / 2;
        opener.add("mem://odml.avi", buildAvi(plan).bytes);
        const std::vector<AudioTrackInfo> list = listAviAudioTracks(u"mem://odml.avi");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].codec, "AC-3");
        EXPECT_TRUE(list[0].playable);
        auto odml = openReader("mem://odml.avi");
        auto plain = openReader("mem://plain.avi");
        ASSERT_TRUE(odml && plain);
        EXPECT_EQ(odml->moviSegments.size(), 2u);
        EXPECT_EQ(odml->chunkPositions.size(), frames.size());
        EXPECT_EQ(odml->lengthFrames, plain->lengthFrames);
        EXPECT_EQ(readPcm(*odml), readPcm(*plain));
    }
}

}  // namespace
