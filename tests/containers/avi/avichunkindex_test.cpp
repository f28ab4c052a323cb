// The chunk index of one stream: idx1 with its three offset bases, the OpenDML
// super and standard indexes with both offset conventions, the walk over the
// data when neither serves, the entry checks and the caps.
#include <gtest/gtest.h>

#include "avitesting.h"
#include "containers/avi/avichunkindex.h"
#include "logcapture.h"
#include "memsource.h"
#include "testutil.h"

using namespace avitest;

namespace {

// A reader with the headers of the address taken over, its index built for
// one stream, without starting a decoder.
struct Indexed {
    std::unique_ptr<AviAudioReader> reader = std::make_unique<AviAudioReader>();
    bool ok = false;
    std::vector<int64_t> positions() const { return reader->chunkPositions; }
};
Indexed indexStream(const std::string& address, int32_t stream) {
    Indexed x;
    AviAudioReader& r = *x.reader;
    r.path = utf8ToWide(address);
    r.byteReader = openByteReader(r.path, nullptr);
    if (!r.byteReader) return x;
    AviHeaders h;
    parseAviHeaders(*r.byteReader, h, false);
    r.moviSegments = h.moviSegments;
    r.moviBase = h.moviBase;
    r.idx1Offset = h.idx1Offset;
    r.idx1Size = h.idx1Size;
    r.superIndexes = h.superIndexes;
    r.streamId = stream;
    x.ok = r.buildChunkIndex();
    return x;
}

// Audio chunks of stream 1 of odd and even sizes between video chunks of stream 0.
AviPlan interleaved(Index index) {
    AviPlan plan;
    plan.streams = {videoStream(), audioStream(0x55, 16000)};
    plan.index = index;
    for (int i = 0; i < 6; ++i) {
        plan.chunks.push_back({0, std::string(300 + i, 'v'), true, i % 3 == 0});
        plan.chunks.push_back({1, std::string(100 + i, static_cast<char>('a' + i)), false, true});
    }
    return plan;
}
std::vector<int64_t> headersOf(const AviPlan& plan, const Built& built, int stream) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < plan.chunks.size(); ++i)
        if (plan.chunks[i].stream == stream) out.push_back(built.chunkHeaders[i]);
    return out;
}

TEST(AviChunkIndex, Idx1OffsetBases) {
    for (const Index index : {Index::Idx1Movi, Index::Idx1FirstChunk, Index::Idx1Absolute}) {
        SCOPED_TRACE(static_cast<int>(index));
        const AviPlan plan = interleaved(index);
        const Built built = buildAvi(plan);
        testutil::MemoryOpener opener;
        opener.add("mem://a.avi", built.bytes);
        testutil::LogCapture log;
        const Indexed x = indexStream("mem://a.avi", 1);
        ASSERT_TRUE(x.ok);
        EXPECT_EQ(x.positions(), headersOf(plan, built, 1));
        ASSERT_EQ(x.reader->chunkStarts.size(), 7u);
        EXPECT_EQ(x.reader->chunkStarts.front(), 0u);
        EXPECT_EQ(x.reader->chunkStarts[1], 100u);
        EXPECT_EQ(x.reader->chunkStarts.back(), 100u + 101 + 102 + 103 + 104 + 105);
        EXPECT_EQ(log.count("AVI: rejstrik idx1, chunku 6 (zvuk, movi segmentu 1)"), 1u) << log.text();
    }
}

// The first base at which the first entry's chunk id is found wins, even when
// it is not the base the writer used.
TEST(AviChunkIndex, FirstMatchingIdx1BaseWins) {
    AviPlan plan = interleaved(Index::Idx1FirstChunk);
    plan.chunks[0].payload = std::string(296, 'v') + "01wb";  // what precedes the second chunk by 4 bytes
    Built built = buildAvi(plan);
    // The idx1 entry of the second chunk first.
    const size_t idx1 = static_cast<size_t>(built.idx1Body);
    const std::string first = built.bytes.substr(idx1, 16), second = built.bytes.substr(idx1 + 16, 16);
    built.bytes.replace(idx1, 32, second + first);
    testutil::MemoryOpener opener;
    opener.add("mem://a.avi", built.bytes);
    const Indexed x = indexStream("mem://a.avi", 1);
    ASSERT_TRUE(x.ok);
    std::vector<int64_t> shifted = headersOf(plan, built, 1);
    for (int64_t& p : shifted) p -= 4;
    EXPECT_EQ(x.positions(), shifted);
}

