/*
 * Checks the reader for raw AC-3 streams against libavcodec's decode of the same files. Fixtures
 * are opened as they are or first altered as bytes: junk in front, a cut, a damaged middle, two
 * streams joined. The tests then compare samples, length, start offset and the position after
 * seeks. Whether the length is exact depends on the stream: constant frame sizes allow counting
 * frames, otherwise it is estimated from the byte rate. Files that are not AC-3 must be refused,
 * and early.
 */
#include "containers/elementary/elementaryaudio.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "media.h"
#include "readpcm.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

using testutil::compareAudio;
using testutil::readPcm;

// The own AC-3 decoder against libavcodec's.
constexpr float kAc3Tolerance = 1e-3f;
// A seek restarts the own decoder's dither.
constexpr float kDitherTolerance = 1e-4f;

// A refused file gives a null pointer, so tests can check refusal with EXPECT_FALSE(openRaw(...)).
std::unique_ptr<ElementaryAudioFile> openRaw(const std::string& path) {
    auto reader = std::make_unique<ElementaryAudioFile>();
    if (!reader->open(utf8ToWide(path))) return nullptr;
    return reader;
}

// 48 kHz AC-3 at 384 kbit/s: every frame is 1536 bytes.
std::string ac3Stereo() {
    // An AC-3 frame holds 1536 samples per channel, 32 ms at 48 kHz; 384000 bit/s over 32 ms is
    // 12288 bits, or 1536 bytes. Bytes and samples per frame are thus the same number in this
    // file.
    return testutil::mediaFixture("raw_48k.ac3", "-f lavfi -i anoisesrc=c=pink:d=2:a=0.3:seed=5:r=48000 -ac 2 -c:a ac3 -b:a 384k");
}
std::string ac3FivePointOne() {
    // Each channel has its own frequency and level, so channels in the wrong order would not match
    // the reference.
    return testutil::mediaFixture(
        "raw_51.ac3",
        "-f lavfi -i \"aevalsrc='0.1*sin(2*PI*200*t)|0.2*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.4*sin(2*PI*60*t)|"
        "0.5*sin(2*PI*600*t)|0.6*sin(2*PI*700*t):c=5.1:s=48000:d=1'\" -c:a ac3 -b:a 448k");
}
// 44.1 kHz AC-3: the frame sizes alternate.
std::string ac3At44k() {
    // 1536 samples at 44.1 kHz and 192 kbit/s come to about 835.9 bytes, which no single frame
    // size can give.
    return testutil::mediaFixture("raw_44k.ac3", "-f lavfi -i sine=f=500:d=2:r=44100 -ac 2 -c:a ac3 -b:a 192k");
}

std::string withBytes(const testutil::TempDir& dir, const std::string& name, const std::string& bytes) {
    testutil::writeFile(dir.file(name), bytes);
    return dir.file(name);
}

TEST(RawAc3, DecodesLikeLibavcodecWithAnExactLength) {
    for (const std::string& path : {ac3Stereo(), ac3FivePointOne()}) {
        SCOPED_TRACE(path);
        auto reader = openRaw(path);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->kind(), ElementaryAudioFile::kAc3);
        EXPECT_EQ(reader->sampleRate(), 48000u);
        const int ch = static_cast<int>(reader->channels());
        const std::vector<float> ref = testutil::referenceDecode(path);
        const std::vector<float> ours = readPcm(*reader);
        EXPECT_EQ(ours.size(), ref.size());
        EXPECT_EQ(reader->lengthFrames(), static_cast<int64_t>(ours.size()) / ch);
        const auto match = compareAudio(ours, ref, ch, kAc3Tolerance);
        EXPECT_TRUE(match.matched) << match.describe();
        EXPECT_EQ(match.offsetFrames, 0);
    }
    EXPECT_EQ(openRaw(ac3FivePointOne())->channels(), 6u);
}

TEST(RawAc3, GarbageInFrontGivesTheStartOffset) {
    testutil::TempDir dir;
    const std::string plain = testutil::readFile(ac3Stereo());
    // 0x55 does not occur in the AC-3 sync word 0B 77, so the first frame is found right after the
    // ten bytes.
    auto reader = openRaw(withBytes(dir, "junk.ac3", std::string(10, '\x55') + plain));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->startOffset(), 10);
    ASSERT_EQ(plain.size() % 1536, 0u);
    EXPECT_TRUE(reader->exact());
    // The first 1536 is bytes per frame and gives the number of frames; the second is samples per
    // frame.
    EXPECT_EQ(reader->lengthFrames(), static_cast<int64_t>(plain.size() / 1536 * 1536));
    EXPECT_TRUE(compareAudio(readPcm(*reader), testutil::referenceDecode(ac3Stereo()), 2, kAc3Tolerance).matched);
}

TEST(RawAc3, AlternatingFrameSizesTakeTheLengthFromTheByteRate) {
    auto reader = openRaw(ac3At44k());
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->exact());
    EXPECT_EQ(reader->sampleRate(), 44100u);
    const auto frames = static_cast<int64_t>(readPcm(*reader).size() / 2);
    // The estimate may be off by one AC-3 frame, 1536 samples.
    EXPECT_NEAR(static_cast<double>(reader->lengthFrames()), static_cast<double>(frames), 1536.0);
}

