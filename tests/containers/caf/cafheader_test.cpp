/*
 * Checks how parseCafHeader turns the start of a CAF file into a CafFormat, and how
 * convertCafSamples turns stored samples into floats. Most inputs are built in memory from a
 * default description with a field or two changed, then written to a temporary file, because the
 * parser reads from an open file. A table lists files that must be refused, single tests cover
 * unusual files that must be accepted, and files made by ffmpeg check the same fields on real
 * output. The conversion test needs no file and fills in the format by hand.
 */
#include "containers/caf/cafheader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cafwriter.h"
#include "containers/common/widefile.h"
#include "core/text.h"
#include "media.h"
#include "testutil.h"

namespace {

using caftest::Desc;

// Gives false both when the file does not open and when the parser refuses it. The directory is
// declared before the file handle, so the handle is closed first when both go out of scope.
bool parseBytes(const std::string& bytes, CafFormat& out) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("t.caf"), bytes);
    FilePtr file(openWideFile(utf8ToWide(dir.file("t.caf")), u"rb"));
    return file && parseCafHeader(file.get(), out);
}

bool parsePath(const std::string& path, CafFormat& out) {
    FilePtr file(openWideFile(utf8ToWide(path), u"rb"));
    return file && parseCafHeader(file.get(), out);
}

// Starts from a fresh default description on each call, so changes of one case cannot leak into
// another. It takes a plain function pointer, so the lambdas passed in cannot capture anything.
Desc with(void (*change)(Desc&)) {
    Desc d;
    change(d);
    return d;
}

// The name ends up in the gtest name, so it must be unique and hold only letters and digits or
// underscores.
struct RefusalCase {
    const char* name;
    std::string bytes;
};
// Prints the name alone; otherwise a failure report would include the file's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// 400 bytes are 100 frames of the default layout, two channels of 16 bits at 4 bytes a frame.
const std::string kFrames(400, '\1');

// Where a changed field would also upset the packet size, the size is changed along with it, so
// that the intended rule does the refusing: 255 channels of 2 bytes come with 510, two channels of
// 64 bits with 16, no channels with 0. ChannelOverflow does the reverse: its size wraps to 4, so a
// check done in 32 bits could take it for a valid one.
std::vector<RefusalCase> refusals() {
    using namespace caftest;
    // The later entries are about chunks. NegativeChunkSize and ChunkPastTheEnd declare sizes that
    // would move the position backwards or, near INT64_MAX, overflow it when added.
    // LessThanOneFrame has 3 bytes where a frame takes 4, and DataSizeBelowEditCount declares 2
    // bytes where the edit count alone takes 4.
    return {
        {"Aac", cafFile(with([](Desc& d) { d.formatId = "aac "; }), kFrames)},
        {"FramesPerPacket1024", cafFile(with([](Desc& d) { d.framesPerPacket = 1024; }), kFrames)},
        {"Float16", cafFile(with([](Desc& d) { d.flags = 1; }), kFrames)},
        {"Int64", cafFile(with([](Desc& d) { d.bits = 64, d.bytesPerPacket = 16; }), kFrames)},
        {"Int12", cafFile(with([](Desc& d) { d.bits = 12; }), kFrames)},
        {"PacketSizeMismatch", cafFile(with([](Desc& d) { d.bytesPerPacket = 6; }), kFrames)},
        {"NoChannels", cafFile(with([](Desc& d) { d.channels = 0, d.bytesPerPacket = 0; }), kFrames)},
        {"ChannelsAboveCap", cafFile(with([](Desc& d) { d.channels = 255, d.bytesPerPacket = 510; }), kFrames)},
        // 0x40000001 x 4 bytes wraps to 4 in 32 bits.
        {"ChannelOverflow", cafFile(with([](Desc& d) { d.channels = 0x40000001, d.bits = 32, d.flags = 1; }), kFrames)},
        {"RateZero", cafFile(with([](Desc& d) { d.rate = 0; }), kFrames)},
        {"RateNaN", cafFile(with([](Desc& d) { d.rate = std::numeric_limits<double>::quiet_NaN(); }), kFrames)},
        {"RateHuge", cafFile(with([](Desc& d) { d.rate = 1e12; }), kFrames)},
        {"RateRoundsToZero", cafFile(with([](Desc& d) { d.rate = 0.4; }), kFrames)},
        {"Version2", fileHeader(2) + descChunk(Desc{}) + dataChunk(kFrames)},
        {"NotCaff", "cafe" + std::string(100, '\0')},
        {"DataBeforeDesc", fileHeader() + dataChunk(kFrames) + descChunk(Desc{})},
        {"NoData", fileHeader() + descChunk(Desc{})},
        {"ShortDesc", fileHeader() + chunk("desc", std::string(24, '\0')) + dataChunk(kFrames)},
        {"NegativeChunkSize", fileHeader() + chunk("free", "", -5) + descChunk(Desc{}) + dataChunk(kFrames)},
        {"ChunkPastTheEnd", fileHeader() + chunk("free", "abcd", INT64_MAX - 2) + descChunk(Desc{}) + dataChunk(kFrames)},
        {"LessThanOneFrame", cafFile(Desc{}, "abc")},
        {"DataSizeBelowEditCount", fileHeader() + descChunk(Desc{}) + dataChunk(kFrames, 2)},
    };
}

