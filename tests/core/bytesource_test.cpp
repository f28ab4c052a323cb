#include "core/bytesource.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
    return s;
}

std::unique_ptr<io::ByteSource> openFile(const std::string& path) {
    platform::UniqueFd fd = platform::openRegularForReading(path);
    if (!fd) return nullptr;
    platform::FileInfo info;
    if (!platform::statFd(fd.get(), info)) return nullptr;
    return makeFileByteSource(std::move(fd), info.size, utf8ToWide(path));
}

class FileSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        content = pattern(1000);
        testutil::writeFile(path, content);
        source = openFile(path);
        ASSERT_TRUE(source);
    }
    std::string readAt(io::ByteSource& s, uint64_t offset, uint64_t length) {
        std::string buf(length, '\0');
        buf.resize(s.read(offset, buf.data(), length));
        return buf;
    }

    testutil::TempDir dir{"bytesrc"};
    std::string path = dir.file("media.bin");
    std::string content;
    std::unique_ptr<io::ByteSource> source;
};

TEST_F(FileSourceTest, ReadsAtAnyOffsetUpToTheEnd) {
    const struct {
        uint64_t offset, length, expected;
    } cases[] = {
        {0, 10, 10}, {10, 10, 10}, {500, 1, 1}, {0, 1000, 1000}, {997, 100, 3}, {990, 10, 10},
        {1000, 10, 0}, {5000, 10, 0}, {3, 0, 0},
    };
    // Out of order on purpose: no read depends on where the previous one ended.
    for (const auto& c : cases) {
        EXPECT_EQ(readAt(*source, c.offset, c.length), content.substr(std::min<uint64_t>(c.offset, 1000), c.expected))
            << c.offset << "+" << c.length;
    }
    EXPECT_EQ(source->read(0, nullptr, 10), 0u);
    EXPECT_FALSE(source->failed());
    EXPECT_EQ(source->errorText(), "");
    EXPECT_EQ(source->size(), 1000);
    EXPECT_TRUE(source->isSeekable());
    EXPECT_EQ(source->describe(), path);
}

TEST_F(FileSourceTest, OffsetBeyondSignedRangeFailsOnce) {
    char b[4];
    EXPECT_EQ(source->read(0x8000000000000000ULL, b, 4), 0u);
    EXPECT_TRUE(source->failed());
    EXPECT_EQ(source->errorText(), "fseek selhal");
    // A failure does not stop later reads.
    EXPECT_EQ(readAt(*source, 0, 4), content.substr(0, 4));
    source->stop();
    EXPECT_EQ(source->errorText(), "fseek selhal");  // the failure text wins over "zastaveno"
}

TEST_F(FileSourceTest, StopFromAnotherThreadEndsReading) {
    std::atomic<bool> started{false};
    std::thread reader([&] {
        char b[16];
        while (source->read(0, b, sizeof b) == sizeof b) started = true;
    });
    while (!started) std::this_thread::yield();
    std::thread([&] { source->stop(); }).join();
    reader.join();
    EXPECT_TRUE(source->failed());
    EXPECT_EQ(source->errorText(), "zastaveno");
    EXPECT_EQ(readAt(*source, 0, 10), "");
}

TEST(FileSource, ReadErrorIsReported) {
    testutil::TempDir dir("bytesrc");
    // A folder opened as a file: every read fails with the system's text.
    platform::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto source = makeFileByteSource(std::move(fd), 100, u"folder");
    char b[8];
    EXPECT_EQ(source->read(0, b, sizeof b), 0u);
    EXPECT_TRUE(source->failed());
    EXPECT_EQ(source->errorText(), "chyba cteni: " + platform::errorText(EISDIR));
}

