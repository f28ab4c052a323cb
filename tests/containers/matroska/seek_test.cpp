// Seeks on ramp files, whose every sample is its own frame index, are sample
// exact: through Cues, through the cluster walk of a file without Cues, and by
// bisection of a file too large for the walk to be the first resort.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ebmlwriter.h"
#include "memsource.h"
#include "mkvtesting.h"
#include "refdecode.h"
#include "testutil.h"

using namespace mkvtest;

namespace {

// ffmpeg writing to a pipe cannot go back: no Cues, no Duration, a Segment of
// unknown size.
std::string piped(const std::string& args) { return args + " -f matroska - | cat >"; }

// How a seek finds its cluster.
enum class Index { Cues, ClusterWalk, Bisection, None };

struct RampCase {
    const char* label;
    const char* file;
    std::string args;
    double seconds;
    Index index;
};
void PrintTo(const RampCase& c, std::ostream* os) { *os << c.label; }

const std::string kClusters = "-cluster_time_limit 1000 ";
// The cluster walk and the bisection take a cluster only when its Timecode is
// its first child, so these files carry no CRC-32 elements.
const std::string kNoCrc = "-write_crc32 0 ";

// The frame index a ramp sample stands for.
int64_t rampIndex(float sample) { return std::llround(static_cast<double>(sample) * 8388608.0); }

class RampSeekTest : public ::testing::TestWithParam<RampCase> {};

TEST_P(RampSeekTest, LandsOnTheTargetFrame) {
    const RampCase& c = GetParam();
    const std::string path = fixture(c.file, c.args);
    testutil::MemoryOpener opener;
    opener.add("mem://ramp.mkv", testutil::readFile(path));
    auto reader = openReader("mem://ramp.mkv");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->DataSource::channels(), 1u);
    const auto total = static_cast<int64_t>(c.seconds * 48000);
    const int64_t targets[] = {0, 1, 47999, 480000, 245761, 96000, total - 1, 5, total - 4000};
    for (int64_t target : targets) {
        SCOPED_TRACE(target);
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), static_cast<ma_uint64>(target)), MA_SUCCESS);
        ma_uint64 cursor = 0;
        ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor);
        EXPECT_EQ(cursor, static_cast<ma_uint64>(target));
        const std::vector<float> pcm = readPcm(*reader, 3000, 1000);
        ASSERT_FALSE(pcm.empty());
        EXPECT_EQ(static_cast<int64_t>(pcm.size()), std::min<int64_t>(3000, total - target));
        if (target == 480000 && c.index == Index::Bisection) {
            // The first seek far from the start found its cluster by bisection
            // alone; a target within the first 2 MiB later falls back to the walk.
            EXPECT_FALSE(reader->probePoints.empty());
            EXPECT_FALSE(reader->indexBuilt);
        }
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (rampIndex(pcm[i]) != target + static_cast<int64_t>(i)) {
                ADD_FAILURE() << "frame " << i << " is " << rampIndex(pcm[i]);
                break;
            }
        }
    }
    EXPECT_TRUE(reader->cuesTried);
    EXPECT_EQ(!reader->probePoints.empty(), c.index == Index::Bisection);
    if (c.index != Index::Bisection) {
        EXPECT_EQ(!reader->cueIndex.empty(), c.index != Index::None);
    }
    // Past the end: the seek is taken, and nothing follows.
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), static_cast<ma_uint64>(total + 48000)), MA_SUCCESS);
    ma_result last = MA_SUCCESS;
    EXPECT_TRUE(readPcm(*reader, 1000, 1000, &last).empty());
    EXPECT_EQ(last, MA_AT_END);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RampSeekTest,
    ::testing::Values(
        RampCase{"FlacWithCues", "ramp_flac.mkv", ramp(20) + "-c:a flac -sample_fmt s32 " + kClusters, 20, Index::Cues},
        RampCase{"PcmWithCues", "ramp_pcm.mka", ramp(20) + "-c:a pcm_s24le " + kClusters, 20, Index::Cues},
        RampCase{"FlacWithoutCues", "ramp_flac_pipe.mkv",
                 piped(ramp(20) + "-c:a flac -sample_fmt s32 " + kClusters + kNoCrc), 20, Index::ClusterWalk},
        RampCase{"PcmBisected", "ramp_pcm32_pipe.mka", piped(ramp(30) + "-c:a pcm_s32le " + kClusters + kNoCrc), 30,
                 Index::Bisection},
        // With a CRC-32 first in every cluster no index can be built: each
        // seek restarts at the first cluster and drops up to the target.
        RampCase{"FlacCrcClustersWithoutCues", "ramp_flac_crc_pipe.mkv",
                 piped(ramp(20) + "-c:a flac -sample_fmt s32 " + kClusters), 20, Index::None}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SeekFailure, ASourceThatCannotBeOpenedLeavesPlaybackWhereItWas) {
    const std::string bytes = testutil::readFile(fixture("ramp_flac.mkv", ramp(20) + "-c:a flac -sample_fmt s32 " + kClusters));
    testutil::MemoryOpener opener;
    opener.add("mem://ramp.mkv", bytes);
    auto reader = openReader("mem://ramp.mkv");
    ASSERT_TRUE(reader);
    ASSERT_EQ(readPcm(*reader, 10000, 1000).size(), 10000u);
    opener.addMissing("mem://ramp.mkv");
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 480000), MA_ERROR);
    ma_uint64 cursor = 0;
    ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor);
    EXPECT_EQ(cursor, 10000u);
    const auto pcm = readPcm(*reader, 2000, 1000);
    ASSERT_EQ(pcm.size(), 2000u);
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(rampIndex(pcm[i]), 10000 + static_cast<int64_t>(i)) << i;
    // The read wait is back on the old source.
    EXPECT_EQ(reader->readWaitMs, 8);
}