class CafHeaderRefusal : public testing::TestWithParam<RefusalCase> {};

// Only the return value matters; what a refused parse leaves in f is not checked.
TEST_P(CafHeaderRefusal, IsRefused) {
    CafFormat f;
    EXPECT_FALSE(parseBytes(GetParam().bytes, f));
}

INSTANTIATE_TEST_SUITE_P(Files, CafHeaderRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(CafHeader, BigEndianStereo16) {
    CafFormat f;
    ASSERT_TRUE(parseBytes(caftest::cafFile(Desc{}, kFrames), f));
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.sampleRate, 44100);
    EXPECT_EQ(f.bitsPerChannel, 16);
    EXPECT_EQ(f.bytesPerFrame, 4);
    EXPECT_FALSE(f.isFloat);
    EXPECT_FALSE(f.isLittleEndian);
    // 8 bytes of file header, 44 of the desc chunk (12 of chunk header and 32 of body), then 16
    // for the data chunk's header and edit count. The samples start at 68.
    EXPECT_EQ(f.dataOffset, 8 + 44 + 16);
    EXPECT_EQ(f.frameCount, 100u);
}

TEST(CafHeader, RateIsRoundedAndFlagsRead) {
    CafFormat f;
    // 47999.6 must become 48000, where cutting off the fraction would give 47999. Flag value 2 is
    // little endian; value 1 is float.
    ASSERT_TRUE(parseBytes(caftest::cafFile(with([](Desc& d) { d.rate = 47999.6, d.flags = 2; }), kFrames), f));
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_TRUE(f.isLittleEndian);
}

TEST(CafHeader, OtherChunksAndALongDescArePassedOver) {
    using namespace caftest;
    CafFormat f;
    // Chunks lie before and after desc, and desc itself is 8 bytes longer than usual. The data
    // chunk comes last, so the samples start at the total size less the 400 bytes of kFrames.
    const std::string bytes =
        fileHeader() + chunk("chan", std::string(12, 'c')) + descChunk(Desc{}, 8) + chunk("free", "xyz") + dataChunk(kFrames);
    ASSERT_TRUE(parseBytes(bytes, f));
    EXPECT_EQ(f.frameCount, 100u);
    EXPECT_EQ(f.dataOffset, static_cast<int64_t>(bytes.size() - kFrames.size()));
}

TEST(CafHeader, UnknownDataSizeRunsToTheEndInWholeFrames) {
    using namespace caftest;
    CafFormat f;
    // A size of -1 means unknown, so the length comes from the file: 402 bytes make 100 frames,
    // and the 2 left over are dropped.
    ASSERT_TRUE(parseBytes(fileHeader() + descChunk(Desc{}) + dataChunk(kFrames + "xy", -1), f));
    EXPECT_EQ(f.frameCount, 100u);
}

TEST(CafHeader, DeclaredSizePastTheFileCountsOnlyWhatIsThere) {
    using namespace caftest;
    CafFormat f;
    ASSERT_TRUE(parseBytes(fileHeader() + descChunk(Desc{}) + dataChunk(kFrames, 1'000'000'000'000LL), f));
    EXPECT_EQ(f.frameCount, 100u);
}

