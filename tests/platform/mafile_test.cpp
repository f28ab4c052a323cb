#include "platform/mafile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/text.h"
#include "testutil.h"

namespace {

// The long-path forms are undone; everything else passes as its UTF-8 bytes.
TEST(MaFile, SystemPathUndoesLongPathForms) {
    const struct {
        std::u16string wide;
        std::string native;
    } cases[] = {
        {u"/tmp/a b/\u00e9.wav", "/tmp/a b/\xc3\xa9.wav"},
        {u"relative\\name.wav", "relative\\name.wav"},  // no prefix: a '\' is a name byte
        {u"\\\\?\\UNC\\server\\share\\a.wav", "//server/share/a.wav"},
        {u"\\\\?\\/tmp\\x.wav", "/tmp/x.wav"},
        {u"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::systemPath(c.wide), c.native);

    // A two-separator path of 240 characters or more gets the UNC long-path
    // form and comes back as it was.
    const std::u16string unc = u"//host/share/" + std::u16string(260, u'n') + u"/x.wav";
    ASSERT_NE(toLongPath(unc), unc);
    EXPECT_EQ(platform::systemPath(toLongPath(unc)), wideToUtf8(unc));
}

TEST(MaFile, FileSizeQuery) {
    testutil::TempDir dir("mafile");
    const std::string file = dir.file("f.bin");
    testutil::writeFile(file, std::string(1234, 'x'));
    uint64_t size = 1;
    EXPECT_TRUE(platform::queryFileSize(utf8ToWide(file), size));
    EXPECT_EQ(size, 1234u);
    EXPECT_TRUE(platform::queryFileSize(utf8ToWide(dir.path()), size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(platform::queryFileSize(utf8ToWide(dir.file("none")), size));
}

}  // namespace