TEST(FileSource, OneReadCopiesAtMost64MiB) {
    testutil::TempDir dir("bytesrc");
    const std::string path = dir.file("big.bin");
    testutil::writeFile(path, "");
    fs::resize_file(path, io::kMaxLocalRead + 100);  // sparse
    auto source = openFile(path);
    ASSERT_TRUE(source);
    std::vector<char> buf(io::kMaxLocalRead + 1);
    EXPECT_EQ(source->read(0, buf.data(), io::kMaxLocalRead + 1), io::kMaxLocalRead);
    EXPECT_EQ(source->read(50, buf.data(), io::kMaxLocalRead), io::kMaxLocalRead);
    EXPECT_EQ(source->read(200, buf.data(), io::kMaxLocalRead + 1), io::kMaxLocalRead - 100);
}

TEST_F(FileSourceTest, StreamingOperationsAnswerTheDefaults) {
    double start = 7.0;
    uint64_t offset = 9;
    EXPECT_FALSE(source->seekToTime(10.0, &start, &offset, -1.0));
    EXPECT_EQ(start, 7.0);
    EXPECT_EQ(offset, 9u);
    source->setReadWait(8);
    source->reportTimeAxis(1.0, 2.0);
    EXPECT_EQ(source->anchorSeconds(), -1.0);
    EXPECT_EQ(source->availableBytes(0), -1);
    EXPECT_FALSE(source->expectsMoreData());
    EXPECT_EQ(source->startTargetSeconds(), -1.0);
    EXPECT_EQ(source->startSegmentSeconds(), -1.0);
    EXPECT_EQ(source->durationSeconds(), -1.0);
    EXPECT_EQ(source->anchorOffset(), 0u);
}

TEST_F(FileSourceTest, WindowOfAnInnerSource) {
    CutOut window{utf8ToWide(path), 100, 50, 1000, 0};
    auto range = makeFileRangeByteSource(openFile(path), window);
    EXPECT_EQ(range->size(), 50);
    EXPECT_TRUE(range->isSeekable());
    EXPECT_EQ(range->describe(), "file media range");
    const struct {
        uint64_t offset, length;
        std::string expected;
    } cases[] = {
        {0, 10, content.substr(100, 10)}, {47, 100, content.substr(147, 3)}, {50, 10, ""},
        {0, 50, content.substr(100, 50)}, {10, 0, ""},                       {0xFFFFFFFFFFFFFFF0ULL, 4, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(readAt(*range, c.offset, c.length), c.expected) << c.offset;
    // A window whose end would pass the largest offset reads nothing instead of wrapping.
    auto wrapping = makeFileRangeByteSource(openFile(path), CutOut{u"", 0xFFFFFFFFFFFFFF00ULL, 0x200, 0, 0});
    EXPECT_EQ(readAt(*wrapping, 0x100, 4), "");

    EXPECT_FALSE(range->failed());
    range->stop();  // forwarded
    EXPECT_TRUE(range->failed());
    EXPECT_EQ(range->errorText(), "zastaveno");
    EXPECT_EQ(readAt(*range, 0, 10), "");
}

TEST_F(FileSourceTest, IdentityFollowsTheFile) {
    FileIdentity a, b;
    ASSERT_TRUE(queryFileIdentity(source.get(), &a));
    ASSERT_TRUE(queryFileIdentity(source.get(), &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size, 1000);
    EXPECT_NE(a.changeTime, 0);

    // Another file differs; a window source has no identity.
    const std::string other = dir.file("other.bin");
    testutil::writeFile(other, content);
    FileIdentity c;
    ASSERT_TRUE(queryFileIdentity(openFile(other).get(), &c));
    EXPECT_NE(a.fileId, c.fileId);
    auto range = makeFileRangeByteSource(openFile(path), CutOut{u"", 0, 10, 1000, 0});
    FileIdentity untouched = c;
    EXPECT_FALSE(queryFileIdentity(range.get(), &c));
    EXPECT_EQ(c, untouched);

    // Rewritten with the same size and a new time: still answers, but another identity.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
    FileIdentity d;
    ASSERT_TRUE(queryFileIdentity(source.get(), &d));
    EXPECT_NE(a, d);

    // Grown since it was opened: no identity.
    testutil::writeFile(path, content + "more");
    EXPECT_FALSE(queryFileIdentity(source.get(), &d));
}

}  // namespace
