#include "core/bitreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr uint8_t kData[] = {0xA5, 0xF0, 0x0F, 0x80, 0x01};  // 40 bits

TEST(BitReader, ReadsMostSignificantFirst) {
    BitReader r(kData, sizeof kData);
    EXPECT_EQ(r.read(3), 0x5u);
    EXPECT_EQ(r.readSigned(5), 5);   // 00101
    EXPECT_EQ(r.readSigned(4), -1);  // 1111
    EXPECT_EQ(r.read(0), 0u);        // outside 1..32: nothing read, no failure
    EXPECT_EQ(r.read(33), 0u);
    EXPECT_EQ(r.position(), 12u);
    EXPECT_EQ(r.bitsLeft(), 28u);
    EXPECT_EQ(r.read(28), 0x00F8001u);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.seek(4));
    EXPECT_EQ(r.read(32), 0x5F00F800u);
    EXPECT_TRUE(r.ok());
}

// The one end-of-data rule, in both modes: what the failing read gives, where
// the position goes, and that a failed reader stays failed.
struct EndCase {
    const char* name;
    uint64_t skipFirst;  // bits stepped over before the read
    int bits;            // then one read of this many bits
    bool ok;
    uint32_t failValue;  // what that read gives in Fail mode
    uint32_t zeroValue;  // and with ZeroBits
    uint64_t position;   // position afterwards, both modes
};

TEST(BitReader, EndOfDataRule) {
    const EndCase cases[] = {
        {"read ending exactly at the end", 32, 8, true, 0x01, 0x01, 40},
        {"32-bit read ending at the end", 8, 32, true, 0xF00F8001u, 0xF00F8001u, 40},
        {"one bit past the end", 32, 9, false, 0, 0x002, 41},
        {"32-bit read across the end", 16, 32, false, 0, 0x0F800100u, 48},
        {"32-bit read from the end", 40, 32, false, 0, 0, 72},
        {"skip past the end", 41, 1, false, 0, 0, 41},
    };
    for (const EndCase& c : cases) {
        for (const auto mode : {BitReader::PastEnd::Fail, BitReader::PastEnd::ZeroBits}) {
            SCOPED_TRACE(std::string(c.name) + (mode == BitReader::PastEnd::Fail ? " (fail)" : " (zero bits)"));
            BitReader r(kData, sizeof kData, mode);
            const bool skipped = r.skip(c.skipFirst);
            EXPECT_EQ(skipped, c.skipFirst <= 40);
            const uint32_t v = r.read(c.bits);
            EXPECT_EQ(v, mode == BitReader::PastEnd::Fail ? c.failValue : c.zeroValue);
            EXPECT_EQ(r.ok(), c.ok);
            EXPECT_EQ(r.overrun(), !c.ok);
            EXPECT_EQ(r.position(), c.position);
            if (c.ok) continue;
            // Failed stays failed: reads give 0 and move nothing, nothing succeeds.
            EXPECT_EQ(r.bitsLeft(), 0u);
            EXPECT_EQ(r.read(1), 0u);
            EXPECT_EQ(r.read(32), 0u);
            EXPECT_EQ(r.readSigned(5), 0);
            EXPECT_FALSE(r.skip(1));
            EXPECT_FALSE(r.skip(0));
            EXPECT_FALSE(r.seek(0));
            EXPECT_EQ(r.read(8), 0u);
            EXPECT_EQ(r.position(), c.position);
            EXPECT_TRUE(r.overrun());
        }
    }
}

TEST(BitReader, SkipsAndSeeksWithoutOverflow) {
    BitReader exact(kData, sizeof kData);
    EXPECT_TRUE(exact.skip(0));
    EXPECT_TRUE(exact.skip(40));  // exactly at the end
    EXPECT_TRUE(exact.ok());
    EXPECT_EQ(exact.read(1), 0u);
    EXPECT_FALSE(exact.ok());

    BitReader huge(kData, sizeof kData);
    EXPECT_TRUE(huge.skip(3));
    EXPECT_FALSE(huge.skip(UINT64_MAX));
    EXPECT_EQ(huge.position(), UINT64_MAX);
    EXPECT_EQ(huge.read(8), 0u);

    BitReader far(kData, sizeof kData);
    EXPECT_TRUE(far.seek(40));
    EXPECT_FALSE(far.seek(41));
    EXPECT_EQ(far.read(1), 0u);  // a refused seek fails the reader too
    EXPECT_FALSE(far.ok());

    BitReader none(nullptr, 100);  // no data is empty data
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.read(1), 0u);
    EXPECT_FALSE(none.ok());
}

// The unchecked fast path gives what the checked reads give, and is taken only
// when the stretch and 8 bytes more lie inside the data.
TEST(BitReader, UncheckedReadsMatchAndNeedTheirBound) {
    std::vector<uint8_t> data(24);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x3D * i + 7);
    const int widths[] = {3, 16, 1, 7, 13, 5};
    auto readAll = [&](auto& bits) {
        std::vector<int64_t> values;
        for (int w : widths) values.push_back(bits.read(w));
        for (int w : widths) values.push_back(bits.readSigned(w));
        return values;
    };
    const uint64_t used = 2 * (3 + 16 + 1 + 7 + 13 + 5);  // 90 bits

    BitReader plain(data.data(), data.size());
    plain.skip(5);
    const std::vector<int64_t> want = readAll(plain);

    struct Case {
        uint64_t bound;
        bool fast;
    };
    // From bit 5, a stretch and 64 bits more fit in 192 bits up to a bound of 123.
    for (const Case& c : {Case{used, true}, Case{123, true}, Case{124, false}, Case{UINT64_MAX, false}}) {
        SCOPED_TRACE(c.bound);
        BitReader r(data.data(), data.size());
        r.skip(5);
        bool tookFast = false;
        std::vector<int64_t> got;
        r.withUncheckedReads(c.bound, [&](auto& bits) {
            tookFast = std::is_same_v<std::decay_t<decltype(bits)>, UncheckedBitReader>;
            got = readAll(bits);
        });
        EXPECT_EQ(tookFast, c.fast);
        EXPECT_EQ(got, want);
        EXPECT_EQ(r.position(), 5 + used);
        EXPECT_TRUE(r.ok());
    }

    BitReader failed(data.data(), data.size());
    failed.skip(1000);
    failed.withUncheckedReads(8, [&](auto& bits) {
        EXPECT_FALSE((std::is_same_v<std::decay_t<decltype(bits)>, UncheckedBitReader>));
    });
}

}  // namespace
