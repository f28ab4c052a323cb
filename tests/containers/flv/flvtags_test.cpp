/*
 * Checks the FLV header parsers and the script-tag duration scan on byte strings built in memory,
 * so no media file is needed. The flvtest writers make each string, some tests then damage it, and
 * the parser gets it as a pointer and a length. The assertions look at the returned flag or value
 * and at the fields filled in.
 */
#include "containers/flv/flvtags.h"

#include <gtest/gtest.h>

#include <string>

#include "flvwriter.h"

namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(FlvFileHeader, SignatureAndDataOffset) {
    uint32_t offset = 0;
    const std::string header = flvtest::fileHeader(13);
    ASSERT_TRUE(parseFlvFileHeader(u8(header), header.size(), offset));
    EXPECT_EQ(offset, 13u);
    // One byte short of the 9-byte header, so the length alone must cause the refusal.
    EXPECT_FALSE(parseFlvFileHeader(u8(header), 8, offset));
    std::string other = header;
    other[2] = 'X';
    EXPECT_FALSE(parseFlvFileHeader(u8(other), other.size(), offset));
    EXPECT_FALSE(parseFlvFileHeader(nullptr, 9, offset));
}

TEST(FlvTagHeader, FieldsAndTheUpperTimestampByte) {
    // The low 24 bits (0x345678) are stored first and the top byte 0x12 after them; ignoring that
    // fourth byte would give 0x00345678.
    std::string t = flvtest::tag(kFlvTagAudio, 0x12345678, "abcdef");
    t[0] = static_cast<char>(0x20 | kFlvTagAudio);  // the upper bits of the type byte are ignored
    FlvTagHeader h;
    ASSERT_TRUE(parseFlvTagHeader(u8(t), kFlvTagHeaderBytes, h));
    EXPECT_EQ(h.type, kFlvTagAudio);
    EXPECT_EQ(h.dataSize, 6u);
    EXPECT_EQ(h.timestamp, 0x12345678u);
    EXPECT_FALSE(parseFlvTagHeader(u8(t), 10, h));
}

struct DurationCase {
    const char* name;
    std::string data;
    double expected;
};
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class FlvScriptDuration : public testing::TestWithParam<DurationCase> {};

TEST_P(FlvScriptDuration, FirstOccurrenceDecides) {
    const DurationCase& c = GetParam();
    EXPECT_DOUBLE_EQ(flvScriptDuration(u8(c.data), c.data.size()), c.expected);
}

using flvtest::scriptWithDuration;
// Thirty days is 30 * 86400 = 2592000 seconds, the largest value accepted here; a refused value
// reads as 0. In NumberCut the key ends at byte 28, so 34 bytes keep the number's marker but only
// 5 of its 8 value bytes.
INSTANTIATE_TEST_SUITE_P(
    Scripts, FlvScriptDuration,
    testing::Values(DurationCase{"Plain", scriptWithDuration(12.5), 12.5},
                    DurationCase{"Zero", scriptWithDuration(0), 0},
                    DurationCase{"Negative", scriptWithDuration(-3), 0},
                    DurationCase{"ThirtyDays", scriptWithDuration(2592000), 2592000},
                    DurationCase{"AboveThirtyDays", scriptWithDuration(2592000.5), 0},
                    DurationCase{"InvalidFirstWins", scriptWithDuration(-1) + scriptWithDuration(7), 0},
                    DurationCase{"NoKey", std::string(40, 'x'), 0},
                    DurationCase{"NumberCut", scriptWithDuration(12.5).substr(0, 34), 0}),
    [](const testing::TestParamInfo<DurationCase>& info) { return std::string(info.param.name); });

}  // namespace
