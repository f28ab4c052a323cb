// Block reading: laced blocks in whole files, header stripping, BlockGroups,
// the block size bounds, the first packets of a track, ffmpeg's packet list,
// and blocks that have not fully arrived on a network stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ebmlwriter.h"
#include "memsource.h"
#include "mkvtesting.h"
#include "platform/clock.h"
#include "scriptedstream.h"
#include "testutil.h"

using namespace mkvtest;

namespace {

// 16-bit mono PCM frames counting up from first.
std::string pcmFrames(int first, int count) {
    // Samples are written low byte first. Because each sample holds its own position, a lost,
    // repeated or misplaced frame shows up as a break in the count.
    std::string out;
    for (int i = 0; i < count; ++i) {
        const auto v = static_cast<uint16_t>(first + i);
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

AudioEntry monoPcm() {
    AudioEntry e;
    e.channels = 1;
    return e;
}

// One block of each lacing kind, each holding frames of 100, 60 and 140
// samples (fixed lacing: three of 100), in a file of one mono PCM track.
std::string lacedFile() {
    // Values of the lacing bits in the block's flags byte: none, Xiph, fixed and EBML. They are
    // combined with 0x80, the keyframe bit of a SimpleBlock.
    const int lacingFlag[] = {0, 2, 4, 6};
    std::string blocks;
    int next = 0;
    blocks += simpleBlock(1, 0, 0x80, pcmFrames(next, 300));  // no lacing
    next += 300;
    // The byte 2 is the frame count minus one. Only the first two sizes are stored; the third
    // frame takes what is left, 600 - 200 - 120 = 280 bytes.
    blocks += simpleBlock(1, 10, 0x80 | lacingFlag[1], bytes({2}) + xiphSizes({200, 120}) + pcmFrames(next, 300));
    next += 300;
    // Fixed lacing stores no sizes: the 600 bytes are divided by the three frames, 200 each.
    blocks += simpleBlock(1, 20, 0x80 | lacingFlag[2], bytes({2}) + pcmFrames(next, 300));
    next += 300;
    // EBML lacing: 200 bytes, then 120 (difference -80: raw 63 - 80 + 63... as a two-byte vint).
    const int64_t diff = -80 + 8191;
    // A two-byte signed vint is biased by 8191, so -80 is stored as 8111 (0x1FAF), and the length
    // marker 0x4000 makes it 0x5FAF. The last frame again gets the remaining 280 bytes.
    blocks += simpleBlock(1, 30, 0x80 | lacingFlag[3],
                          bytes({2}) + vint(200, 2) + bigEndian(static_cast<uint64_t>(diff) | 0x4000, 2) +
                              pcmFrames(next, 300));
    return file(info() + tracks({monoPcm()}) + cluster(0, blocks));
}

// Despite its name, readNextBlock hands out one frame per call, so a laced block takes several
// calls. The loop ends on the first false, which may mean the end or missing data; callers tell
// these apart by the reader's flags.
std::vector<std::string> allFrames(MatroskaReader& reader) {
    std::vector<std::string> out;
    std::vector<uint8_t> frame;
    while (reader.readNextBlock(frame)) out.emplace_back(frame.begin(), frame.end());
    return out;
}

TEST(Blocks, EveryLacingKindInAFile) {
    testutil::MemoryOpener opener;
    opener.add("mem://laced.mka", lacedFile());
    MatroskaReader probe;
    ASSERT_TRUE(probe.openForProbe(u"mem://laced.mka", 0));
    std::vector<size_t> sizes;
    for (const auto& f : allFrames(probe)) sizes.push_back(f.size());
    // In bytes, two per sample: one unlaced frame, then three each from the Xiph, fixed and EBML
    // blocks. They add up to 2400 bytes, the 1200 samples expected below.
    EXPECT_EQ(sizes, (std::vector<size_t>{600, 200, 120, 280, 200, 200, 200, 200, 120, 280}));
    EXPECT_TRUE(probe.endOfTrack);
    EXPECT_FALSE(probe.waitingForData);
    // Played, the frames make one unbroken count.
    auto reader = openReader("mem://laced.mka");
    ASSERT_TRUE(reader);
    const auto pcm = readPcm(*reader);
    ASSERT_EQ(pcm.size(), 1200u);
    // Exact comparison is fine here: a 16-bit integer divided by a power of two has an exact float
    // value.
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], static_cast<float>(i) / 32768) << i;
}

TEST(Blocks, HeaderStrippingBytesPrecedeEveryFrame) {
    AudioEntry e = monoPcm();
    e.codecId = "A_AC3";
    // Compression algorithm 3 is header stripping: the settings hold the bytes removed from the
    // front of every frame, which the reader has to put back.
    e.extra = element(mkv::kContentEncodings,
                      element(mkv::kContentEncoding,
                              element(mkv::kContentCompression, uintElement(mkv::kContentCompAlgo, 3) +
                                                                    element(mkv::kContentCompSettings, bytes({0x0B, 0x77})))));
    // Flags 0x84 mean keyframe plus fixed lacing, and the count byte 1 means two frames, so "defg"
    // splits into "de" and "fg". The prefix must go on after this split; put before the whole
    // block, it would reach only the first frame.
    const std::string blocks = simpleBlock(1, 0, 0x80, "abc") + simpleBlock(1, 0, 0x84, bytes({1}) + "defg");
    testutil::MemoryOpener opener;
    opener.add("mem://strip.mka", file(info() + tracks({e}) + cluster(0, blocks)));
    MatroskaReader probe;
    ASSERT_TRUE(probe.openForProbe(u"mem://strip.mka", 0));
    const std::string sync = bytes({0x0B, 0x77});
    EXPECT_EQ(allFrames(probe), (std::vector<std::string>{sync + "abc", sync + "de", sync + "fg"}));
    // The limit of 2 falls inside the laced block, so its second frame is left out.
    EXPECT_EQ(MatroskaReader::firstPackets(u"mem://strip.mka", 0, 2),
              (std::vector<std::vector<uint8_t>>{{0x0B, 0x77, 'a', 'b', 'c'}, {0x0B, 0x77, 'd', 'e'}}));
}

TEST(Blocks, WalkOverOtherElements) {
    // Only the elements with whole blocks of track 1 may yield frames. The others lie between them
    // so that a wrong step over one would spoil the frame or time that follows.
    const std::string blocks =
        element(0xEC, "void") + simpleBlock(2, 0, 0x80, "other track") + blockGroup(1, 5, pcmFrames(0, 4), 7) +
        element(mkv::kSimpleBlock, bytes({0x81, 0x00})) +  // shorter than its header: no frame
        // A Timecode of 10 bytes: its first 8 give 2000, the last two are stepped over.
        element(mkv::kTimecode, std::string(6, '\0') + bytes({0x07, 0xD0, 0, 0})) +
        simpleBlock(1, 10, 0x80, pcmFrames(4, 4));
    AudioEntry second = monoPcm();
    second.number = 2;
    testutil::MemoryOpener opener;
    // Cues sits between the clusters, so the reader must also step over an element at the level
    // above the blocks to reach the last frame.
    opener.add("mem://walk.mka", file(info() + tracks({monoPcm(), second}) + cluster(1000, blocks) +
                                      element(mkv::kCues, "") + cluster(3000, simpleBlock(1, 0, 0x80, pcmFrames(8, 4)))));
    MatroskaReader probe;
    ASSERT_TRUE(probe.openForProbe(u"mem://walk.mka", 0));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(probe.readNextBlock(frame));
    EXPECT_EQ(std::string(frame.begin(), frame.end()), pcmFrames(0, 4));
    // Cluster time 1000 ms plus the block's own 5 ms.
    EXPECT_DOUBLE_EQ(probe.lastBlockTime, 1.005);
    ASSERT_TRUE(probe.readNextBlock(frame));
    EXPECT_EQ(std::string(frame.begin(), frame.end()), pcmFrames(4, 4));
    // The second Timecode replaces the cluster's base of 1000 for the blocks after it: 2000 + 10
    // ms.
    EXPECT_DOUBLE_EQ(probe.lastBlockTime, 2.010) << "the oversized Timecode's value counts, its tail is not parsed";
    ASSERT_TRUE(probe.readNextBlock(frame));
    // The new cluster brings its own base, so nothing of the earlier 2000 may remain.
    EXPECT_DOUBLE_EQ(probe.lastBlockTime, 3.0);
    EXPECT_FALSE(probe.readNextBlock(frame));
    EXPECT_TRUE(probe.endOfTrack);
}

TEST(Blocks, BlocksThatCannotBeReadWholeEndTheTrack) {
    testutil::MemoryOpener opener;
    // A block of 70,000,000 bytes, most of it sparse.
    const std::string head = unknownSizeFile(info() + tracks({monoPcm()})) + id(mkv::kCluster) + unknownSize(8) +
                             uintElement(mkv::kTimecode, 0) + id(mkv::kSimpleBlock) + vint(70000000, 8);
    // The sparse file really has the declared length, so here the refusal comes from the block's
    // size and not from a file that ends too early.
    opener.addSparse("mem://huge.mka", head + bytes({0x81, 0, 0, 0x80}), head.size() + 70000000);
    MatroskaReader probe;
    ASSERT_TRUE(probe.openForProbe(u"mem://huge.mka", 0));
    std::vector<uint8_t> frame;
    EXPECT_FALSE(probe.readNextBlock(frame));
    EXPECT_TRUE(probe.endOfTrack);
    // A block that declares more bytes than the file holds is never read.
    const std::string cut = unknownSizeFile(info() + tracks({monoPcm()})) + id(mkv::kCluster) + unknownSize(8) +
                            uintElement(mkv::kTimecode, 0) + id(mkv::kSimpleBlock) + vint(60000000, 8) +
                            bytes({0x81, 0, 0, 0x80}) + pcmFrames(0, 10);
    opener.add("mem://cut.mka", cut);
    MatroskaReader truncated;
    ASSERT_TRUE(truncated.openForProbe(u"mem://cut.mka", 0));
    // Opening has already read part of the file, so only the growth from here on counts.
    const uint64_t readsBefore = opener.stats("mem://cut.mka").bytesRead;
    EXPECT_FALSE(truncated.readNextBlock(frame));
    EXPECT_TRUE(truncated.endOfTrack);
    // The small bound shows that the declared size is checked against the file before the data is
    // fetched; comparing afterwards would read more.
    EXPECT_LT(opener.stats("mem://cut.mka").bytesRead - readsBefore, 64u);
}

TEST(Blocks, FirstPackets) {
    testutil::MemoryOpener opener;
    AudioEntry other = monoPcm();
    other.number = 2;
    opener.add("mem://empty.mka", file(info() + tracks({monoPcm(), other}) + cluster(0, simpleBlock(2, 0, 0x80, "x"))));
    // Track 0 exists but the only block belongs to the other track, which gives an empty list just
    // as an address that cannot be opened does.
    EXPECT_TRUE(MatroskaReader::firstPackets(u"mem://empty.mka", 0, 1).empty());
    // The second argument is a zero-based position in the track list, not the track number 2
    // stored in the file. A limit of 0 means no limit.
    EXPECT_EQ(MatroskaReader::firstPackets(u"mem://empty.mka", 1, 0).size(), 1u);
    EXPECT_TRUE(MatroskaReader::firstPackets(u"mem://nothing.mka", 0, 1).empty());
    opener.add("mem://laced.mka", lacedFile());
    // The limit counts frames, not blocks: one from the unlaced block and two from the Xiph one.
    // Without a limit the file gives 1 + 3 + 3 + 3 = 10.
    EXPECT_EQ(MatroskaReader::firstPackets(u"mem://laced.mka", 0, 3).size(), 3u);
    EXPECT_EQ(MatroskaReader::firstPackets(u"mem://laced.mka", 0, 0).size(), 10u);
}

TEST(Blocks, OpusFramesAreFfmpegsPackets) {
    const std::string path = opusWebm();
    // ffprobe prints one packet size per line. Only sizes are compared, in file order, which is
    // enough to catch a wrongly split or skipped frame.
    const auto listing = testutil::runShell("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 '" +
                                            path + "'");
    ASSERT_EQ(listing.exitCode, 0);
    std::vector<size_t> expected;
    for (const std::string& line : testutil::splitLines(listing.out))
        if (!line.empty()) expected.push_back(std::stoul(line));
    std::vector<size_t> ours;
    for (const auto& f : MatroskaReader::firstPackets(utf8ToWide(path), 0, 0)) ours.push_back(f.size());
    EXPECT_EQ(ours, expected);
}

// A file of 20 blocks of 100 mono frames each, as a network stream that has
// delivered only part of it.
class StreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string blocks;
        for (int i = 0; i < 20; ++i) blocks += simpleBlock(1, static_cast<int16_t>(i * 2), 0x80, pcmFrames(i * 100, 100));
        bytes_ = file(info(1000000, 40) + tracks({monoPcm()}) + cluster(0, blocks));
        // The samples of block 0 are searched for, then 4 bytes are taken off for the block
        // header: track number (1), relative time (2) and flags (1).
        firstBlock_ = bytes_.find(pcmFrames(0, 100)) - 4;  // the SimpleBlock's data start
        stream = std::make_shared<testutil::ScriptedStream>(bytes_);
        stream->setDownloading(true);
        // The opener's function holds its own shared pointer, so it opens the same stream object
        // whose front the tests move later.
        opener.addSource("mem://live.mka", [s = stream] { return s->open(); });
    }
    // Where the data of block i (0-based) ends.
    uint64_t blockEnd(int i) const { return firstBlock_ + static_cast<uint64_t>(i + 1) * (4 + 200 + 3) - 3; }

    testutil::MemoryOpener opener;
    std::shared_ptr<testutil::ScriptedStream> stream;
    std::string bytes_;
    uint64_t firstBlock_ = 0;
};

