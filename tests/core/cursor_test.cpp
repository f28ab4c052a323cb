#include "core/cursor.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteCursor, ReadsInBothOrdersAndFailsAtTheEnd) {
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteCursor c(data, sizeof data);
    uint16_t a = 0;
    uint32_t b = 0;
    ASSERT_TRUE(c.be16(a));
    EXPECT_EQ(a, 0x0102);
    ASSERT_TRUE(c.le32(b));
    EXPECT_EQ(b, 0x06050403u);
    EXPECT_EQ(c.remaining(), 1u);
    EXPECT_FALSE(c.be16(a));  // one byte left: the read fails whole
    EXPECT_EQ(a, 0x0102);     // and leaves the output alone
    EXPECT_FALSE(c.ok());
    uint8_t x = 0;
    EXPECT_FALSE(c.u8(x));  // a failed cursor stays failed
    EXPECT_EQ(c.remaining(), 0u);
}

TEST(ByteCursor, HugeSkipsAndSeeksFailWithoutOverflow) {
    const uint8_t data[4] = {};
    ByteCursor c(data, sizeof data);
    EXPECT_TRUE(c.skip(2));
    EXPECT_FALSE(c.skip(SIZE_MAX));
    ByteCursor d(data, sizeof data);
    EXPECT_FALSE(d.seek(5));
    ByteCursor e(data, sizeof data);
    ByteCursor inner;
    EXPECT_TRUE(e.sub(3, inner));
    EXPECT_EQ(inner.size(), 3u);
    uint32_t v = 0;
    EXPECT_FALSE(inner.be32(v));
    EXPECT_TRUE(e.ok());
}

}  // namespace
