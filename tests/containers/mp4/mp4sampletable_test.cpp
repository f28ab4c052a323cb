// The sample tables: sizes, chunk offsets, sample-to-chunk runs, times, and
// the sample list built from them (truncated files and hostile counts too).
#include <gtest/gtest.h>

#include "mp4testing.h"

namespace {

using namespace mp4test;

// The payload of a full box built by the test helpers.
std::string payloadOf(const std::string& fullBoxBytes) { return fullBoxBytes.substr(8); }
// The span only points into the string, so the string has to outlive it. A temporary is fine
// inside one call expression but not for a span that is kept.
Mp4Span spanOf(const std::string& s) { return Mp4Span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<uint32_t> sizesOf(const Mp4SampleSizes& s) {
    std::vector<uint32_t> out;
    // Goes through at(), so the same check works for constant, 32-bit and packed sizes.
    for (uint32_t i = 0; i < s.count; ++i) out.push_back(s.at(i));
    return out;
}

TEST(Mp4SampleSizes, AConstantSizeNeedsNoTable) {
    const std::string stsz = payloadOf(stszConstant(417, 3));
    Mp4SampleSizes s;
    ASSERT_TRUE(readSampleSizes(spanOf(stsz), {}, 1000, s));
    EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{417, 417, 417}));
    // A constant size stores nothing per sample, so the count alone cannot make the reader
    // allocate memory.
    EXPECT_TRUE(s.table.empty());
}

TEST(Mp4SampleSizes, CountsMustFitTheCapAndTheTable) {
    Mp4SampleSizes s;
    const std::string table = payloadOf(stszTable({5, 6, 7}));
    // The third argument is the highest count accepted, and a count equal to it still passes.
    EXPECT_TRUE(readSampleSizes(spanOf(table), {}, 3, s));
    EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_FALSE(readSampleSizes(spanOf(table), {}, 2, s));
    // One byte short of three full entries refuses the whole table; it is not read up to the last
    // complete entry.
    EXPECT_FALSE(readSampleSizes(spanOf(table.substr(0, table.size() - 1)), {}, 3, s));
    EXPECT_FALSE(readSampleSizes(spanOf(payloadOf(stszConstant(4, 0))), {}, 3, s));
    // Version and flags, the constant size and the count take 12 bytes, so 11 do not even hold the
    // fixed part.
    EXPECT_FALSE(readSampleSizes(spanOf(table.substr(0, 11)), {}, 3, s));
}

// An stz2 payload: version and flags, 3 reserved bytes, the field size, the
// count, then the packed entries.
std::string stz2(uint8_t fieldSize, uint32_t count, const std::string& entries) {
    return zeros(4) + zeros(3) + std::string(1, char(fieldSize)) + be32(count) + entries;
}

TEST(Mp4SampleSizes, CompactFieldsOf4816Bits) {
    Mp4SampleSizes s;
    // Four-bit sizes are packed high half first: 0x12 gives 1 and 2, and 0x30 gives 3 and an
    // unused half byte.
    ASSERT_TRUE(readSampleSizes({}, spanOf(stz2(4, 3, "\x12\x30")), 10, s));
    EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_TRUE(readSampleSizes({}, spanOf(stz2(8, 2, "\x09\xFE")), 10, s));
    EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{9, 254}));
    ASSERT_TRUE(readSampleSizes({}, spanOf(stz2(16, 2, be16(300) + be16(65535))), 10, s));
    EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{300, 65535}));
    // Three bytes would hold two 12-bit fields, so it is the width that is refused here and not
    // the length.
    EXPECT_FALSE(readSampleSizes({}, spanOf(stz2(12, 2, "\x01\x02\x03")), 10, s));
    EXPECT_FALSE(readSampleSizes({}, spanOf(stz2(4, 3, "\x12")), 10, s));
    // An empty stsz copy falls through to stz2, which is not there.
    EXPECT_FALSE(readSampleSizes(Mp4Span{reinterpret_cast<const uint8_t*>(""), 0}, {}, 10, s));
}