TEST_F(StreamingTest, BusyUntilTheBlockArrivesThenTheSameBlock) {
    // Blocks 0 and 1 are complete, which accounts for the 200 frames read below before the reader
    // reports busy.
    stream->setFront(blockEnd(2) - 50);  // block 2 cut short
    auto reader = openReader("mem://live.mka");
    ASSERT_TRUE(reader);
    EXPECT_THAT(stream->readWaits(), ::testing::Contains(8));
    ma_result last = MA_SUCCESS;
    auto pcm = readPcm(*reader, 0, 1000, &last);
    EXPECT_EQ(pcm.size(), 200u);
    EXPECT_EQ(last, MA_BUSY);
    // Missing data must not look like the end, or playback would stop for good at the edge of the
    // download.
    EXPECT_TRUE(reader->waitingForData);
    EXPECT_FALSE(reader->endOfTrack);
    // Nothing yet: busy with no frames, again and again.
    float buf[1000];
    // Starts at a value other than 0, so the check below proves that the call itself writes the
    // count.
    ma_uint64 got = 7;
    EXPECT_EQ(readOnce(*reader, buf, 1000, got), MA_BUSY);
    EXPECT_EQ(got, 0u);
    // 300 frames arrive: exactly those come out.
    stream->setFront(blockEnd(4));
    EXPECT_EQ(readOnce(*reader, buf, 1000, got), MA_SUCCESS);
    EXPECT_EQ(got, 300u);
    // The first sample is 200, the start of block 2: the attempt on the cut block must neither
    // consume it nor keep a partial frame.
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], static_cast<float>(200 + i) / 32768);
    // The rest, and the end once the download has finished.
    stream->setFront(bytes_.size());
    // With the download still marked as running the reader could report busy again; the end needs
    // both the full front and this flag.
    stream->setDownloading(false);
    pcm = readPcm(*reader, 0, 1000, &last);
    // Blocks 5 to 19, 15 * 100 frames.
    EXPECT_EQ(pcm.size(), 1500u);
    EXPECT_EQ(pcm.front(), 500.0f / 32768);
    EXPECT_EQ(last, MA_AT_END);
}

TEST_F(StreamingTest, AReadWaitsAtMostEightMilliseconds) {
    platform::FakeClock clock;
    stream->setFront(blockEnd(0));
    // The rest would arrive only after 1000 ms on the fake clock, far beyond the wait allowed to a
    // read, so a reader that waited for it would show up in the elapsed time.
    stream->releaseAt(clock.now() + 1000, bytes_.size());
    auto reader = openReader("mem://live.mka");
    ASSERT_TRUE(reader);
    float buf[1000];
    ma_uint64 got = 0;
    // Taken after opening, because opening may wait on the stream too.
    const int64_t before = clock.now();
    EXPECT_EQ(readOnce(*reader, buf, 1000, got), MA_SUCCESS);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(clock.now() - before, 8) << "one read waited its 8 ms and came back short";
    // The 100 frames are used up, so this call waits its own 8 ms, 16 in total, and returns busy
    // without a frame.
    EXPECT_EQ(readOnce(*reader, buf, 1000, got), MA_BUSY);
    EXPECT_EQ(clock.now() - before, 16);
}

}  // namespace
