// PES headers of both forms: lengths, time stamps and the refusals.
#include <gtest/gtest.h>

#include "containers/mpeg/pes.h"
#include "mpegbuilders.h"

namespace {

using mpegtest::bytes;
using mpegtest::pesTimestamp;

// One header and what parsing it should give. headerLength counts from the start code to the first
// payload byte; pts is -1 when no time stamp is read. In refused rows both are fillers.
struct PesCase {
    const char* name;
    std::string bytes;
    bool ok;
    int64_t headerLength;
    int64_t pts;
};

// googletest finds this by the argument's type, so a failing row prints its name instead of a dump
// of the struct.
void PrintTo(const PesCase& c, std::ostream* os) { *os << c.name; }

class PesHeaders : public ::testing::TestWithParam<PesCase> {};

TEST_P(PesHeaders, ParseAsTheFormSays) {
    const PesCase& c = GetParam();
    PesHeader h;
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    ASSERT_EQ(parsePesHeader(data, c.bytes.size(), h), c.ok);
    // A refusal ends the check here, since the fields of h mean nothing then.
    if (!c.ok) return;
    EXPECT_EQ(h.streamId, static_cast<uint8_t>(c.bytes[3]));
    // The length is compared as written: kStart announces 0x0100 = 256 bytes although far fewer
    // follow, so a packet cut behind its header still parses.
    EXPECT_EQ(h.packetLength, (static_cast<uint8_t>(c.bytes[4]) << 8) | static_cast<uint8_t>(c.bytes[5]));
    EXPECT_EQ(h.headerLength, c.headerLength);
    EXPECT_EQ(h.pts, c.pts);
}

const std::string kStart = bytes({0, 0, 1, 0xC0, 0x01, 0x00});
// Bit 32 is the highest of a PTS's 33 bits; 32-bit arithmetic would return 12345.
const int64_t kTopBit = int64_t(1) << 32 | 12345;

// Header lengths start from the six bytes of kStart: 6 + 3 + 5 = 14 for an MPEG-2 PTS, 6 + 2 + 5 =
// 13 with the two-byte MPEG-1 field before it. A PTS flag over only 3 header bytes keeps the
// header (6 + 3 + 3 = 12) without a time stamp.
INSTANTIATE_TEST_SUITE_P(
    Forms, PesHeaders,
    ::testing::Values(
        PesCase{"Mpeg2WithPts", kStart + bytes({0x81, 0x80, 5}) + pesTimestamp(2, 900000), true, 14, 900000},
        PesCase{"Mpeg2PtsWithTopBit", kStart + bytes({0x81, 0x80, 5}) + pesTimestamp(2, kTopBit), true, 14, kTopBit},
        PesCase{"Mpeg2PtsAndDts", kStart + bytes({0x81, 0xC0, 10}) + pesTimestamp(3, 7) + pesTimestamp(1, 5), true, 19,
                7},
        PesCase{"Mpeg2WithoutPts", kStart + bytes({0x81, 0x00, 0}), true, 9, -1},
        PesCase{"Mpeg2PtsFlagButShortData", kStart + bytes({0x81, 0x80, 3, 0, 0, 0}), true, 12, -1},
        PesCase{"Mpeg2DataLengthPastTheBytes", kStart + bytes({0x81, 0x80, 5, 0x21, 0, 1}), false, 0, -1},
        PesCase{"Mpeg2FlagsMissing", kStart + bytes({0x81}), false, 0, -1},
        PesCase{"Mpeg1NoTimestamps", kStart + bytes({0x0F}), true, 7, -1},
        PesCase{"Mpeg1Pts", kStart + pesTimestamp(2, 90000), true, 11, 90000},
        PesCase{"Mpeg1PtsAndDts", kStart + pesTimestamp(3, 1800) + pesTimestamp(1, 900), true, 16, 1800},
        PesCase{"Mpeg1StdFieldsThenPts", kStart + bytes({0x40, 0x20}) + pesTimestamp(2, 3), true, 13, 3},
        PesCase{"Mpeg1With24Stuffing", kStart + std::string(24, '\xFF') + bytes({0x0F}), true, 31, -1},
        PesCase{"Mpeg1With25StuffingRefused", kStart + std::string(25, '\xFF') + bytes({0x0F}), false, 0, -1},
        PesCase{"Mpeg1StuffingRunsOut", kStart + std::string(10, '\xFF'), false, 0, -1},
        PesCase{"Mpeg1UnknownFlagByte", kStart + bytes({0x50}), false, 0, -1},
        PesCase{"Mpeg1PtsCut", kStart + bytes({0x21, 0, 1}), false, 0, -1},
        PesCase{"NoHeaderForPadding", bytes({0, 0, 1, 0xBE, 0, 4}), true, 6, -1},
        PesCase{"NoHeaderForPrivateStream2", bytes({0, 0, 1, 0xBF, 0, 4}), true, 6, -1},
        PesCase{"NoHeaderForStreamMap", bytes({0, 0, 1, 0xBC, 0, 4}), true, 6, -1},
        PesCase{"NoHeaderForDirectory", bytes({0, 0, 1, 0xFF, 0, 4}), true, 6, -1},
        PesCase{"NoHeaderForEcmEmmDsmccTypeE", bytes({0, 0, 1, 0xF8, 0, 0}), true, 6, -1},
        PesCase{"FiveBytesRefused", bytes({0, 0, 1, 0xC0, 0}), false, 0, -1},
        PesCase{"WrongStartCode", bytes({0, 0, 2, 0xC0, 0, 0, 0x0F}), false, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Neighbours such as 0xBD, 0xF3 and 0xFE are checked too, so a range in place of the exact ids
// would fail.
TEST(PesHeader, EveryIdWithoutOptionalHeader) {
    for (int id : {0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF}) EXPECT_TRUE(pesIdHasNoHeader(id)) << id;
    for (int id : {0xBD, 0xC0, 0xE0, 0xF3, 0xFE}) EXPECT_FALSE(pesIdHasNoHeader(id)) << id;
}

}  // namespace
