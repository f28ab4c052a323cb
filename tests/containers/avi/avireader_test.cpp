// The AVI reader object: which track each of the two backends' opens plays,
// sample-exact seeks on the frame grids, byte-rate seeks, leading silence,
// and the data-source answers.
#include <gtest/gtest.h>

#include "avitesting.h"
#include "memsource.h"
#include "refdecode.h"
#include "testutil.h"

using namespace avitest;

namespace {

const std::string kVideo = smallVideo(2.0);

std::string pcmOnly() {
    return fixture("rd_pcm.avi", sine(1.0) + smallVideo(1.0) + "-map 0:a -map 1:v -c:v mjpeg -ac 2 -c:a pcm_s16le");
}
std::string pcmThenMp3() {
    return fixture("rd_pcm_mp3.avi", sine(1.0) + sine(1.0, 44100) + smallVideo(1.0) +
                                         "-map 0:a -map 1:a -map 2:v -c:v mjpeg -ac 2 -c:a:0 pcm_s16le -c:a:1 libmp3lame");
}
std::string dtsThenMp3() {
    return fixture("rd_dts_mp3.avi", sine(1.0) + sine(1.0, 44100) + smallVideo(1.0) +
                                         "-map 0:a -map 1:a -map 2:v -c:v mjpeg -ac 2 -c:a:0 dca -strict -2 "
                                         "-c:a:1 libmp3lame");
}
std::string mp2ThenMp3() {
    return fixture("rd_mp2_mp3.avi", sine(1.0) + sine(1.0, 44100) + smallVideo(1.0) +
                                         "-map 0:a -map 1:a -map 2:v -c:v mjpeg -ac 2 -c:a:0 mp2 -c:a:1 libmp3lame");
}

// The track each open plays: -1 when it refuses.
int played(const std::string& address, int track, bool fallback) {
    auto reader = openReader(address, track, fallback);
    return reader ? reader->trackIndex : -1;
}

// A requested track that needs another decoder is left to the backends after
// the AVI backend; the fallback backend then plays a track of its own.
TEST(AviTrackChoice, BackendsSplitByTheFfmpegNeed) {
    const std::string mixed = pcmThenMp3();
    testutil::MemoryOpener opener;
    opener.add("http://memory.test/mixed.avi", testutil::readFile(mixed));
    const struct {
        const char* label;
        std::string address;
        int track;
        int normal;    // what the AVI backend's open plays
        int fallback;  // what the fallback backend's open plays
    } cases[] = {
        {"pcm only", pcmOnly(), -1, -1, -1},
        {"pcm only, track 0", pcmOnly(), 0, -1, -1},
        {"pcm and mp3", mixed, -1, -1, 1},
        {"pcm and mp3, track 0", mixed, 0, -1, 1},
        {"pcm and mp3, track 1", mixed, 1, 1, -1},
        {"pcm and mp3, track 5", mixed, 5, 1, -1},
        // Over http the requested track's need does not count.
        {"http, track 0", "http://memory.test/mixed.avi", 0, 1, -1},
        {"http, no track", "http://memory.test/mixed.avi", -1, -1, 1},
        // DTS is never opened here, and needs no other decoder by this test.
        {"dts and mp3", dtsThenMp3(), -1, 1, -1},
        {"dts and mp3, track 0", dtsThenMp3(), 0, 1, -1},
        // Two decodable tracks: the requested one first, then by position.
        {"mp2 and mp3", mp2ThenMp3(), -1, 0, -1},
        {"mp2 and mp3, track 1", mp2ThenMp3(), 1, 1, -1},
        {"mp2 and mp3, track 7", mp2ThenMp3(), 7, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(played(c.address, c.track, false), c.normal);
        EXPECT_EQ(played(c.address, c.track, true), c.fallback);
    }
}

// A track tagged AC-3 that holds E-AC-3 does not start, and the next track is
// tried, without the E-AC-3 data being read to its end.
TEST(AviTrackChoice, Eac3UnderTheAc3TagGivesWayToTheNextTrack) {
    const std::vector<std::string> eac3 =
        rawFrames("es_eac3.eac3", sine(5.0) + "-ac 2 -c:a eac3 -b:a 192k");
    const std::vector<std::string> mp3 = rawFrames("es_mp3_48k.mp3", sine(1.0) + "-ac 2 -c:a libmp3lame -b:a 128k");
    AviPlan plan;
    plan.streams = {audioStream(0x2000, 24000), audioStream(0x55, 16000)};
    plan.chunks = chunksOf(0, eac3);
    for (const std::string& f : mp3) plan.chunks.push_back({1, f, false, true});
    const std::string bytes = buildAvi(plan).bytes;
    testutil::MemoryOpener opener;
    opener.add("mem://eac3.avi", bytes);
    auto reader = openReader("mem://eac3.avi");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->trackIndex, 1);
    EXPECT_EQ(reader->DataSource::sampleRate(), 48000u);
    EXPECT_LT(opener.stats("mem://eac3.avi").bytesRead, joined(eac3).size() / 2);
}

// Decodes the whole track, then compares what a seek to each target gives with it.
struct SeekCase {
    const char* label;
    const char* file;
    std::string args;
    bool frameExact;
    bool oneFramePerChunk;
    float tolerance;
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.label; }

class AviSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(AviSeek, LandsOnTheTargetFrame) {
    const SeekCase& c = GetParam();
    const std::string path = fixture(c.file, c.args);
    auto reader = openReader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->frameExact, c.frameExact);
    EXPECT_EQ(reader->oneFramePerChunk, c.oneFramePerChunk);
    const uint32_t ch = reader->DataSource::channels();
    const std::vector<float> full = readPcm(*reader);
    const uint64_t total = full.size() / ch;
    ASSERT_EQ(total, static_cast<uint64_t>(reader->DataSource::lengthFrames()));
    for (const uint64_t target : {uint64_t{5000}, uint64_t{1000}, uint64_t{0}, uint64_t{1152}, uint64_t{1536},
                                  total / 2 + 7, total - 3000}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), target), MA_SUCCESS);
        ma_uint64 cursor = 0;
        ASSERT_EQ(ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor), MA_SUCCESS);
        EXPECT_EQ(cursor, target);
        const std::vector<float> after = readPcm(*reader);
        // Everything from the target to the end, no frame more or less.
        ASSERT_EQ(after.size() / ch, total - target);
        // The same samples as the whole decode gave from the target on.
        const std::vector<float> expected = testutil::framesFrom(full, ch, target);
        const auto match = testutil::compareAudio(after, expected, static_cast<int>(ch), c.tolerance, 40);
        EXPECT_TRUE(match.matched) << match.describe();
        EXPECT_EQ(match.offsetFrames, 0);
    }
}