// An AC-3 track without an Audio element learns its format from its first
// frame, read through one more open of the address; a PCM track follows it.
class SeekReparseTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string blocks;
        const auto frames = MatroskaReader::firstPackets(utf8ToWide(ac3Mka()), 0, 0);
        for (size_t i = 0; i < frames.size(); ++i)
            blocks += mkvtest::simpleBlock(1, static_cast<int16_t>(i * 32), 0x80,
                                           std::string(frames[i].begin(), frames[i].end()));
        mkvtest::AudioEntry ac3;
        ac3.codecId = "A_AC3";
        ac3.withAudio = false;
        mkvtest::AudioEntry pcm;
        pcm.number = 2;
        const std::string body = mkvtest::info() + mkvtest::tracks({ac3, pcm}) + mkvtest::cluster(0, blocks);
        bytes_ = mkvtest::file(body);
        opener.addSource("mem://two.mka", [this] {
            ++opens;
            return failing.count(opens) ? nullptr : testutil::memorySource(bytes_);
        });
    }
    testutil::MemoryOpener opener;
    std::string bytes_;
    int opens = 0;
    std::set<int> failing;
};

TEST_F(SeekReparseTest, AReparseThatWouldPlayAnotherTrackKeepsTheTrack) {
    auto reader = openReader("mem://two.mka");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->codecId, "A_AC3");
    ASSERT_EQ(opens, 2) << "the reader's source and the first-frame probe";
    // The seek's new source opens; the probe of its parse does not, so that
    // parse would fall back to the PCM track: the old source is parsed again.
    failing = {4};
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 48000), MA_SUCCESS);
    EXPECT_EQ(reader->codecId, "A_AC3");
    EXPECT_EQ(reader->trackNo, 1);
    EXPECT_EQ(opens, 5);
    const auto pcm = readPcm(*reader, 1536, 512);
    EXPECT_EQ(pcm.size(), 1536u * 2);
    // When neither source gives the track back, the seek fails and the track ends.
    failing = {7, 8, 9};
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 0), MA_ERROR);
    ma_result last = MA_SUCCESS;
    EXPECT_TRUE(readPcm(*reader, 100, 100, &last).empty());
    EXPECT_EQ(last, MA_AT_END);
}

