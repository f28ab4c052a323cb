// The shared media test toolkit itself: in-memory sources behind the opener
// seam, the scripted stream source and the reference comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/text.h"
#include "media.h"
#include "memsource.h"
#include "net/opener.h"
#include "platform/clock.h"
#include "refdecode.h"
#include "scriptedstream.h"

namespace {

// The buffer is sized to the request and then cut to the count that read returns, so a short read
// shows as a shorter string and a failed one as an empty string.
std::string readAll(io::ByteSource& s, uint64_t offset, uint64_t n) {
    std::string out(n, '\0');
    out.resize(s.read(offset, out.data(), n));
    return out;
}

// Reads through two sources on one address and then checks the opener's totals for that address.
// The totals outlive the sources, so they can be checked after the block has destroyed both.
TEST(MemoryOpener, FreshSourcePerOpenWithCounts) {
    testutil::MemoryOpener opener;
    opener.add("mem://a.bin", "0123456789");
    opener.add("mem://live.bin", "abcdef", false);
    {
        // The two opens go through different entries, one giving a bare source and one a reader
        // that owns its source, and both must count for the same address.
        auto first = openByteSource(u"mem://a.bin", nullptr);
        auto second = openByteReader(u"mem://a.bin", nullptr);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->size(), 10);
        EXPECT_EQ(readAll(*first, 3, 4), "3456");
        EXPECT_EQ(readAll(*second->source, 8, 10), "89");
        EXPECT_EQ(readAll(*first, 10, 1), "");
        EXPECT_EQ(opener.stats("mem://a.bin").live, 2);
    }
    const auto counts = opener.stats("mem://a.bin");
    EXPECT_EQ(counts.opens, 2);
    // The read at offset 10 returned nothing but still counts: three reads gave 4 + 2 + 0 = 6
    // bytes.
    EXPECT_EQ(counts.reads, 3u);
    EXPECT_EQ(counts.bytesRead, 6u);
    EXPECT_EQ(counts.live, 0);
    EXPECT_EQ(openByteSourceUtf8("mem://live.bin", nullptr)->size(), -1);
    // Every mem:// address is the opener's: an unknown one fails to open.
    EXPECT_FALSE(openByteSource(u"mem://unknown", nullptr));
    // A refused open is counted too.
    EXPECT_EQ(opener.opens("mem://unknown"), 1);
    opener.addMissing("http://memory.test/gone");
    EXPECT_FALSE(openByteSourceUtf8("http://memory.test/gone", nullptr));
}

TEST(MemoryOpener, SparseShortAndFailingSources) {
    testutil::MemoryOpener opener;
    const uint64_t big = 2ull << 30;
    // The filler receives the absolute offset. The prefix covers offsets 0 to 3, so a read of 4 at
    // offset 2 gives "AD" and then the bytes 4 and 5.
    opener.addSparse("mem://big.bin", "HEAD", big, [](uint64_t at) { return static_cast<uint8_t>(at & 0xFF); });
    auto s = openByteSource(u"mem://big.bin", nullptr);
    EXPECT_EQ(s->size(), static_cast<int64_t>(big));
    EXPECT_EQ(readAll(*s, 2, 4), std::string("AD\x04\x05", 4));
    // The size is 0x80000000, so the last two offsets end in FE and FF, and the end of the media
    // cuts the request for 8 bytes to 2.
    EXPECT_EQ(readAll(*s, big - 2, 8), std::string("\xFE\xFF", 2));

    testutil::MemoryMedia media;
    media.prefix = std::string(100, 'x');
    media.size = 100;
    media.maxReadBytes = 7;
    media.failFrom = 50;
    opener.addMedia("mem://flaky.bin", media);
    auto f = openByteSource(u"mem://flaky.bin", nullptr);
    // The cap of 7 shortens a read without marking a failure, so callers must not take a short
    // read for an error. The temporary buffer lives until the end of the full expression.
    EXPECT_EQ(f->read(0, std::string(20, '\0').data(), 20), 7u);
    EXPECT_FALSE(f->failed());
    // Even capped to 7 bytes, a read from 45 would reach offset 51, past the failing point at 50.
    // The whole read then fails, and the good bytes 45 to 49 are not handed out.
    EXPECT_EQ(f->read(45, std::string(20, '\0').data(), 20), 0u);
    EXPECT_TRUE(f->failed());
    f->stop();
    EXPECT_EQ(testutil::memorySource("abc")->size(), 3);
}