TEST(RawAc3, TooFewFramesOrTooFarInDoNotOpen) {
    testutil::TempDir dir;
    const std::string plain = testutil::readFile(ac3Stereo());
    // The cuts are whole frames of 1536 bytes: one and two are too few, three are enough.
    EXPECT_FALSE(openRaw(withBytes(dir, "one.ac3", plain.substr(0, 1536))));
    EXPECT_FALSE(openRaw(withBytes(dir, "two.ac3", plain.substr(0, 3072))));
    EXPECT_TRUE(openRaw(withBytes(dir, "three.ac3", plain.substr(0, 4608))));
    // The first frame lies past 8 MiB + 64 KiB here and must not be found, while 4 MiB of zeros
    // below is still within reach.
    EXPECT_FALSE(openRaw(withBytes(dir, "far.ac3", std::string(8388608 + 65536 + 100, '\0') + plain)));
    EXPECT_TRUE(openRaw(withBytes(dir, "near.ac3", std::string(4 * 1048576, '\0') + plain)));
    // 0x0B is the first byte of the sync word, but 0x77 never follows it.
    EXPECT_FALSE(openRaw(withBytes(dir, "junk.ac3", std::string(100000, '\x0B'))));
    EXPECT_FALSE(openRaw(dir.file("missing.ac3")));
    EXPECT_FALSE(openRaw(withBytes(dir, "empty.ac3", "")));
}

TEST(RawAc3, SeeksLandOnTheFrameAfterOneFrameOfLeadIn) {
    auto reader = openRaw(ac3Stereo());
    ASSERT_TRUE(reader);
    const std::vector<float> whole = readPcm(*reader);
    const auto frames = static_cast<uint64_t>(whole.size() / 2);
    // The targets go forwards and backwards. Frame 3000 lies in the second AC-3 frame (1536 to
    // 3071); 100 and 0 lie in the first, which has none before it; frames - 10 leaves fewer than
    // the 2000 asked for, so 20 samples come back.
    for (uint64_t target : {uint64_t{3000}, uint64_t{100}, uint64_t{0}, uint64_t{50000}, frames - 1000, frames - 10}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), target), MA_SUCCESS);
        EXPECT_EQ(testutil::cursorOf(*reader), target);
        const std::vector<float> got = readPcm(*reader, 2000);
        ASSERT_EQ(got.size(), std::min<uint64_t>(2000, frames - target) * 2);
        // The frame before the target's primes the transform: what follows is
        // what an uninterrupted decode gives, but for the dither of the
        // frames' unallocated bins, which starts afresh.
        const auto match = compareAudio(got, testutil::framesFrom(whole, 2, target), 2, kDitherTolerance);
        EXPECT_TRUE(match.matched) << match.describe();
    }
}

TEST(RawAc3, SeekIntoADamagedRegionEndsTheData) {
    testutil::TempDir dir;
    const std::string plain = testutil::readFile(ac3Stereo());
    // The cut after 15360 bytes falls between the tenth and eleventh frame. This stream has one
    // byte per sample frame, so frame 50000 is looked for near byte 50000, and the zeros reach
    // from 15360 to 1215360.
    const std::string damaged = plain.substr(0, 15360) + std::string(1200000, '\0') + plain.substr(15360);
    auto reader = openRaw(withBytes(dir, "damaged.ac3", damaged));
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->exact());
    // The byte rate puts frame 50000 in the middle of the zeros.
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 50000), MA_SUCCESS);
    uint64_t got = 1;
    // The seek itself succeeds; it is the next read that finds no frame and reports the end.
    EXPECT_EQ(testutil::readOnce(*reader, 100, got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    // A seek back reads again.
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 0), MA_SUCCESS);
    EXPECT_EQ(testutil::readOnce(*reader, 100, got), MA_SUCCESS);
    EXPECT_EQ(got, 100u);
}

TEST(RawAc3, FramesOfAnotherChannelCountAreDropped) {
    testutil::TempDir dir;
    const std::string path = withBytes(dir, "mixed.ac3", testutil::readFile(ac3FivePointOne()) + testutil::readFile(ac3Stereo()));
    auto reader = openRaw(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->channels(), 6u);
    const std::vector<float> ours = readPcm(*reader);
    // The stereo part must add no samples, so the count equals that of the 5.1 file alone.
    EXPECT_EQ(ours.size(), testutil::referenceDecode(ac3FivePointOne()).size());
}

// Bytes this process has read from files so far.
uint64_t bytesReadSoFar() {
    // The rchar counter includes reads served from the page cache, so a file just written is
    // counted too.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(RawAc3, EnhancedAc3AndDtsAreRefusedWithoutReadingTheWholeFile) {
    testutil::TempDir dir;
    const std::string eac3 = testutil::readFile(
        testutil::mediaFixture("raw.eac3", "-f lavfi -i sine=d=2 -ac 2 -c:a eac3 -f eac3"));
    const std::string dts = testutil::readFile(
        testutil::mediaFixture("raw.dts", "-f lavfi -i sine=d=1:r=48000 -ac 2 -c:a dca -strict -2 -b:a 768k -f dts"));
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"big.eac3", eac3}, {"big.dts", dts}}) {
        SCOPED_TRACE(name);
        std::string big;
        while (big.size() < 16 * 1048576) big += bytes;
        const std::string path = withBytes(dir, name, big);
        // Taken after the file is written, so the difference covers the open and not the
        // preparation. A search through all of the 16 MiB or more would go far over the limit of 1
        // MiB.
        const uint64_t before = bytesReadSoFar();
        EXPECT_FALSE(openRaw(path));
        EXPECT_LT(bytesReadSoFar() - before, 1048576u);
    }
}

}  // namespace