TEST(AviChunkIndex, Idx1EntriesAreChecked) {
    AviPlan plan = interleaved(Index::Idx1Movi);
    plan.chunks[3].payload.clear();  // an empty audio chunk
    Built built = buildAvi(plan);
    const size_t idx1 = static_cast<size_t>(built.idx1Body);
    patch32(built.bytes, idx1 + 5 * 16 + 12, 0x2000001);                            // chunk 5: too large
    patch32(built.bytes, idx1 + 7 * 16 + 8, static_cast<uint32_t>(built.bytes.size()));  // chunk 7: outside the file
    testutil::MemoryOpener opener;
    opener.add("mem://a.avi", built.bytes);
    Indexed audio = indexStream("mem://a.avi", 1);
    ASSERT_TRUE(audio.ok);
    EXPECT_EQ(audio.positions(), (std::vector<int64_t>{built.chunkHeaders[1], built.chunkHeaders[9], built.chunkHeaders[11]}));
    // In video mode an empty chunk counts, with the key flag of its entry.
    plan = interleaved(Index::Idx1Movi);
    plan.chunks[2].payload.clear();
    built = buildAvi(plan);
    opener.add("mem://v.avi", built.bytes);
    Indexed video = indexStream("mem://v.avi", 0);
    AviAudioReader& r = *video.reader;
    r.videoStream = 0;
    ASSERT_TRUE(r.buildChunkIndex());
    EXPECT_EQ(video.positions(), headersOf(plan, built, 0));
    EXPECT_EQ(r.keyFlags, (std::vector<uint8_t>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(r.chunkStarts[2] - r.chunkStarts[1], 0u);
}

// OpenDML files: a super index per stream over one standard index per RIFF
// chunk; offsets that point at the chunk data and at the chunk header both
// occur, even in one file. idx1 is never used with two movi lists.
TEST(AviChunkIndex, OpenDmlIndexes) {
    for (const uint32_t headerOffsets : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(headerOffsets);
        AviPlan plan = interleaved(Index::OpenDml);
        plan.avixFrom = 5;
        plan.headerOffsetIndexes = headerOffsets;
        const Built built = buildAvi(plan);
        testutil::MemoryOpener opener;
        opener.add("mem://odml.avi", built.bytes);
        testutil::LogCapture log;
        const Indexed x = indexStream("mem://odml.avi", 1);
        ASSERT_TRUE(x.ok);
        EXPECT_EQ(x.positions(), headersOf(plan, built, 1));
        EXPECT_EQ(x.reader->moviSegments.size(), 2u);
        EXPECT_EQ(log.count("AVI: rejstrik OpenDML, chunku 6 (zvuk, movi segmentu 2)"), 1u) << log.text();
    }
}

// Without a usable index the movi data is walked, LIST rec included, over
// every movi list.
TEST(AviChunkIndex, WalkOverTheData) {
    struct Case {
        const char* label;
        Index index;
        size_t avixFrom;
        bool rec;
        const char* line;
    };
    const Case cases[] = {
        {"no index", Index::None, SIZE_MAX, true,
         "AVI: rejstrik nepouzitelny -> prochazka dat (zvuk, movi segmentu 1, idx1 0 zaznamu, superindexu 0), po "
         "siti to trva stovky sekund"},
        {"idx1 with two movi lists", Index::Idx1Movi, 4, false,
         "AVI: rejstrik nepouzitelny -> prochazka dat (zvuk, movi segmentu 2, idx1 12 zaznamu, superindexu 0), po "
         "siti to trva stovky sekund"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AviPlan plan = interleaved(c.index);
        plan.avixFrom = c.avixFrom;
        plan.recLists = c.rec;
        const Built built = buildAvi(plan);
        testutil::MemoryOpener opener;
        opener.add("mem://w.avi", built.bytes);
        testutil::LogCapture log;
        const Indexed x = indexStream("mem://w.avi", 1);
        ASSERT_TRUE(x.ok);
        EXPECT_EQ(x.positions(), headersOf(plan, built, 1));
        EXPECT_EQ(log.count("AVI: OpenDML rejstrik nelze pouzit \u2014 pro stopu 1 neni superindex (superindexu celkem 0)"),
                  1u)
            << log.text();
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
        EXPECT_EQ(opener.opens("mem://w.avi"), 2);  // the walk reads through a reader of its own
    }
}

TEST(AviChunkIndex, NoChunkOfTheStream) {
    AviPlan plan = interleaved(Index::Idx1Movi);
    testutil::MemoryOpener opener;
    opener.add("mem://a.avi", buildAvi(plan).bytes);
    EXPECT_FALSE(indexStream("mem://a.avi", 5).ok);
    EXPECT_FALSE(indexStream("mem://a.avi", -1).ok);
}

// Counts from the index records never size an allocation beyond what the file
// holds: a super index or a standard index that claims more entries than the
// file can hold is refused before anything is read for them.
TEST(AviChunkIndex, IndexCountsBoundedByTheFile) {
    AviPlan plan = interleaved(Index::OpenDml);
    const Built built = buildAvi(plan);
    const size_t indx = static_cast<size_t>(built.indxBodies[1]);
    {
        std::string bytes = built.bytes;
        patch32(bytes, indx - 4, 0xFFFFFFF0u);  // the indx chunk's own size
        patch32(bytes, indx + 4, 0x0FFFFFFEu);  // nEntriesInUse
        testutil::MemoryOpener opener;
        opener.add("mem://super.avi", bytes);
        testutil::LogCapture log;
        const Indexed x = indexStream("mem://super.avi", 1);
        ASSERT_TRUE(x.ok);  // by the walk
        EXPECT_EQ(x.positions(), headersOf(plan, built, 1));
        EXPECT_EQ(log.count("prochazka dat"), 1u);
    }
    {
        // The standard index claims 0x2000000 entries (256 MiB) in a file of a few KiB.
        std::string bytes = built.bytes;
        const uint64_t ix = avitest::read32(bytes, indx + 24) | static_cast<uint64_t>(read32(bytes, indx + 28)) << 32;
        patch32(bytes, static_cast<size_t>(ix) + 12, 0x2000000);
        patch32(bytes, indx + 24 + 8, 0xFFFFFFF0u);  // the super index entry's dwSize
        testutil::MemoryOpener opener;
        opener.add("mem://standard.avi", bytes);
        const Indexed x = indexStream("mem://standard.avi", 1);
        ASSERT_TRUE(x.ok);
        EXPECT_EQ(x.positions(), headersOf(plan, built, 1));
        EXPECT_LT(opener.stats("mem://standard.avi").bytesRead, 2 * bytes.size());
    }
}

// An index of more than 2,000,000 chunks keeps its first 2,000,000.
TEST(AviChunkIndex, EntryCap) {
    AviPlan plan;
    plan.streams = {audioStream(0x55, 16000)};
    plan.chunks = chunksOf(0, {std::string(16, 'a')});
    plan.index = Index::None;
    const Built built = buildAvi(plan);
    const uint64_t entries = 2100000;
    std::string prefix = built.bytes + "idx1" + le32(static_cast<uint32_t>(entries * 16));
    const uint64_t idx1Body = prefix.size();
    const uint64_t total = idx1Body + entries * 16;
    patch32(prefix, 4, static_cast<uint32_t>(total - 8));
    const std::string entry = "00wb" + le32(0x10) + le32(static_cast<uint32_t>(built.chunkHeaders[0] - built.moviType)) + le32(16);
    testutil::MemoryOpener opener;
    opener.addSparse("mem://many.avi", prefix, total,
                     [&](uint64_t offset) { return static_cast<uint8_t>(entry[(offset - idx1Body) % 16]); });
    const Indexed x = indexStream("mem://many.avi", 0);
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.reader->chunkPositions.size(), kAviMaxIndexEntries);
    EXPECT_EQ(x.reader->chunkStarts.back(), kAviMaxIndexEntries * 16u);
}

// The index of an ffmpeg AVI holds exactly the audio packets ffprobe lists.
TEST(AviChunkIndex, MatchesFfprobePackets) {
    const std::string path =
        fixture("index_mp3.avi", sine(2.0, 44100) + smallVideo(2.0) + "-map 0:a -map 1:v -c:v mjpeg -c:a libmp3lame");
    const testutil::RunResult probe = testutil::runProgram(
        {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=size", "-of", "csv=p=0", path});
    ASSERT_EQ(probe.exitCode, 0);
    std::vector<uint64_t> sizes;
    for (const std::string& line : testutil::splitLines(probe.out))
        if (!line.empty()) sizes.push_back(std::stoull(line));
    const Indexed x = indexStream(path, 0);
    ASSERT_TRUE(x.ok);
    ASSERT_EQ(x.reader->chunkPositions.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(x.reader->chunkStarts[i + 1] - x.reader->chunkStarts[i], sizes[i]) << i;
}

}  // namespace