const std::string kMap = "-map 0:a -map 1:v -c:v mjpeg -ac 2 ";

INSTANTIATE_TEST_SUITE_P(
    Grids, AviSeek,
    ::testing::Values(
        SeekCase{"Ac3", "seek_ac3.avi", sine(2.0) + kVideo + kMap + "-c:a ac3 -b:a 192k", true, false, 1e-3f},
        SeekCase{"Mp3FrameExact", "seek_mp3_48k.avi", sine(2.0) + kVideo + kMap + "-c:a libmp3lame -b:a 128k", true,
                 false, 0.0f},
        SeekCase{"Mp3OneFramePerChunk", "seek_mp3_44k.avi",
                 sine(2.0, 44100) + kVideo + kMap + "-c:a libmp3lame -b:a 128k", false, true, 0.0f},
        SeekCase{"Mp2", "seek_mp2.avi", sine(2.0) + kVideo + kMap + "-c:a mp2 -b:a 192k", true, false, 0.0f}),
    [](const auto& info) { return std::string(info.param.label); });

// The frame-exact AC-3 seeks start decoding one frame early and drop it and
// the rest up to the target.
TEST(AviSeekDetails, Ac3FrameGrid) {
    const std::vector<std::string> frames = ac3Frames(1.0, 448);
    AviPlan plan;
    plan.streams = {audioStream(0x2000, 56000)};
    plan.chunks = chunksOf(0, frames);
    testutil::MemoryOpener opener;
    opener.add("mem://a.avi", buildAvi(plan).bytes);
    auto reader = openReader("mem://a.avi");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->frameExact);
    ASSERT_EQ(reader->seekToFrame(1000), MA_SUCCESS);
    EXPECT_EQ(reader->nextChunk, 1u);  // the first chunk is in the buffer
    EXPECT_EQ(reader->bufferPos, 0u);
    EXPECT_EQ(reader->framesToDrop, 1000u);
    ASSERT_EQ(reader->seekToFrame(5000), MA_SUCCESS);
    EXPECT_EQ(reader->nextChunk, 3u);  // decoding starts at byte 2 x 1792 (chunk 2)
    EXPECT_EQ(reader->framesToDrop, 1536u + 392u);
    EXPECT_EQ(reader->cursor, 5000u);
}