TEST(Mp4SampleSizes, CompactFitRules) {
    // The arguments are the count, the cap, the bits per entry and the bytes available. Three
    // 4-bit entries take 12 bits, rounded up to 2 bytes.
    EXPECT_TRUE(compactSizesFit(3, 10, 4, 2));
    EXPECT_FALSE(compactSizesFit(3, 10, 4, 1));
    EXPECT_TRUE(compactSizesFit(3, 10, 16, 6));
    EXPECT_FALSE(compactSizesFit(3, 10, 16, 5));
    EXPECT_TRUE(compactSizesFit(3, 10, 32, 12));
    // An entry width of zero needs no bytes at all, which is the case of a constant size.
    EXPECT_TRUE(compactSizesFit(3, 10, 0, 0));
    EXPECT_FALSE(compactSizesFit(0, 10, 8, 100));
    EXPECT_FALSE(compactSizesFit(11, 10, 8, 100));
}

TEST(Mp4ChunkOffsets, ThirtyTwoAndSixtyFourBitTables) {
    std::vector<uint64_t> offsets;
    ASSERT_TRUE(readChunkOffsets(spanOf(payloadOf(stco({10, 20}))), {}, 5, offsets));
    EXPECT_EQ(offsets, (std::vector<uint64_t>{10, 20}));
    // The offset lies above the 32-bit range, so a reader that dropped the upper half would return
    // 0 here.
    ASSERT_TRUE(readChunkOffsets({}, spanOf(payloadOf(co64({1ull << 33}))), 5, offsets));
    EXPECT_EQ(offsets, (std::vector<uint64_t>{1ull << 33}));
    EXPECT_FALSE(readChunkOffsets(spanOf(payloadOf(stco({10, 20}))), {}, 1, offsets));
    const std::string cut = payloadOf(stco({10, 20}));
    EXPECT_FALSE(readChunkOffsets(spanOf(cut.substr(0, cut.size() - 1)), {}, 5, offsets));
    EXPECT_FALSE(readChunkOffsets({}, {}, 5, offsets));
}

TEST(Mp4SampleTimes, RunningSumsAndTheCoveredCount) {
    std::vector<int64_t> times;
    std::vector<uint32_t> durations;
    const std::string table = payloadOf(stts({{2, 1024}, {1, 512}}));
    // Four samples are asked for but the table describes three. The return value is the number
    // covered, and the fourth entry stays zero in both lists for the caller to fill.
    EXPECT_EQ(readSampleTimes(spanOf(table), 4, times, durations), 3u);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 1024, 2048, 0}));
    EXPECT_EQ(durations, (std::vector<uint32_t>{1024, 1024, 512, 0}));
    // The other way round, a table longer than the sample count is read only as far as needed.
    EXPECT_EQ(readSampleTimes(spanOf(table), 2, times, durations), 2u);
    EXPECT_EQ(readSampleTimes(spanOf(table.substr(0, table.size() - 1)), 2, times, durations), 0u);
}

// A file whose media is `mediaBytes` bytes, with the given track tables built
// from chunk offsets relative to the media start.
struct TableFile {
    // Each pair is a first chunk, counted from 1, and the samples per chunk from there on. With
    // the defaults two chunks of two 10-byte samples fill the 40 media bytes exactly.
    std::vector<std::pair<uint32_t, uint32_t>> runs = {{1, 2}};
    std::vector<uint64_t> chunks = {0, 20};  // relative to the media start
    std::string sizes = stszConstant(10, 4);
    std::string times = stts({{4, 1536}});
    size_t mediaBytes = 40;
    size_t cutBy = 0;  // bytes removed from the end of the file

    std::string bytes() const {
        std::string file = fileWithMedia(
            [&](uint64_t start) {
                // Chunk offsets in the file are absolute, so the tables can be written only once
                // the start of the media is known; the callback receives it.
                std::vector<uint64_t> absolute;
                for (uint64_t c : chunks) absolute.push_back(start + c);
                TrackSpec t;
                t.tables = times + stsc(runs) + sizes + stco(absolute);
                return moov({trak(t)});
            },
            std::string(mediaBytes, 'm'));
        // The media stands at the end of the file, so this removes sample bytes and leaves the
        // tables intact.
        file.resize(file.size() - cutBy);
        return file;
    }
};

std::unique_ptr<Mp4Audio> scanned(const std::string& bytes) {
    auto r = openMemory(bytes);
    // Stops after the scan, so a test can call buildSampleTable itself with the track and cap it
    // wants.
    if (!r || !r->scanTopLevelBoxes(false)) return nullptr;
    return r;
}

