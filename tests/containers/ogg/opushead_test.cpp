/*
 * Builds OpusHead packets byte by byte and checks what parseOpusHead makes of them. opusHead
 * writes a complete packet from its arguments without checking them, so it can also produce
 * invalid ones, while cut and badMagic damage a good one. The refusal table expects ok to be
 * false; the other tests check accepted packets, their derived stream layout and the gain, apart
 * from a last one for a null pointer.
 */
#include "containers/ogg/opushead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// An OpusHead packet: version 1, 48 kHz input rate; a mapping table for
// families other than 0.
std::vector<uint8_t> opusHead(int channels, int preSkip, int16_t gainQ78, int family, int streams = 0,
                              int coupled = 0, std::vector<uint8_t> mapping = {}) {
    std::vector<uint8_t> p = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels)};
    // Multi-byte fields are little-endian: 312 is 0x0138 and goes in as 0x38, 0x01.
    p.push_back(static_cast<uint8_t>(preSkip & 0xFF));
    p.push_back(static_cast<uint8_t>(preSkip >> 8));
    for (uint8_t b : {0x80, 0xBB, 0x00, 0x00}) p.push_back(b);
    // Made unsigned first so that the shift yields the plain high byte: -1536 becomes 0xFA00,
    // written as 0x00, 0xFA.
    const auto g = static_cast<uint16_t>(gainQ78);
    p.push_back(static_cast<uint8_t>(g & 0xFF));
    p.push_back(static_cast<uint8_t>(g >> 8));
    p.push_back(static_cast<uint8_t>(family));
    // Family 0 ends here at 19 bytes, and the streams, coupled and mapping arguments are ignored.
    if (family != 0) {
        p.push_back(static_cast<uint8_t>(streams));
        p.push_back(static_cast<uint8_t>(coupled));
        // Without a given table, output channel i takes decoded channel i.
        if (mapping.empty())
            for (int i = 0; i < channels; ++i) mapping.push_back(static_cast<uint8_t>(i));
        p.insert(p.end(), mapping.begin(), mapping.end());
    }
    return p;
}

OpusHeadInfo parse(const std::vector<uint8_t>& p) { return parseOpusHead(p.data(), static_cast<int32_t>(p.size())); }

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> packet;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> cut(std::vector<uint8_t> p, size_t n) {
    p.resize(n);
    return p;
}
std::vector<uint8_t> badMagic() {
    // Length and all other fields stay valid, so only the magic can cause the refusal.
    auto p = opusHead(2, 312, 0, 0);
    p[4] = 'X';
    return p;
}

class OpusHeadRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(OpusHeadRefusal, IsNotOk) { EXPECT_FALSE(parse(GetParam().packet).ok); }

// The cuts are one byte short: 18 of the 19 fixed bytes, and 26 of the 19 + 2 + 6 = 27 that six
// channels need with their table. The channel counts sit just over their limits: 3 for family 0, 9
// for family 1, and 255 where 254 is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Packets, OpusHeadRefusal,
    testing::Values(RefusalCase{"EighteenBytes", cut(opusHead(2, 312, 0, 0), 18)},
                    RefusalCase{"WrongMagic", badMagic()},
                    RefusalCase{"NoChannels", opusHead(0, 312, 0, 0)},
                    RefusalCase{"Family0ThreeChannels", opusHead(3, 312, 0, 0)},
                    RefusalCase{"Family1TableCut", cut(opusHead(6, 312, 0, 1, 4, 2), 26)},
                    RefusalCase{"NoStreams", opusHead(2, 312, 0, 1, 0, 0)},
                    RefusalCase{"MoreCoupledThanStreams", opusHead(2, 312, 0, 1, 1, 2)},
                    RefusalCase{"Family1NineChannels", opusHead(9, 312, 0, 1, 9, 0)},
                    RefusalCase{"Family255With255Channels", opusHead(255, 312, 0, 255, 255, 0)}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(OpusHead, StereoFamily0) {
    const OpusHeadInfo h = parse(opusHead(2, 312, 0, 0));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.preSkip, 312);
    // The packet carries no stream counts for family 0; the parser derives one stream, coupled for
    // stereo, and the mapping 0, 1.
    EXPECT_EQ(h.streams, 1);
    EXPECT_EQ(h.coupledStreams, 1);
    EXPECT_EQ(h.mapping[0], 0);
    EXPECT_EQ(h.mapping[1], 1);
    EXPECT_FLOAT_EQ(h.gain, 1.0f);
}

TEST(OpusHead, MonoFamily0HasNoCoupledStream) {
    const OpusHeadInfo h = parse(opusHead(1, 3840, 0, 0));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.coupledStreams, 0);
    // 3840 is 0x0F00, so swapped bytes would show up as 15.
    EXPECT_EQ(h.preSkip, 3840);
}

TEST(OpusHead, Family1SixChannelsKeepsItsTable) {
    // Four streams, two of them coupled, decode to 4 + 2 = 6 channels, so the table entries 0 to 5
    // are all in range.
    const OpusHeadInfo h = parse(opusHead(6, 312, 0, 1, 4, 2, {0, 4, 1, 2, 3, 5}));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.streams, 4);
    EXPECT_EQ(h.coupledStreams, 2);
    EXPECT_EQ(std::vector<uint8_t>(h.mapping.begin(), h.mapping.begin() + 6),
              (std::vector<uint8_t>{0, 4, 1, 2, 3, 5}));
}

TEST(OpusHead, Family255UpTo254Channels) {
    EXPECT_TRUE(parse(opusHead(254, 0, 0, 255, 254, 0)).ok);
    // Eight channels are the most for family 1: five streams with three coupled give 5 + 3 = 8.
    EXPECT_TRUE(parse(opusHead(8, 0, 0, 1, 5, 3)).ok);
}

TEST(OpusHead, GainIsQ78Decibels) {
    // The field holds 1/256 dB steps and gain is a linear factor: -1536 / 256 = -6 dB, and
    // 10^(-6/20) is about 0.501. Likewise 20 dB gives 10.
    EXPECT_FLOAT_EQ(parse(opusHead(2, 312, -1536, 0)).gain, std::pow(10.0f, -0.3f));
    EXPECT_FLOAT_EQ(parse(opusHead(2, 312, 256 * 20, 0)).gain, 10.0f);
}

// The length claims 100 bytes, so the pointer itself has to be checked before anything is read.
TEST(OpusHead, NullPacket) { EXPECT_FALSE(parseOpusHead(nullptr, 100).ok); }

}  // namespace