// Payload before the first AC-3 frame stands for leading silence: a seek into
// it gives the rest of the silence, then the PCM from the first frame.
TEST(AviSeekDetails, LeadingSilence) {
    const std::vector<std::string> frames = ac3Frames(1.0);
    std::vector<std::string> payloads = frames;
    payloads.insert(payloads.begin(), std::string(2000, 'x'));  // 2000 / 24000 B/s x 48000 Hz = 4000 frames
    testutil::MemoryOpener opener;
    opener.add("mem://lead.avi", ac3Avi(payloads));
    auto reader = openReader("mem://lead.avi");
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->frameExact);
    ASSERT_EQ(reader->leadingFrames, 4000u);
    const std::vector<float> full = readPcm(*reader);
    for (const uint64_t target : {uint64_t{0}, uint64_t{2500}}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(reader->seekToFrame(target), MA_SUCCESS);
        const std::vector<float> after = readPcm(*reader);
        ASSERT_EQ(after.size(), full.size() - target * 2);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), full.begin() + static_cast<std::ptrdiff_t>(target * 2)));
    }
    // A byte-rate seek past the silence lands in the frames and reads on.
    ASSERT_EQ(reader->seekToFrame(30000), MA_SUCCESS);
    EXPECT_GT(readPcm(*reader).size(), 0u);
}

TEST(AviSeekDetails, PastTheEndAndClosed) {
    testutil::MemoryOpener opener;
    opener.add("mem://a.avi", ac3Avi(ac3Frames(0.5)));
    auto reader = openReader("mem://a.avi");
    ASSERT_TRUE(reader);
    const uint64_t length = reader->lengthFrames;
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), length + 100000), MA_SUCCESS);
    readPcm(*reader);  // what remains of the last chunk
    std::vector<float> buf(512 * 2);
    ma_uint64 got = 7;
    EXPECT_EQ(ma_data_source_read_pcm_frames(reader->dataSource(), buf.data(), 512, &got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    reader->close();
    EXPECT_EQ(reader->seekToFrame(0), MA_INVALID_OPERATION);
    uint64_t frames = 1;
    EXPECT_EQ(reader->readPcmFrames(buf.data(), 512, &frames), MA_INVALID_OPERATION);
    EXPECT_EQ(frames, 0u);
    reader->close();  // twice is fine
    AviAudioReader never;
    never.close();
}

TEST(AviDataSource, FormatCursorAndLength) {
    testutil::MemoryOpener opener;
    opener.add("mem://a.avi", ac3Avi(ac3Frames(0.5, 192, 6)));
    // Junk first and no byte rate: neither a frame grid nor a length.
    std::vector<std::string> junked = ac3Frames(0.5);
    junked.insert(junked.begin(), std::string(100, 'x'));
    opener.add("mem://nolength.avi", ac3Avi(junked, 0));
    auto reader = openReader("mem://a.avi");
    ASSERT_TRUE(reader);
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    ma_channel map[8] = {};
    ASSERT_EQ(ma_data_source_get_data_format(reader->dataSource(), &format, &channels, &rate, map, 8), MA_SUCCESS);
    EXPECT_EQ(format, ma_format_f32);
    EXPECT_EQ(channels, 6u);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(map[0], MA_CHANNEL_FRONT_LEFT);
    ma_uint64 length = 0;
    ASSERT_EQ(ma_data_source_get_length_in_pcm_frames(reader->dataSource(), &length), MA_SUCCESS);
    EXPECT_EQ(length, reader->lengthFrames);
    std::vector<float> buf(1000 * 6);
    ma_uint64 got = 0;
    ASSERT_EQ(ma_data_source_read_pcm_frames(reader->dataSource(), buf.data(), 1000, &got), MA_SUCCESS);
    ma_uint64 cursor = 0;
    ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor);
    EXPECT_EQ(cursor, 1000u);

    auto unknown = openReader("mem://nolength.avi");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->lengthFrames, 0u);
    EXPECT_EQ(unknown->leadingFrames, 0u);
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(unknown->dataSource(), &length), MA_NOT_IMPLEMENTED);
    EXPECT_GT(readPcm(*unknown).size(), 0u);
}

}  // namespace

namespace {

// A source of known size that answers every read with a few bytes only (as a
// network source may) gives the same index and PCM as one that answers whole.
TEST(AviByteSource, ShortReadsGiveTheSamePcm) {
    AviPlan plan;
    plan.streams = {videoStream(), audioStream(0x2000, 24000)};
    plan.index = Index::OpenDml;
    for (const std::string& f : ac3Frames(0.5)) {
        plan.chunks.push_back({0, std::string(99, 'v'), true, true});
        plan.chunks.push_back({1, f, false, true});
    }
    plan.avixFrom = plan.chunks.size() / 2;
    const std::string bytes = buildAvi(plan).bytes;
    testutil::MemoryOpener opener;
    opener.add("mem://whole.avi", bytes);
    testutil::MemoryMedia media;
    media.prefix = bytes;
    media.size = bytes.size();
    media.maxReadBytes = 7;
    opener.addMedia("mem://short.avi", media);
    auto whole = openReader("mem://whole.avi");
    auto shortReads = openReader("mem://short.avi");
    ASSERT_TRUE(whole && shortReads);
    EXPECT_EQ(shortReads->chunkPositions, whole->chunkPositions);
    EXPECT_EQ(readPcm(*shortReads), readPcm(*whole));
}

}  // namespace
