/*
 * Tests CafReader as a player uses it: open a file, then read and seek through its miniaudio data
 * source. Fixtures made by ffmpeg hold a ramp, and the reader's output must equal ffmpeg's own
 * decoding sample for sample, both from the start and after seeks. Further tests compare the ramp
 * with computed values, seek past the end, read a hand-built file that ends in a partial frame,
 * and try files that must not open.
 */
#include "containers/caf/cafreader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cafwriter.h"
#include "core/text.h"
#include "media.h"
#include "readpcm.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

using testutil::compareAudio;
using testutil::readPcm;

// Returns null when open fails, so tests can check the pointer alone.
std::unique_ptr<CafReader> openCaf(const std::string& path) {
    auto reader = std::make_unique<CafReader>();
    if (!reader->open(utf8ToWide(path))) return nullptr;
    return reader;
}

// The channel count is kept as text because it goes into the ffmpeg arguments; the test converts
// it to a number. The name also names the fixture file, so layouts that differ need different
// names.
struct Layout {
    const char* name;
    const char* codec;
    const char* channels;  // ffmpeg's -ac
    int rate;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// A 24-bit ramp: every sample is its frame index over 2^23, so a frame out of
// place shows at once.
std::string cafFixture(const Layout& l) {
    // At one second and at most 48000 Hz the frame index stays far below 8388608, so the ramp does
    // not wrap in these files.
    return testutil::mediaFixture(std::string("caf_") + l.name + ".caf",
                                  "-f lavfi -i \"aevalsrc='mod(n,8388608)/8388608':s=" + std::to_string(l.rate) +
                                      ":d=1\" -ac " + l.channels + " -c:a " + l.codec);
}

class CafLayouts : public testing::TestWithParam<Layout> {};

TEST_P(CafLayouts, DecodeAndSeekLikeFfmpeg) {
    const Layout& l = GetParam();
    const std::string path = cafFixture(l);
    auto reader = openCaf(path);
    ASSERT_TRUE(reader);
    const int ch = std::stoi(l.channels);
    EXPECT_EQ(reader->channels(), static_cast<uint32_t>(ch));
    EXPECT_EQ(reader->sampleRate(), static_cast<uint32_t>(l.rate));
    // The fixtures last one second, so the length in frames equals the rate.
    EXPECT_EQ(reader->lengthFrames(), l.rate);
    const std::vector<float> ref = testutil::referenceDecode(path);
    const std::vector<float> ours = readPcm(*reader, 0, 5000);
    ASSERT_EQ(ours.size(), ref.size());
    // A tolerance of 0 asks for identical samples.
    EXPECT_TRUE(compareAudio(ours, ref, ch, 0.0f).matched);
    // A jump forward, one back to the start, and one to the last frame. The last leaves a single
    // frame, so a request for 1000 must return 1 times the channel count.
    for (uint64_t frame : {uint64_t{12345}, uint64_t{0}, static_cast<uint64_t>(l.rate - 1)}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), frame), MA_SUCCESS);
        const std::vector<float> got = readPcm(*reader, 1000);
        EXPECT_EQ(got.size(), std::min<size_t>(1000, static_cast<size_t>(l.rate) - frame) * ch);
        EXPECT_TRUE(compareAudio(got, testutil::framesFrom(ref, ch, frame), ch, 0.0f).matched);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CafLayouts,
                         testing::Values(Layout{"BigEndian16Stereo", "pcm_s16be", "2", 44100},
                                         Layout{"LittleEndian24Mono", "pcm_s24le", "1", 48000},
                                         Layout{"Float32Stereo", "pcm_f32le", "2", 48000},
                                         Layout{"Float64BigEndian", "pcm_f64be", "2", 32000},
                                         Layout{"Signed8Stereo", "pcm_s8", "2", 22050},
                                         Layout{"LittleEndian16FivePointOne", "pcm_s16le", "6", 48000}),
                         [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(CafReader, RampIsExact) {
    auto reader = openCaf(cafFixture(Layout{"LittleEndian24Mono", "pcm_s24le", "1", 48000}));
    ASSERT_TRUE(reader);
    const std::vector<float> ours = readPcm(*reader);
    ASSERT_EQ(ours.size(), 48000u);
    // The comparison is exact because these indexes fit a float's mantissa and dividing by 2 to
    // the power of 23 only changes the exponent. ASSERT stops at the first wrong frame and prints
    // its index.
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], static_cast<float>(i) / 8388608.0f) << i;
}

TEST(CafReader, SeekPastTheEndClampsAndTheReadEnds) {
    auto reader = openCaf(cafFixture(Layout{"BigEndian16Stereo", "pcm_s16be", "2", 44100}));
    ASSERT_TRUE(reader);
    // A target far beyond the 44100 frames is not an error: the seek succeeds and the cursor stops
    // at the end.
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 10'000'000), MA_SUCCESS);
    EXPECT_EQ(testutil::cursorOf(*reader), 44100u);
    // Starts at 1 so that the 0 expected below must have been written by the read.
    uint64_t got = 1;
    EXPECT_EQ(testutil::readOnce(*reader, 8, got), MA_AT_END);
    EXPECT_EQ(got, 0u);
}

TEST(CafReader, BuiltFileWithOddSamples) {
    caftest::Desc d;
    d.channels = 1;
    d.bits = 24;
    d.bytesPerPacket = 3;
    d.rate = 47999.6;
    testutil::TempDir dir;
    // Eight bytes are two 3-byte frames and 2 bytes over. The length is passed explicitly because
    // the data contains zero bytes, at which a plain C string would end. Big endian 0x800000 is
    // the lowest value, -1, and 0x7FFFFF is 8388607, the highest.
    testutil::writeFile(dir.file("odd.caf"), caftest::cafFile(d, std::string("\x80\x00\x00\x7F\xFF\xFF\x00\x00", 8)));
    auto reader = openCaf(dir.file("odd.caf"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->sampleRate(), 48000u);
    EXPECT_EQ(reader->lengthFrames(), 2);  // the trailing partial frame is not counted
    const std::vector<float> got = readPcm(*reader);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], -1.0f);
    EXPECT_EQ(got[1], 8388607.0f / 8388608.0f);
}

TEST(CafReader, CompressedOrBrokenFilesDoNotOpen) {
    testutil::TempDir dir;
    // A real CAF file whose codec is ALAC, which must be refused although the container is valid.
    // The other two cases are bytes that are no CAF at all and a path that does not exist.
    EXPECT_FALSE(openCaf(testutil::mediaFixture("caf_alac.caf", "-f lavfi -i sine=d=1 -c:a alac")));
    testutil::writeFile(dir.file("junk.caf"), std::string(300, 'j'));
    EXPECT_FALSE(openCaf(dir.file("junk.caf")));
    EXPECT_FALSE(openCaf(dir.file("missing.caf")));
}

}  // namespace