// Walks one scripted stream through its states; each step relies on the front, the read count and
// the fake clock left by the step before, so the order of the reads matters.
TEST(ScriptedStream, FrontRingAndWaits) {
    platform::FakeClock clock;
    auto stream = std::make_shared<testutil::ScriptedStream>(std::string(1000, 'a'));
    stream->setFront(100);
    stream->setRingStart(10);
    stream->advanceAfterRead(2, 50);
    stream->releaseAt(clock.now() + 300, 400);
    auto s = stream->open();
    EXPECT_EQ(s->size(), -1);
    // Available bytes run from the offset to the front: 100 - 20 = 80. An offset before the ring
    // start (5) or at the front (100) has none.
    EXPECT_EQ(s->availableBytes(20), 80);
    EXPECT_EQ(s->availableBytes(5), 0);
    EXPECT_EQ(s->availableBytes(100), 0);
    s->setReadWait(0);
    EXPECT_EQ(readAll(*s, 90, 20).size(), 10u);  // read 1: short, no wait
    EXPECT_TRUE(s->expectsMoreData());
    EXPECT_EQ(readAll(*s, 0, 5).size(), 0u);  // read 2: before the ring; then the front moves by 50
    EXPECT_EQ(stream->front(), 150u);
    s->setReadWait(8);
    const int64_t before = clock.now();
    EXPECT_EQ(readAll(*s, 150, 10).size(), 0u);  // waits its 8 ms: the release is later
    EXPECT_EQ(clock.now() - before, 8);
    s->setReadWait(-1);
    EXPECT_EQ(readAll(*s, 150, 10).size(), 10u);  // waits for the timed release
    EXPECT_EQ(stream->front(), 400u);
    clock.advance(500);
    // The move after read 2 and the timed release have both happened, so the script holds nothing
    // more to wait for.
    EXPECT_FALSE(s->expectsMoreData());
    stream->setDownloading(true);
    EXPECT_TRUE(s->expectsMoreData());
    // The list matches the three setReadWait calls, not the four reads.
    EXPECT_EQ(stream->readWaits(), (std::vector<int64_t>{0, 8, -1}));
    EXPECT_EQ(stream->reads(), 4);
    s->stop();
    // Offset 200 lies below the front at 400, so the read comes back empty only because of the
    // stop.
    EXPECT_EQ(readAll(*s, 200, 10).size(), 0u);
    EXPECT_EQ(s->errorText(), "zastaveno");
}

TEST(ScriptedStream, TimeOperations) {
    auto stream = std::make_shared<testutil::ScriptedStream>(std::string(3000, 't'));
    // Each segment is a start time, a length and a byte offset. The reader's times count from 100,
    // so the segment at 102 is found at 2 seconds, byte 1000.
    stream->setSegments({{100, 2, 0}, {102, 2, 1000}, {104, 2, 2000}}, 100, 100);
    stream->setFront(1500);
    auto s = stream->open();
    EXPECT_DOUBLE_EQ(s->startTargetSeconds(), 100);
    EXPECT_DOUBLE_EQ(s->durationSeconds(), 6);
    EXPECT_DOUBLE_EQ(s->anchorSeconds(), 2);
    EXPECT_EQ(s->anchorOffset(), 1000u);
    double start = -1;
    uint64_t offset = 0;
    ASSERT_TRUE(s->seekToTime(3.5, &start, &offset, -1));
    EXPECT_DOUBLE_EQ(start, 2);
    EXPECT_EQ(offset, 1000u);
    EXPECT_EQ(stream->front(), 1500u);  // in the ring: no redirect
    // 4.5 falls in the segment at byte 2000, beyond the front of 1500, so the ring restarts there
    // with its start and front equal.
    ASSERT_TRUE(s->seekToTime(4.5, &start, &offset, -1));
    EXPECT_EQ(offset, 2000u);
    EXPECT_EQ(stream->ringStart(), 2000u);  // redirected
    EXPECT_EQ(stream->front(), 2000u);
    EXPECT_FALSE(s->seekToTime(9, &start, &offset, -1));
    // A measured start past the requested time moves the seek one segment back.
    s->reportTimeAxis(4, 4.5);
    // Without the report 4.1 would give byte 2000. That segment is now known to start at 4.5, so
    // the one before it is chosen.
    ASSERT_TRUE(s->seekToTime(4.1, &start, &offset, -1));
    EXPECT_EQ(offset, 1000u);
    EXPECT_EQ(stream->timeReports().size(), 1u);
    // The scripted answer refuses a seek to 1 second, which the segments would otherwise cover.
    stream->scriptSeekAnswers({{false}});
    EXPECT_FALSE(s->seekToTime(1, &start, &offset, -1));
    stream->setLive(true);
    EXPECT_FALSE(s->seekToTime(1, &start, &offset, -1));
    EXPECT_DOUBLE_EQ(s->durationSeconds(), -1);
    // Refused seeks are recorded as well: 3.5, 4.5, 9, 4.1 and 1 twice.
    EXPECT_EQ(stream->seekCalls().size(), 6u);
}

TEST(ReferenceDecode, ComparesWithToleranceAndAlignment) {
    std::vector<float> ref(2 * 1000);
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = std::sin(static_cast<float>(i) * 0.37f);
    std::vector<float> ours(ref.begin() + 2 * 25, ref.end());  // 25 frames late
    // Sample 100 is the left channel of frame 50. The worst frame is reported in the numbering of
    // ours; in ref it would be frame 75.
    ours[100] += 0.001f;
    auto m = testutil::compareAudio(ours, ref, 2, 0.01f, 64);
    EXPECT_TRUE(m.matched) << m.describe();
    EXPECT_EQ(m.offsetFrames, 25);
    EXPECT_NEAR(m.maxDifference, 0.001, 1e-6);
    EXPECT_EQ(m.worstFrame, 50u);
    // The shift of 25 frames is outside a search of 10. In the next check the shift is found, but
    // the error of 0.001 exceeds the tolerance.
    EXPECT_FALSE(testutil::compareAudio(ours, ref, 2, 0.01f, 10).matched);
    EXPECT_FALSE(testutil::compareAudio(ours, ref, 2, 0.0001f, 64).matched);

    const std::string wav =
        testutil::mediaFixture("toolkit_sine.wav", "-f lavfi -i sine=f=440:d=0.25:sample_rate=8000 -ac 2 -c:a pcm_s16le");
    // 0.25 s at 16000 Hz in one channel is 4000 samples. Undone mixing or resampling would be off
    // by a factor of two, far outside the margin of 50 left for the resampler's edges.
    const auto pcm = testutil::referenceDecode(wav, {.channels = 1, .sampleRate = 16000});
    EXPECT_NEAR(static_cast<double>(pcm.size()), 4000.0, 50.0);
}

}  // namespace