// A seek that fails on both sources leaves the cursor at 0, and the cursor
// callback answers 0 rather than the frame before the seek.
TEST_F(SeekReparseTest, AFailedReparseOnBothSourcesLeavesTheCursorAtZero) {
    auto reader = openReader("mem://two.mka");
    ASSERT_TRUE(reader);
    ASSERT_EQ(readPcm(*reader, 1536, 512).size(), 1536u * 2);
    ma_uint64 cursor = 0;
    ASSERT_EQ(ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor), MA_SUCCESS);
    ASSERT_EQ(cursor, 1536u);
    // The seek's new source opens, but the first-frame probe of its parse and
    // of the old source's parse do not: both would play the PCM track.
    failing = {4, 5};
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 48000), MA_ERROR);
    EXPECT_EQ(opens, 5);
    EXPECT_EQ(ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor), MA_SUCCESS);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(reader->cursorFrames, 0u);
    ma_result last = MA_SUCCESS;
    EXPECT_TRUE(readPcm(*reader, 100, 100, &last).empty());
    EXPECT_EQ(last, MA_AT_END);
    EXPECT_EQ(ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor), MA_SUCCESS);
    EXPECT_EQ(cursor, 0u);
}

// Opus: after a seek the pre-skip is dropped again on top of the gap to the
// target, as at the start, because the block times do not include it. The
// landing is as exact as the file's millisecond time stamps allow.
TEST(OpusSeek, LandsWhereTheContinuousDecodeIsWithinAMillisecond) {
    const std::string path =
        fixture("opus_noise6.mka", "-f lavfi -i anoisesrc=d=6:c=pink:r=48000 -ac 2 -c:a libopus -b:a 128k");
    auto reader = openReader(path);
    ASSERT_TRUE(reader);
    const auto whole = readPcm(*reader);
    for (uint64_t target : {48000u * 2, 48000u * 3 + 777, 48000u * 4 + 12345}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), target), MA_SUCCESS);
        const auto part = readPcm(*reader, 4800, 4800);
        ASSERT_EQ(part.size(), 4800u * 2);
        const std::vector<float> ref(whole.begin() + static_cast<std::ptrdiff_t>(target * 2), whole.end());
        const auto match = testutil::compareAudio(part, ref, 2, 1e-4f, 48, 4000);
        EXPECT_TRUE(match.matched) << match.describe();
    }
}

// ---- the index, over files of the writer's ----

// A mono 16-bit PCM file: one cluster every 5 s of blocks of 100 ms, followed
// by Cues that name `cued` clusters (by index, in the order given); the Cues
// come after `padding` further bytes of a Void element.
struct IndexedFile {
    std::string bytes;
    std::vector<int64_t> clusterPositions;  // absolute
};

IndexedFile indexedFile(int clusters, const std::vector<int>& cued, size_t padding = 0) {
    using namespace mkvtest;
    AudioEntry pcm;
    pcm.channels = 1;
    const std::string head = info(1000000, clusters * 5000.0) + tracks({pcm});
    std::string body = head;
    std::vector<int64_t> relative;
    for (int c = 0; c < clusters; ++c) {
        std::string blocks;
        for (int b = 0; b < 50; ++b) {
            std::string data(9600, '\0');
            for (int i = 0; i < 4800; ++i) {
                const auto v = static_cast<uint16_t>((c * 50 + b) & 0x7FFF);
                data[static_cast<size_t>(2 * i)] = static_cast<char>(v & 0xFF);
                data[static_cast<size_t>(2 * i + 1)] = static_cast<char>(v >> 8);
            }
            blocks += simpleBlock(1, static_cast<int16_t>(b * 100), 0x80, data);
        }
        relative.push_back(static_cast<int64_t>(body.size()));
        body += cluster(static_cast<uint64_t>(c) * 5000, blocks);
    }
    if (padding > 0) body += element(0xEC, std::string(padding, '\0'));
    std::string points;
    for (int c : cued)
        points += element(mkv::kCuePoint, uintElement(mkv::kCueTime, static_cast<uint64_t>(c) * 5000) +
                                              element(mkv::kCueTrackPositions,
                                                      uintElement(mkv::kCueTrack, 1) +
                                                          uintElement(mkv::kCueClusterPosition,
                                                                      static_cast<uint64_t>(relative[static_cast<size_t>(c)]))));
    body += element(mkv::kCues, points);
    IndexedFile f;
    f.bytes = file(body);
    const int64_t segmentStart = static_cast<int64_t>(f.bytes.size() - body.size());
    for (int64_t r : relative) f.clusterPositions.push_back(segmentStart + r);
    return f;
}