TEST(CafHeader, FfmpegFiles) {
    struct Made {
        const char* name;
        const char* codec;
        int bits;
        bool isFloat, little;
    };
    // One second at 44100 Hz gives 44100 frames whatever the sample size, so a wrong frame size
    // shows in the count. With one-byte samples the order of bytes has no effect, and the flag is
    // expected to be unset.
    for (const Made& m : {Made{"be16.caf", "pcm_s16be", 16, false, false}, Made{"le24.caf", "pcm_s24le", 24, false, true},
                          Made{"f32.caf", "pcm_f32le", 32, true, true}, Made{"s8.caf", "pcm_s8", 8, false, false}}) {
        SCOPED_TRACE(m.name);
        const std::string path = testutil::mediaFixture(
            m.name, std::string("-f lavfi -i sine=f=440:d=1:r=44100 -ac 2 -c:a ") + m.codec);
        CafFormat f;
        ASSERT_TRUE(parsePath(path, f));
        EXPECT_EQ(f.channels, 2);
        EXPECT_EQ(f.sampleRate, 44100);
        EXPECT_EQ(f.bitsPerChannel, m.bits);
        EXPECT_EQ(f.isFloat, m.isFloat);
        EXPECT_EQ(f.isLittleEndian, m.little);
        EXPECT_EQ(f.frameCount, 44100u);
    }
}

TEST(CafHeader, FfmpegPipeOutputHasNoDataSize) {
    // ffmpeg cannot seek back in a pipe to fill in the data size, so the parser has to take the
    // length from the file's end. The arguments finish with ">" so that the output path following
    // them becomes the target of a shell redirection.
    const std::string path = testutil::mediaFixture("pipe.caf", "-f lavfi -i sine=f=440:d=1:r=44100 -ac 2 -c:a pcm_s16be -f caf pipe:1 >");
    CafFormat f;
    ASSERT_TRUE(parsePath(path, f));
    EXPECT_EQ(f.frameCount, 44100u);
}

TEST(CafSamples, ConversionRules) {
    struct Case {
        const char* name;
        int bits;
        bool isFloat, little;
        std::vector<uint8_t> bytes;
        float expected;
    };
    // Both values are exact in binary, so neither storing them nor narrowing the double to float
    // rounds. The shifts pick bytes by value, which keeps the test data the same on hosts of
    // either byte order.
    const float f32 = 0.375f;
    uint32_t fb;
    std::memcpy(&fb, &f32, 4);
    const double f64 = -0.625;
    uint64_t db;
    std::memcpy(&db, &f64, 8);
    std::vector<uint8_t> f64Be;
    for (int i = 7; i >= 0; --i) f64Be.push_back(static_cast<uint8_t>(db >> (8 * i)));
    // Integers are divided by 2 to the power of bits minus 1: 0x4000 is 16384 / 32768 = 0.5, and
    // 0x7F is 127 / 128. The lowest value gives exactly -1, while the highest stays just below 1.
    const Case cases[] = {
        {"Int24Min", 24, false, false, {0x80, 0x00, 0x00}, -1.0f},
        {"Int8Max", 8, false, false, {0x7F}, 127.0f / 128.0f},
        {"Int8Negative", 8, false, false, {0xFF}, -1.0f / 128.0f},
        {"Int16BigEndian", 16, false, false, {0x40, 0x00}, 0.5f},
        {"Int16LittleEndian", 16, false, true, {0x00, 0x40}, 0.5f},
        {"Int32Min", 32, false, true, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {"Float32LittleEndian", 32, true, true,
         {uint8_t(fb), uint8_t(fb >> 8), uint8_t(fb >> 16), uint8_t(fb >> 24)}, 0.375f},
        {"Float64BigEndian", 64, true, false, f64Be, -0.625f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CafFormat format;
        format.bitsPerChannel = c.bits;
        format.isFloat = c.isFloat;
        format.isLittleEndian = c.little;
        // 99 is no expected result, so an output that was never written fails the comparison.
        float out = 99.0f;
        convertCafSamples(c.bytes.data(), 1, format, &out);
        EXPECT_FLOAT_EQ(out, c.expected);
    }
}

}  // namespace
