// The lacing splitter: every lacing kind and the ways a lace header can be broken.
#include "containers/matroska/lacing.h"

#include <gtest/gtest.h>

#include "ebmlwriter.h"

using namespace mkvtest;

namespace {

// The expected sizes list only the frames the splitter gives out, which for a broken header are
// fewer than its count byte announces.
struct LaceCase {
    const char* label;
    int lacing;
    std::string header;  // count byte and sizes
    size_t dataBytes;    // bytes of frame data after the header
    std::vector<size_t> expected;
};
void PrintTo(const LaceCase& c, std::ostream* os) { *os << c.label; }

class LacingTest : public ::testing::TestWithParam<LaceCase> {};

TEST_P(LacingTest, Splits) {
    const LaceCase& c = GetParam();
    std::string block = c.header + std::string(c.dataBytes, 'd');
    std::vector<mkv::FrameSpan> frames;
    mkv::splitLacedFrames(reinterpret_cast<const uint8_t*>(block.data()), block.size(), c.lacing, frames);
    std::vector<size_t> sizes;
    size_t offset = c.header.size();
    for (const auto& f : frames) {
        sizes.push_back(f.size);
        // Offsets count from the start of the block, lace header included, so the first one equals
        // the header's length.
        EXPECT_EQ(f.offset, offset) << "frames follow each other after the lace header";
        offset += f.size;
    }
    EXPECT_EQ(sizes, c.expected);
}

// The count byte holds the number of frames less one, and the last frame takes what the sizes
// leave. XiphSpecCase: FF 00 is 255 + 0, 0A is 10, and 300 - 265 leaves 35. EBML sizes after the
// first are differences: in EbmlNegativeDifference 8A is 10, BD is 61 - 63 = -2, giving 8, and 12
// remain. With two bytes the bias is 8191: 60 63 is 8291 - 8191 = 100, so 1 becomes 101. A size
// running past the block ends the split without a last frame; an EBML size below 1 still leaves
// the rest to one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LacingTest,
    ::testing::Values(
        LaceCase{"NoLacing", mkv::kNoLacing, "", 17, {17}},
        LaceCase{"FixedFourOf100", mkv::kFixedLacing, bytes({3}), 400, {100, 100, 100, 100}},
        LaceCase{"FixedRemainderDropped", mkv::kFixedLacing, bytes({2}), 10, {3, 3, 3}},
        LaceCase{"FixedCountZero", mkv::kFixedLacing, bytes({0}), 9, {9}},
        LaceCase{"XiphSpecCase", mkv::kXiphLacing, bytes({2, 0xFF, 0x00, 0x0A}), 300, {255, 10, 35}},
        LaceCase{"XiphLongSize", mkv::kXiphLacing, bytes({1}) + xiphSizes({600}), 700, {600, 100}},
        LaceCase{"XiphNoBytesLeftForLast", mkv::kXiphLacing, bytes({1, 10}), 10, {10}},
        LaceCase{"XiphSizeRunsPastBlock", mkv::kXiphLacing, bytes({2, 10, 50}), 30, {10}},
        LaceCase{"XiphEndsInsideSizes", mkv::kXiphLacing, bytes({3, 5, 0xFF}), 0, {}},
        LaceCase{"EbmlSpecCase", mkv::kEbmlLacing, bytes({2, 0x41, 0x00, 0xBF}), 600, {256, 256, 88}},
        LaceCase{"EbmlNegativeDifference", mkv::kEbmlLacing, bytes({2, 0x8A, 0xBD}), 30, {10, 8, 12}},
        LaceCase{"EbmlTwoByteDifference", mkv::kEbmlLacing, bytes({2, 0x81, 0x60, 0x63}), 400, {1, 101, 298}},
        LaceCase{"EbmlSizeBelowOneEndsSizes", mkv::kEbmlLacing, bytes({2, 0x85, 0xBA}), 20, {5, 15}},
        LaceCase{"EbmlFirstVintDoesNotFit", mkv::kEbmlLacing, bytes({1, 0x40}), 0, {}},
        LaceCase{"EbmlCountZero", mkv::kEbmlLacing, bytes({0}), 12, {12}},
        LaceCase{"MissingCountByte", mkv::kXiphLacing, "", 0, {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
