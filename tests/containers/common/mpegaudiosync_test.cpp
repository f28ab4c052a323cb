/*
 * Runs findMpegAudioSync over short byte strings and checks the offset it returns for the first
 * valid MPEG audio header, or -1 if there is none.
 */
#include "containers/common/mpegaudiosync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SyncCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t expected;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class MpegAudioSync : public testing::TestWithParam<SyncCase> {};

TEST_P(MpegAudioSync, FindsTheFirstValidHeader) {
    const SyncCase& c = GetParam();
    EXPECT_EQ(findMpegAudioSync(c.bytes.data(), c.bytes.size()), c.expected);
}

// Most rejected cases spoil one field of FF FB 90 64: F9 has layer bits 00, EB has version bits
// 01. In FalseSyncThenReal the search must go on after the bad header at 0 and find the one at 3.
INSTANTIATE_TEST_SUITE_P(
    Headers, MpegAudioSync,
    testing::Values(SyncCase{"AtStart", {0xFF, 0xFB, 0x90, 0x64}, 0},
                    SyncCase{"AfterOneByte", {0x00, 0xFF, 0xFB, 0x90, 0x64}, 1},
                    SyncCase{"ReservedLayer", {0xFF, 0xF9, 0x90, 0x64}, -1},
                    SyncCase{"ReservedVersion", {0xFF, 0xEB, 0x90, 0x64}, -1},
                    SyncCase{"BitrateIndex15", {0xFF, 0xFB, 0xF0, 0x64}, -1},
                    SyncCase{"SampleRateIndex3", {0xFF, 0xFB, 0x9C, 0x64}, -1},
                    SyncCase{"ThreeBytes", {0xFF, 0xFB, 0x90}, -1},
                    SyncCase{"IncompleteSync", {0xFF, 0xDB, 0x90, 0x64}, -1},
                    SyncCase{"FalseSyncThenReal", {0xFF, 0xF9, 0x90, 0xFF, 0xFB, 0x90, 0x64}, 3},
                    SyncCase{"HeaderCutAtEnd", {0x00, 0x00, 0xFF, 0xFB, 0x90}, -1}),
    [](const testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// The size of 16 is not 0, so the null pointer itself has to be checked before any byte is read.
TEST(MpegAudioSyncNull, NullBufferHasNoHeader) { EXPECT_EQ(findMpegAudioSync(nullptr, 16), -1); }

}  // namespace