TEST(Mp4SampleList, ChunksAndRunsGiveOffsetsSizesAndTimes) {
    TableFile f;
    auto r = scanned(f.bytes());
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->buildSampleTable(0, Mp4Audio::kSampleCap));
    ASSERT_EQ(r->samples.size(), 4u);
    // The absolute start depends on the size of the boxes in front, so the other offsets are
    // checked relative to the first.
    const int64_t start = r->samples[0].offset;
    EXPECT_EQ(r->samples[1].offset, start + 10);
    EXPECT_EQ(r->samples[2].offset, start + 20);
    EXPECT_EQ(r->samples[3].offset, start + 30);
    EXPECT_EQ(r->samples[3].size, 10u);
    EXPECT_EQ(r->samples[3].timestamp, 3 * 1536);
    EXPECT_EQ(r->nextSample, 0u);
}

TEST(Mp4SampleList, TimesBeyondTheTableContinueWithTheAverageStep) {
    TableFile f;
    // The table times only two of the four samples; the other two go on in steps of 1024, at 2048
    // and 3072.
    f.times = stts({{2, 1024}});
    auto r = scanned(f.bytes());
    ASSERT_TRUE(r && r->buildSampleTable(0, Mp4Audio::kSampleCap));
    std::vector<int64_t> times;
    for (const Mp4Sample& s : r->samples) times.push_back(s.timestamp);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 1024, 2048, 3072}));
}

TEST(Mp4SampleList, ACutFileKeepsTheWholeSamplesAndSaysSo) {
    TableFile f;
    f.cutBy = 1;  // the last chunk now ends a byte past the end of the file
    testutil::LogCapture log;
    auto r = scanned(f.bytes());
    ASSERT_TRUE(r && r->buildSampleTable(0, Mp4Audio::kSampleCap));
    // The fourth sample takes media bytes 30 to 39 and loses its last one, so three remain.
    EXPECT_EQ(r->samples.size(), 3u);
    EXPECT_TRUE(logHas(log, "MP4: soubor je useknuty - hraje se 3 z 4 vzorku stopy"));
}

TEST(Mp4SampleList, BrokenTablesFailTheBuild) {
    // One fault per file: a size of zero in the table, a run that does not start at a later chunk
    // than the one before, a chunk that claims five samples where four exist, and a run that
    // starts at chunk 0 although chunks count from 1.
    TableFile zeroSize;
    zeroSize.sizes = stszTable({10, 0, 10, 10});
    TableFile sameFirstChunk;
    sameFirstChunk.runs = {{1, 1}, {1, 1}};
    TableFile tooManyPerChunk;
    tooManyPerChunk.runs = {{1, 5}};
    TableFile firstChunkZero;
    firstChunkZero.runs = {{0, 2}};
    for (const TableFile* f : {&zeroSize, &sameFirstChunk, &tooManyPerChunk, &firstChunkZero}) {
        auto r = scanned(f->bytes());
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->buildSampleTable(0, Mp4Audio::kSampleCap));
        // A failed build must not leave the samples gathered before the fault behind.
        EXPECT_TRUE(r->samples.empty());
    }
    auto r = scanned(TableFile{}.bytes());
    // Only track 0 exists; an index past the end and a negative one both have to be turned down.
    EXPECT_FALSE(r->buildSampleTable(1, Mp4Audio::kSampleCap));
    EXPECT_FALSE(r->buildSampleTable(-1, Mp4Audio::kSampleCap));
}

TEST(Mp4SampleList, ARunWhoseChunksEndFirstIsPassedOver) {
    TableFile f;
    f.chunks = {0, 20};
    f.runs = {{1, 2}, {3, 1}};  // chunk 3 does not exist
    auto r = scanned(f.bytes());
    ASSERT_TRUE(r && r->buildSampleTable(0, Mp4Audio::kSampleCap));
    EXPECT_EQ(r->samples.size(), 4u);
}

TEST(Mp4SampleList, AHugeConstantCountInATinyFileReservesOnlyWhatTheFileCanHold) {
    TableFile f;
    // The tables agree with each other on 40 million samples of one byte, so only the size of the
    // file can limit the list.
    f.sizes = stszConstant(1, 40000000);
    f.runs = {{1, 40000000}};
    f.chunks = {0};
    f.times = stts({{40000000, 1}});
    const std::string bytes = f.bytes();
    ASSERT_LT(bytes.size(), 1024u);
    testutil::LogCapture log;
    auto r = scanned(bytes);
    ASSERT_TRUE(r && r->buildSampleTable(0, Mp4Audio::kSampleCap));
    // Checks the capacity and not just the size: reserving by the declared count would claim
    // memory for 40 million entries before the first sample was tested.
    EXPECT_LE(r->samples.capacity(), bytes.size());
    EXPECT_EQ(r->samples.size(), 40u);  // the media bytes
    EXPECT_TRUE(logHas(log, "z 40000000 vzorku stopy"));
}