TEST(SeekIndex, ACueFiveSecondsBackAndTheDropToTheTarget) {
    const IndexedFile f = indexedFile(3, {0, 1, 2});
    testutil::MemoryOpener opener;
    opener.add("mem://cued.mka", f.bytes);
    auto reader = openReader("mem://cued.mka");
    ASSERT_TRUE(reader);
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 480000), MA_SUCCESS);
    EXPECT_EQ(reader->resumePosition, f.clusterPositions[1]);
    EXPECT_EQ(reader->cueIndex.size(), 3u);
    EXPECT_DOUBLE_EQ(reader->seekTarget, 10.0);
    float sample = 0;
    ma_uint64 got = 0;
    ASSERT_EQ(readOnce(*reader, &sample, 1, got), MA_SUCCESS);
    EXPECT_EQ(reader->framesToDrop, 0u) << "240,000 frames dropped on the way";
    EXPECT_EQ(sample, 100.0f / 32768) << "the block at 10.0 s";
}

TEST(SeekIndex, ASeekToZeroSearchesNoIndex) {
    const IndexedFile f = indexedFile(2, {0, 1});
    testutil::MemoryOpener opener;
    opener.add("mem://cued.mka", f.bytes);
    auto reader = openReader("mem://cued.mka");
    ASSERT_TRUE(reader);
    const int opens = opener.opens("mem://cued.mka");
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 0), MA_SUCCESS);
    EXPECT_FALSE(reader->cuesTried);
    EXPECT_EQ(reader->resumePosition, reader->firstCluster);
    EXPECT_EQ(opener.opens("mem://cued.mka"), opens + 1) << "one new source";
}

TEST(SeekIndex, TwoCuePointsOfOneClusterGiveOneEntry) {
    const IndexedFile f = indexedFile(2, {1, 0, 1});
    testutil::MemoryOpener opener;
    opener.add("mem://cued.mka", f.bytes);
    auto reader = openReader("mem://cued.mka");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->loadCues());
    ASSERT_EQ(reader->cueIndex.size(), 2u);
    EXPECT_EQ(reader->cueIndex[0].position, f.clusterPositions[0]);
    EXPECT_EQ(reader->cueIndex[1].position, f.clusterPositions[1]);
}

TEST(SeekIndex, CuesFarFromTheEndAfterSixtyFourClustersAreNotFound) {
    using namespace mkvtest;
    AudioEntry pcm;
    pcm.channels = 1;
    std::string body = info() + tracks({pcm});
    std::vector<int64_t> relative;
    for (int c = 0; c < 65; ++c) {
        relative.push_back(static_cast<int64_t>(body.size()));
        body += cluster(static_cast<uint64_t>(c) * 100, simpleBlock(1, 0, 0x80, std::string(200, '\0')));
    }
    body += element(mkv::kCues, element(mkv::kCuePoint, uintElement(mkv::kCueTime, 0) +
                                                           element(mkv::kCueTrackPositions,
                                                                   uintElement(mkv::kCueClusterPosition, 0))));
    // 20 MiB of a Void element after the Cues, most of it sparse.
    const uint64_t voidSize = 20u << 20;
    const std::string prefix = ebmlHeader() + id(mkv::kSegment) + vint(body.size() + 9 + voidSize, 8) + body +
                               id(0xEC) + vint(voidSize, 8);
    testutil::MemoryOpener opener;
    opener.addSparse("mem://far.mka", prefix, prefix.size() + voidSize);
    auto reader = openReader("mem://far.mka");
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->loadCues());
    EXPECT_TRUE(reader->cuesTried);
}

}  // namespace
