/*
 * Exercises the file helpers on real files, symbolic links, a FIFO and a directory, each test
 * inside its own temporary directory. Opening for reading reports failure through an invalid
 * descriptor plus an errno value, while the append and move helpers are judged by their result and
 * by what is then on disk. A refused append or move must leave the existing target's content as it
 * was.
 */
#include "platform/localfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

TEST(LocalFile, OpenForReadingRefusesWhatIsNotAFile) {
    testutil::TempDir dir("lf");
    testutil::writeFile(dir.file("a"), "abc");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.file("a"), dir.file("link"));
    const struct {
        std::string path;
        bool opens;
        int err;
    } cases[] = {
        {dir.file("a"), true, 0},
        {dir.file("link"), true, 0},  // media files may be reached through links
        {dir.file("fifo"), false, ENXIO},  // refused without waiting for a writer
        {dir.path(), false, EISDIR},
        {dir.file("missing"), false, ENOENT},
    };
    int err = 0;
    // With the third argument false the link itself is refused with ELOOP; the loop below omits
    // that argument, and the same link opens.
    EXPECT_FALSE(platform::openRegularForReading(dir.file("link"), &err, false).valid());
    EXPECT_EQ(err, ELOOP);
    for (const auto& c : cases) {
        int err = 0;
        platform::UniqueFd fd = platform::openRegularForReading(c.path, &err);
        EXPECT_EQ(fd.valid(), c.opens) << c.path;
        if (c.opens) {
            char b[4];
            // Offset 1 of the three-byte "abc" leaves two bytes, so the read comes back short of
            // the four asked for.
            EXPECT_EQ(platform::readAt(fd.get(), b, sizeof b, 1), 2);
        }
        if (!c.opens) {
            EXPECT_EQ(err, c.err) << c.path;
        }
    }
}

TEST(LocalFile, AppendPrivateNeverThroughALink) {
    testutil::TempDir dir("lf");
    testutil::writeFile(dir.file("target"), "keep");
    fs::create_symlink(dir.file("target"), dir.file("link"));
    EXPECT_FALSE(platform::openForAppendPrivate(dir.file("link")).valid());
    EXPECT_EQ(testutil::readFile(dir.file("target")), "keep");

    platform::UniqueFd fd = platform::openForAppendPrivate(dir.file("new"));
    ASSERT_TRUE(fd);
    EXPECT_EQ(platform::writeAll(fd.get(), "line\n", 5), 5);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalFile, MoveNeverReplacesItsTarget) {
    testutil::TempDir dir("lf");
    testutil::writeFile(dir.file("a"), "a");
    testutil::writeFile(dir.file("b"), "b");
    EXPECT_FALSE(platform::moveFileNoReplace(dir.file("a"), dir.file("b")));
    EXPECT_EQ(testutil::readFile(dir.file("b")), "b");
    EXPECT_TRUE(platform::moveFileNoReplace(dir.file("a"), dir.file("c")));
    EXPECT_FALSE(fs::exists(dir.file("a")));
    EXPECT_EQ(testutil::readFile(dir.file("c")), "a");
    EXPECT_FALSE(platform::moveFileNoReplace(dir.file("missing"), dir.file("d")));
}

}  // namespace