TEST(Mp4SampleList, OverlappingChunksStopAtTheFileSize) {
    // Every chunk points at the same bytes: no more samples than the file has bytes.
    TableFile f;
    f.sizes = stszConstant(1, 1000000);
    // 25000 chunks of 40 one-byte samples match the declared million. Each sample lies inside the
    // file, so the test for the end of the file never stops the list and a separate limit on the
    // number of samples has to.
    f.runs = {{1, 40}};
    f.chunks.assign(25000, 0);
    f.times = stts({{1000000, 1}});
    const std::string bytes = f.bytes();
    auto r = scanned(bytes);
    ASSERT_TRUE(r && r->buildSampleTable(0, Mp4Audio::kSampleCap));
    EXPECT_EQ(r->samples.size(), bytes.size());
}

TEST(Mp4SampleList, SixtyFourBitOffsets) {
    const std::string bytes = fileWithMedia(
        [&](uint64_t start) {
            TrackSpec t;
            t.tables = stts({{2, 1536}}) + stsc({{1, 2}}) + stszConstant(10, 2) + co64({start});
            return moov({trak(t)});
        },
        std::string(20, 'm'));
    auto r = scanned(bytes);
    ASSERT_TRUE(r && r->buildSampleTable(0, Mp4Audio::kSampleCap));
    EXPECT_EQ(r->samples.size(), 2u);
    EXPECT_EQ(r->samples[1].offset, r->samples[0].offset + 10);
}

TEST(Mp4Packets, NextPacketReadsEachSampleAndStopsAtTheEnd) {
    TableFile f;
    auto r = scanned(f.bytes());
    ASSERT_TRUE(r && r->buildSampleTable(0, Mp4Audio::kSampleCap));
    std::vector<uint8_t> packet;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(r->nextPacket(packet));
        // The buffer is reused between calls, so it has to be resized to the sample each time.
        EXPECT_EQ(packet, std::vector<uint8_t>(10, 'm'));
    }
    EXPECT_FALSE(r->nextPacket(packet));
    EXPECT_TRUE(packet.empty());
    // The failed call at the end does not move the position past the last sample.
    EXPECT_EQ(r->nextSample, 4u);
}

TEST(Mp4Window, ReadsStayInsideTheFileAndLongReadsBypassTheWindow) {
    std::string bytes(300000, '\0');
    // Neighbouring bytes differ by 7 modulo 256, so data read from a slightly wrong position does
    // not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    const std::string address = memoryAddress(bytes);
    auto r = openAddressSource(address);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> out(200000);
    // The first byte is the last one of the file and the second lies past it, so the whole read is
    // refused.
    EXPECT_FALSE(r->readSampleBytes(299999, out.data(), 2));
    EXPECT_FALSE(r->readSampleBytes(-1, out.data(), 1));
    EXPECT_FALSE(r->readSampleBytes(0, out.data(), 0));
    const uint64_t before = memoryFiles().stats(address).reads;
    ASSERT_TRUE(r->readSampleBytes(1000, out.data(), 200000));
    // Exactly one more source read: the request goes straight into the caller's buffer and is not
    // split into window fills.
    EXPECT_EQ(memoryFiles().stats(address).reads, before + 1);
    EXPECT_EQ(0, std::memcmp(out.data(), bytes.data() + 1000, 200000));
    // The window still holds nothing, so neither the refused reads nor the long one touched it.
    EXPECT_EQ(r->windowStart, -1);
}

TEST(Mp4Window, ShortSourceAnswersRefillTheWindowButFailALongRead) {
    testutil::MemoryMedia media;
    media.prefix = std::string(300000, 'x');
    media.size = media.prefix.size();
    // The source answers with at most 1000 bytes at a time, however many are asked for.
    media.maxReadBytes = 1000;
    auto r = openAddressSource(memoryAddress(media));
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> out(200000);
    // A read of 5000 bytes goes through the window and needs at least five such answers; checking
    // the last byte shows that they were joined to the end.
    ASSERT_TRUE(r->readSampleBytes(262100, out.data(), 5000));
    EXPECT_EQ(out[4999], 'x');
    // A read too long for the window is not put together from several answers, so one short answer
    // makes it fail.
    EXPECT_FALSE(r->readSampleBytes(1000, out.data(), 200000));
}

}  // namespace
