// EBML primitives and the SeekHead lookup over in-memory bytes.
#include "containers/matroska/ebml.h"

#include <gtest/gtest.h>

#include "ebmlwriter.h"
#include "memsource.h"

using namespace mkvtest;

namespace {

// One input for readEbmlId. The id is compared only when ok is true, so its value in failing cases
// is a filler.
struct IdCase {
    const char* label;
    std::string bytes;
    bool ok;
    uint32_t id;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label in failure
// messages instead of a dump of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.label; }

class EbmlIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(EbmlIdTest, Reads) {
    const IdCase& c = GetParam();
    ByteReader r = memReader(c.bytes);
    uint32_t id = 0;
    EXPECT_EQ(readEbmlId(r, id), c.ok);
    if (c.ok) {
        EXPECT_EQ(id, c.id);
    }
}

// The leading zero bits of the first byte give the length, and the marker bit stays in the ID:
// 0xA3 is complete in one byte, while 0x1A needs four. 0x0F would need five and is refused even
// though five bytes are there. Labels become test names, so they must be unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Ids, EbmlIdTest,
    ::testing::Values(IdCase{"Ebml", bytes({0x1A, 0x45, 0xDF, 0xA3}), true, 0x1A45DFA3},
                      IdCase{"OneByte", bytes({0xA3}), true, 0xA3},
                      IdCase{"TwoBytes", bytes({0x42, 0x86}), true, 0x4286},
                      IdCase{"ThreeBytes", bytes({0x2A, 0xD7, 0xB1}), true, 0x2AD7B1},
                      IdCase{"FirstByteBelow0x10", bytes({0x0F, 0x00, 0x00, 0x00, 0x00}), false, 0},
                      IdCase{"Truncated", bytes({0x1A, 0x45}), false, 0}, IdCase{"Empty", "", false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// One input for readEbmlSize. A size of -1 with ok true means the element's size is unknown, which
// is a valid answer and not a failure.
struct SizeCase {
    const char* label;
    std::string bytes;
    bool ok;
    int64_t size;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.label; }

class EbmlSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EbmlSizeTest, Reads) {
    const SizeCase& c = GetParam();
    ByteReader r = memReader(c.bytes);
    int64_t size = 0;
    EXPECT_EQ(readEbmlSize(r, size), c.ok);
    if (c.ok) {
        EXPECT_EQ(size, c.size);
    }
}

// Unlike in an ID, the marker bit is removed: 0x40 0x02 gives 2. All value bits set means unknown,
// so the largest 8-byte size is 2^56 - 2. 0x7F 0xFE has one bit clear and is the plain number
// 0x3FFE. 0x10 announces four bytes, of which two are there.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EbmlSizeTest,
    ::testing::Values(SizeCase{"One", bytes({0x81}), true, 1}, SizeCase{"UnknownOneByte", bytes({0xFF}), true, -1},
                      SizeCase{"TwoBytes", bytes({0x40, 0x02}), true, 2},
                      SizeCase{"UnknownEightBytes", bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true, -1},
                      SizeCase{"LargestEightBytes", bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), true,
                               (int64_t{1} << 56) - 2},
                      SizeCase{"NotUnknownWhenOneBitClear", bytes({0x7F, 0xFE}), true, 0x3FFE},
                      SizeCase{"ZeroFirstByte", bytes({0x00}), false, 0},
                      SizeCase{"Truncated", bytes({0x10, 0x00}), false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// The position stays at 8 and not at 10, so a caller that goes on to the next element must move to
// the end of this one itself.
TEST(EbmlValues, UintOfTenBytesTakesEightAndStopsAfterThem) {
    ByteReader r = memReader(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(readEbmlUint(r, 10), 0x0102030405060708u);
    EXPECT_EQ(r.position, 8u);
}

TEST(EbmlValues, UintStopsAtShortReadAndIgnoresNonPositiveSizes) {
    ByteReader r = memReader(bytes({0x12, 0x34}));
    // The two bytes that exist are kept as 0x1234; the missing ones neither shift the value nor
    // turn it into 0.
    EXPECT_EQ(readEbmlUint(r, 4), 0x1234u);
    ByteReader z = memReader(bytes({0x12}));
    EXPECT_EQ(readEbmlUint(z, 0), 0u);
    // -1 is what readEbmlSize gives for an unknown size, so it can reach this call and must
    // consume nothing.
    EXPECT_EQ(readEbmlUint(z, -1), 0u);
    EXPECT_EQ(z.position, 0u);
}

TEST(EbmlValues, Floats) {
    // substr(3) cuts the two ID bytes and the one size byte, leaving the 8 data bytes. The 4-byte
    // case below has a one-byte ID, so it cuts 2.
    ByteReader d = memReader(floatElement(0x4489, 120000.5).substr(3));
    EXPECT_EQ(readEbmlFloat(d, 8), 120000.5);
    ByteReader f = memReader(float4Element(0xB5, 44100.0f).substr(2));
    EXPECT_EQ(readEbmlFloat(f, 4), 44100.0);
    // A 2-byte float gives 0.0 and the position lands after it.
    ByteReader two = memReader(bytes({0x40, 0x00, 0x99}));
    EXPECT_EQ(readEbmlFloat(two, 2), 0.0);
    EXPECT_EQ(two.position, 2u);
    // An unknown size gives 0.0 and moves nothing.
    EXPECT_EQ(readEbmlFloat(two, -1), 0.0);
    EXPECT_EQ(two.position, 2u);
    ByteReader shortRead = memReader(bytes({0x40, 0x00}));
    // A float cut short gives 0.0, whereas an integer cut short keeps the bytes it got.
    EXPECT_EQ(readEbmlFloat(shortRead, 8), 0.0);
}

TEST(EbmlValues, Strings) {
    // The explicit length keeps the two zero bytes in the input; they are padding that must not
    // end up in the result.
    ByteReader abc = memReader(std::string("abc\0\0", 5));
    EXPECT_EQ(readEbmlString(abc, 5), "abc");
    ByteReader big = memReader(std::string(5000, 'x') + "!");
    // A string this long is not returned, but its bytes are still passed over, so the reader
    // stands on the '!' and parsing can go on from there.
    EXPECT_EQ(readEbmlString(big, 5000), "");
    EXPECT_EQ(big.position, 5000u);
    ByteReader empty = memReader("x");
    EXPECT_EQ(readEbmlString(empty, 0), "");
    EXPECT_EQ(empty.position, 0u);
    ByteReader shortRead = memReader("ab");
    // A cut string gives an empty result and not the partial "ab".
    EXPECT_EQ(readEbmlString(shortRead, 3), "");
}

TEST(EbmlValues, NoSourceFailsEverything) {
    ByteReader r;
    uint32_t id = 0;
    int64_t size = 0;
    EXPECT_FALSE(readEbmlId(r, id));
    EXPECT_FALSE(readEbmlSize(r, size));
    // -1 stands for no position at all, which keeps a reader without a source apart from one
    // standing at 0. moveTo must leave such a reader unchanged.
    EXPECT_EQ(mkv::readerPosition(r), -1);
    mkv::moveTo(r, 10);
    EXPECT_EQ(r.position, 0u);
}

// Takes the ID and the position as raw bytes, so a case can write lengths that are not valid, such
// as a five-byte ID.
std::string seek(const std::string& idBytes, const std::string& position) {
    return element(mkv::kSeek, element(mkv::kSeekId, idBytes) + element(mkv::kSeekPosition, position));
}

// The buffer holds only the SeekHead's data, from offset 0. The segment bounds are plain numbers
// far outside it, so the lookup has to work out the target without going there. The expected value
// is segmentStart plus the stored position, or -1 when there is no usable entry.
struct SeekHeadCase {
    const char* label;
    std::string seekHead;  // the SeekHead's data
    int64_t segmentStart;
    int64_t segmentEnd;
    int64_t expected;
};
void PrintTo(const SeekHeadCase& c, std::ostream* os) { *os << c.label; }

class SeekHeadTest : public ::testing::TestWithParam<SeekHeadCase> {};

TEST_P(SeekHeadTest, FindsTracks) {
    const SeekHeadCase& c = GetParam();
    ByteReader r = memReader(c.seekHead);
    EXPECT_EQ(findSeekHeadEntry(r, 0, static_cast<int64_t>(c.seekHead.size()), c.segmentStart, c.segmentEnd,
                                mkv::kTracks),
              c.expected);
}

const std::string kTracksId = bytes({0x16, 0x54, 0xAE, 0x6B});
const std::string kCuesId = bytes({0x1C, 0x53, 0xBB, 0x6B});

// With the segment at 40, a stored 0x20 gives 40 + 32 = 72. A target of 0 is refused, and so is 40
// + 0x1000 = 4136 beyond the end at 4096. The five-byte ID ends in the Tracks ID, so reading just
// its last four bytes would match wrongly. In the cut case one of two position bytes exists, and
// the partial value 1 must not be returned as 41.
INSTANTIATE_TEST_SUITE_P(
    Entries, SeekHeadTest,
    ::testing::Values(
        SeekHeadCase{"Listed", seek(kCuesId, bytes({0x10, 0x00})) + seek(kTracksId, bytes({0x01, 0x00})), 40, 100000,
                     40 + 0x100},
        SeekHeadCase{"PositionZeroWithSegmentStartZero", seek(kTracksId, bytes({0x00})), 0, 100000, -1},
        SeekHeadCase{"PastSegmentEnd", seek(kTracksId, bytes({0x10, 0x00})), 40, 0x1000, -1},
        SeekHeadCase{"Absent", seek(kCuesId, bytes({0x10})), 40, 100000, -1},
        SeekHeadCase{"SeekIdOfFiveBytesIgnored", seek(bytes({0, 0x16, 0x54, 0xAE, 0x6B}), bytes({0x10})), 40, 100000,
                     -1},
        SeekHeadCase{"OtherElementsStepped", element(0xEC, "xxxx") + seek(kTracksId, bytes({0x20})), 40, 100000, 72},
        SeekHeadCase{"UnknownSizeEndsLookup", id(mkv::kSeek) + unknownSize() + seek(kTracksId, bytes({0x20})), 40,
                     100000, -1},
        SeekHeadCase{"CutInsideSeekPosition",
                     id(mkv::kSeek) + vint(11) + element(mkv::kSeekId, kTracksId) + id(mkv::kSeekPosition) + vint(2) +
                         bytes({0x01}),
                     40, 100000, -1}),
    [](const auto& info) { return std::string(info.param.label); });

// The marker bit is removed from the number, so 0x40 0x85 is track 0x85 in two bytes. The length
// tells the caller where the block's time field starts. Having fewer bytes than the first one
// announces, or a first byte of zero, must fail.
TEST(BlockTrackNumber, ParsesVint) {
    uint64_t number = 0;
    size_t length = 0;
    const uint8_t one[] = {0x81, 0x00};
    ASSERT_TRUE(mkv::parseBlockTrackNumber(one, 2, number, length));
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(length, 1u);
    const uint8_t two[] = {0x40, 0x85};
    ASSERT_TRUE(mkv::parseBlockTrackNumber(two, 2, number, length));
    EXPECT_EQ(number, 0x85u);
    EXPECT_EQ(length, 2u);
    EXPECT_FALSE(mkv::parseBlockTrackNumber(two, 1, number, length));
    const uint8_t zero[] = {0x00, 0x81};
    EXPECT_FALSE(mkv::parseBlockTrackNumber(zero, 2, number, length));
}

}  // namespace
