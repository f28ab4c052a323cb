/*
 * Checks the page walk and the last-granule lookup against Opus files made by ffmpeg. The walk
 * comes first: allPages drains an OggPageSource into a list of offsets, serials and granules, and
 * the offsets are compared with a plain byte search for the page marker. Later tests then take
 * that list as the reference for lastGranule. Joined, padded or prefixed input is written to a
 * TempDir, so the generated files themselves stay unchanged.
 */
#include "containers/ogg/oggpages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/common/widefile.h"
#include "core/text.h"
#include "media.h"
#include "testutil.h"

namespace {

std::string opusFile(const char* name, const char* source, int serialOffset = 0) {
    return testutil::mediaFixture(name, std::string("-f lavfi -i ") + source +
                                            " -c:a libopus -b:a 32k -fflags +bitexact -serial_offset " +
                                            std::to_string(serialOffset));
}

FilePtr openFile(const std::string& path) { return FilePtr(openWideFile(utf8ToWide(path), u"rb")); }

struct Page {
    int64_t offset;
    int serial;
    int64_t granule;
};

std::vector<Page> allPages(const std::string& path) {
    FilePtr file = openFile(path);
    OggPageSource pages;
    std::vector<Page> out;
    ogg_page page;
    int64_t offset = 0;
    // next refills page and offset on each round, and an ogg_page only points at its bytes, so the
    // three values are copied out before the following call.
    while (pages.next(file.get(), page, offset))
        out.push_back({offset, ogg_page_serialno(&page), static_cast<int64_t>(ogg_page_granulepos(&page))});
    return out;
}

int64_t lastGranule(const std::string& path, int serial) {
    FilePtr file = openFile(path);
    return oggLastGranule(file.get(), serial);
}

TEST(OggPageSource, PagesCarryTheirFileOffsets) {
    const std::string path = opusFile("pages_a.opus", "sine=f=440:d=3");
    const std::string bytes = testutil::readFile(path);
    std::vector<int64_t> expected;
    for (size_t at = bytes.find("OggS"); at != std::string::npos; at = bytes.find("OggS", at + 4))
        expected.push_back(static_cast<int64_t>(at));
    std::vector<int64_t> got;
    for (const Page& p : allPages(path)) got.push_back(p.offset);
    EXPECT_EQ(got, expected);
    // Keeps two empty lists from passing as equal. Three is the least to expect: the OpusHead and
    // OpusTags packets have pages of their own before the first audio page.
    ASSERT_GE(got.size(), 3u);
}

TEST(OggPageSource, BytesBeforeThePagesArePassedOver) {
    testutil::TempDir dir;
    const std::string original = opusFile("pages_a.opus", "sine=f=440:d=3");
    const std::string path = dir.file("junk.opus");
    testutil::writeFile(path, std::string(1000, 'x') + testutil::readFile(original));
    const std::vector<Page> pages = allPages(path);
    const std::vector<Page> plain = allPages(original);
    // Has to stop the test on a mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(pages.size(), plain.size());
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].offset, plain[i].offset + 1000);
}

TEST(OggLastGranule, IsTheLastPageOfTheStream) {
    const std::string path = opusFile("pages_a.opus", "sine=f=440:d=3");
    const std::vector<Page> pages = allPages(path);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(lastGranule(path, pages.back().serial), pages.back().granule);
    // Opus granules count 48 kHz samples and include the pre-skip, so 3 seconds end above 144000.
    EXPECT_GT(pages.back().granule, 3 * 48000);
    // No page carries this serial, and -1 is the answer for a stream that is not found.
    EXPECT_EQ(lastGranule(path, pages.back().serial + 1), -1);
}

TEST(OggLastGranule, ChainedFileCountsOnlyItsOwnStream) {
    testutil::TempDir dir;
    const std::string a = opusFile("pages_a.opus", "sine=f=440:d=3");
    const std::string b = opusFile("pages_b.opus", "sine=f=880:d=1", 1000);
    const std::string path = dir.file("chained.opus");
    // Joining the bytes makes a chained file: b's first page follows a's last one directly. The
    // lookup for a's serial therefore has to get past b's pages at the end.
    testutil::writeFile(path, testutil::readFile(a) + testutil::readFile(b));
    const std::vector<Page> pa = allPages(a);
    const std::vector<Page> pb = allPages(b);
    ASSERT_NE(pa.front().serial, pb.front().serial);
    // The second link ends earlier in time than the first: its granules must
    // not be taken for the first link's length, nor the first link's for its.
    EXPECT_EQ(lastGranule(path, pa.front().serial), pa.back().granule);
    EXPECT_EQ(lastGranule(path, pb.front().serial), pb.back().granule);
}

TEST(OggLastGranule, NoPageInTheLastWindow) {
    testutil::TempDir dir;
    const std::string original = opusFile("pages_a.opus", "sine=f=440:d=3");
    const std::string path = dir.file("padded.opus");
    // The zeros fill the whole tail window, so the real pages all lie in front of it. The result
    // is -1 although the stream exists: the lookup does not go further back.
    testutil::writeFile(path, testutil::readFile(original) + std::string(kOggTailBytes, '\0'));
    EXPECT_EQ(lastGranule(path, allPages(original).front().serial), -1);
}

TEST(OggLastGranule, EmptyFile) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("empty.opus"), "");
    EXPECT_EQ(lastGranule(dir.file("empty.opus"), 0), -1);
}

}  // namespace
