/*
 * Calls the miniaudio file callbacks directly, with a null VFS pointer, on handles that wrap a
 * byte source held in memory. A handle comes either from the open callbacks, which look the
 * address up through the opener, or straight from a reader. It owns its source and carries the
 * read position, so each check depends on the seeks and reads before it. Closing the handle ends
 * both.
 */
#include "pipeline/vfs.h"

#include <gtest/gtest.h>

#include "memsource.h"

namespace {

using namespace ByteSourceVfs;

// Bypasses the opener and gives the reader to the handle, so the caller must end with onClose.
ma_vfs_file handleOver(std::string bytes, bool knownSize = true) {
    auto reader = std::make_unique<ByteReader>();
    reader->source = testutil::memorySource(std::move(bytes), knownSize);
    return handleFor(std::move(reader));
}

TEST(ByteSourceVfsTest, OpenRefusesWritingAndMissingAddresses) {
    testutil::MemoryOpener opener;
    opener.add("mem://a.mp3", "0123456789");
    ma_vfs_file file = nullptr;
    // Asking for reading as well does not help: the write bit alone refuses the open.
    EXPECT_EQ(onOpen(nullptr, "mem://a.mp3", MA_OPEN_MODE_WRITE | MA_OPEN_MODE_READ, &file), MA_INVALID_OPERATION);
    EXPECT_EQ(opener.opens("mem://a.mp3"), 0);  // refused without touching the address
    EXPECT_EQ(onOpen(nullptr, nullptr, MA_OPEN_MODE_READ, &file), MA_INVALID_ARGS);
    EXPECT_EQ(onOpen(nullptr, "mem://a.mp3", MA_OPEN_MODE_READ, nullptr), MA_INVALID_ARGS);
    EXPECT_EQ(onOpenW(nullptr, nullptr, MA_OPEN_MODE_READ, &file), MA_INVALID_ARGS);
    EXPECT_EQ(onOpen(nullptr, "mem://missing.mp3", MA_OPEN_MODE_READ, &file), MA_DOES_NOT_EXIST);
    ASSERT_EQ(onOpenW(nullptr, L"mem://a.mp3", MA_OPEN_MODE_READ, &file), MA_SUCCESS);
    char buffer[4];
    size_t got = 0;
    EXPECT_EQ(onRead(nullptr, file, buffer, 4, &got), MA_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "0123");
    EXPECT_EQ(onClose(nullptr, file), MA_SUCCESS);
    EXPECT_EQ(opener.stats("mem://a.mp3").live, 0);  // closing destroyed the source
    EXPECT_EQ(onClose(nullptr, nullptr), MA_SUCCESS);
}

TEST(ByteSourceVfsTest, ReadSeekTellInfo) {
    ma_vfs_file file = handleOver("0123456789");
    char buffer[8];
    size_t got = 99;
    // got starts at 99, so the check for 0 proves that the call stores a count even when nothing
    // is asked for.
    EXPECT_EQ(onRead(nullptr, file, buffer, 0, &got), MA_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(onSeek(nullptr, file, 8, ma_seek_origin_start), MA_SUCCESS);
    EXPECT_EQ(onRead(nullptr, file, buffer, 8, &got), MA_SUCCESS);  // a short read is success
    EXPECT_EQ(std::string(buffer, got), "89");
    // MA_AT_END is answered only when no byte could be read; the read before it got 2 of 8 bytes
    // and succeeded.
    EXPECT_EQ(onRead(nullptr, file, buffer, 8, &got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    // 10 bytes past the end: the seek works, the read that follows is at the end.
    EXPECT_EQ(onSeek(nullptr, file, 10, ma_seek_origin_end), MA_SUCCESS);
    ma_int64 at = 0;
    EXPECT_EQ(onTell(nullptr, file, &at), MA_SUCCESS);
    EXPECT_EQ(at, 20);
    EXPECT_EQ(onRead(nullptr, file, buffer, 1, &got), MA_AT_END);
    // From 20 back by 15 is 5, so the read returns "56" and leaves the position at 7.
    EXPECT_EQ(onSeek(nullptr, file, -15, ma_seek_origin_current), MA_SUCCESS);
    EXPECT_EQ(onRead(nullptr, file, buffer, 2, &got), MA_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "56");
    // Negative targets and unknown origins leave the position alone.
    EXPECT_EQ(onSeek(nullptr, file, -1, ma_seek_origin_start), MA_INVALID_ARGS);
    EXPECT_EQ(onSeek(nullptr, file, 0, static_cast<ma_seek_origin>(7)), MA_INVALID_ARGS);
    EXPECT_EQ(onTell(nullptr, file, &at), MA_SUCCESS);
    EXPECT_EQ(at, 7);
    ma_file_info info{};
    EXPECT_EQ(onInfo(nullptr, file, &info), MA_SUCCESS);
    EXPECT_EQ(info.sizeInBytes, 10u);
    // A refused write must still reset the count, hence the start value of 5.
    size_t written = 5;
    EXPECT_EQ(onWrite(nullptr, file, buffer, 1, &written), MA_INVALID_OPERATION);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(onTell(nullptr, file, nullptr), MA_INVALID_ARGS);
    EXPECT_EQ(onInfo(nullptr, file, nullptr), MA_INVALID_ARGS);
    onClose(nullptr, file);
    EXPECT_EQ(onRead(nullptr, nullptr, buffer, 1, &got), MA_INVALID_ARGS);
    EXPECT_EQ(onSeek(nullptr, nullptr, 0, ma_seek_origin_start), MA_INVALID_ARGS);
}

// A live stream without a known size: size 0, no seek from the end, the other seeks work.
TEST(ByteSourceVfsTest, UnknownSize) {
    ma_vfs_file file = handleOver("abcdef", false);
    ma_file_info info{};
    // The value 99 shows that onInfo stores 0 itself for an unknown size.
    info.sizeInBytes = 99;
    EXPECT_EQ(onInfo(nullptr, file, &info), MA_SUCCESS);
    EXPECT_EQ(info.sizeInBytes, 0u);
    // The failed seek must not move the position: 2 from the start and 1 onward then reach offset
    // 3, the letter d.
    EXPECT_EQ(onSeek(nullptr, file, 0, ma_seek_origin_end), MA_INVALID_OPERATION);
    EXPECT_EQ(onSeek(nullptr, file, 2, ma_seek_origin_start), MA_SUCCESS);
    EXPECT_EQ(onSeek(nullptr, file, 1, ma_seek_origin_current), MA_SUCCESS);
    char c = 0;
    size_t got = 0;
    EXPECT_EQ(onRead(nullptr, file, &c, 1, &got), MA_SUCCESS);
    EXPECT_EQ(c, 'd');
    onClose(nullptr, file);
}

}  // namespace
