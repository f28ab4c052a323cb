/*
 * Checks the ffmpeg switches, the address tests, the search for a program in given folders, and
 * the cache that remembers the search. The folder tests build their own tree of fake programs,
 * while one test runs the real search of the machine. The cache tests put countedSearch in place
 * of the real search and age its result with a fake clock, while the refresh runs in the
 * background. The counter and the hold flag are shared with that search and are therefore atomic.
 * Settings are global, so tests put back what they change.
 */
#include "pipeline/ffmpeg/ffmpegsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

TEST(FfmpegSettings, OffByDefaultAndSwitchedThroughTheSettings) {
    // These defaults hold only while other tests in the same process restore the settings they
    // touch.
    EXPECT_FALSE(isFfmpegEnabled());
    EXPECT_FALSE(ffmpegSettings().noReconnect.load());
    EXPECT_TRUE(configuredFfmpegPath().empty());
    setFfmpegEnabled(true);
    EXPECT_TRUE(isFfmpegEnabled());
    setConfiguredFfmpegPath(u"/opt/x/ffmpeg");
    EXPECT_EQ(configuredFfmpegPath(), u"/opt/x/ffmpeg");
    setFfmpegEnabled(false);
    setConfiguredFfmpegPath(u"");
}

TEST(FfmpegAddressTests, MediaLikeExtensionsAndPluginAddresses) {
    struct Case {
        const char* address;
        bool mediaLike;
    };
    const Case cases[] = {
        {"/m/notes.txt", false},        {"https://h/list.M3U8", false}, {"/m/page.Html", false},
        {"/m/a.mp3?x=1.2", true},       {"/m/noextension", false},      {"", false},
        {"/m/a.wv", true},              {"/m/a.", true},                {"https://h.cz/stream", true},
        {"/m/archive.tar.gz", false},   {"/m/a.flac", true},
    };
    for (const Case& c : cases) EXPECT_EQ(hasMediaLikeExtension(c.address), c.mediaLike) << c.address;

    // The name is negative: false means a plugin address. The prefix must match exactly, so one
    // slash too few or capital letters make it an ordinary address.
    EXPECT_FALSE(isNotPluginUrl("zorv-plugin://cz.a.b/x.mp3"));
    EXPECT_FALSE(isNotPluginUrl("zorv-plugin://"));
    EXPECT_TRUE(isNotPluginUrl("zorv-plugin:/"));
    EXPECT_TRUE(isNotPluginUrl("ZORV-PLUGIN://cz.a.b/x.mp3"));
    EXPECT_TRUE(isNotPluginUrl("/m/a.mp3"));
}

TEST(FfmpegSettings, EnvironmentValuesOfTooManyCharactersAreNotTaken) {
    ::setenv("ZORV_FFMPEG_TEST", std::string(519, 'x').c_str(), 1);
    // 519 characters is the longest value taken. One more gives an empty result, the same as an
    // unset variable, and not a shortened value.
    EXPECT_EQ(environmentValue(u"ZORV_FFMPEG_TEST").size(), 519u);
    ::setenv("ZORV_FFMPEG_TEST", std::string(520, 'x').c_str(), 1);
    EXPECT_TRUE(environmentValue(u"ZORV_FFMPEG_TEST").empty());
    ::unsetenv("ZORV_FFMPEG_TEST");
    EXPECT_TRUE(environmentValue(u"ZORV_FFMPEG_TEST").empty());
}

// A folder of fake programs for the search.
class FfmpegDiscovery : public ::testing::Test {
protected:
    // The mode is set explicitly, so the execute bit does not depend on how the file was written.
    // The returned path is what the search should find.
    std::u16string program(const std::string& folder, bool executable = true) {
        fs::create_directories(dir_.file(folder));
        const std::string path = dir_.file(folder + "/ffmpeg");
        testutil::writeFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return utf8ToWide(path);
    }
    // This builds the path without creating anything, so "none" and "empty" below name folders
    // that do not exist.
    std::u16string folder(const std::string& name) { return utf8ToWide(dir_.file(name)); }
    testutil::TempDir dir_{"ffsearch"};
};

TEST_F(FfmpegDiscovery, TheCopyNextToTheToolComesBeforeThePath) {
    const std::u16string tool = program("tool");
    const std::u16string onPath = program("bin");
    // Both programs exist, so the order of the search alone decides.
    EXPECT_EQ(findFfmpegIn(folder("tool"), folder("bin"), {}), tool);
    EXPECT_EQ(findFfmpegIn(folder("none"), folder("empty") + u":" + folder("bin"), {}), onPath);
    EXPECT_EQ(findFfmpegIn(u"", u"", {onPath}), onPath);
}

TEST_F(FfmpegDiscovery, QuotedPathEntriesAreUsedRelativeOnesNever) {
    const std::u16string quoted = program("with space");
    EXPECT_EQ(findFfmpegIn(u"", u"\"" + folder("with space") + u"\"", {}), quoted);

    program("relative");
    // The current folder belongs to the whole process, so it is saved here and put back before the
    // result is checked.
    const fs::path back = fs::current_path();
    fs::current_path(dir_.path());  // where the relative entries would lead
    const std::u16string found = findFfmpegIn(u"", u"relative:./relative::", {});
    fs::current_path(back);
    EXPECT_EQ(found, u"");
}

TEST_F(FfmpegDiscovery, FoldersAndFilesThatCannotRunAreNeverTaken) {
    // Folders normally carry the execute bit too, so that bit alone would not rule this one out.
    // The file in "plain" is the opposite case: a regular file without the bit.
    fs::create_directories(dir_.file("dir/ffmpeg"));  // a folder named ffmpeg
    program("plain", false);
    const std::u16string last = program("last");
    EXPECT_EQ(findFfmpegIn(u"", folder("dir") + u":" + folder("plain"), {folder("dir/ffmpeg"), last}), last);
    EXPECT_EQ(findFfmpegIn(u"", u"", {folder("dir/ffmpeg"), folder("plain/ffmpeg")}), u"");
}

TEST(FfmpegDiscoveryOnThisMachine, FindsTheInstalledProgram) {
    // The PATH of the test run holds Debian's ffmpeg.
    EXPECT_FALSE(findFfmpeg().empty());
}

// The search that the cache runs: counted, and held up while `hold` is set.
std::atomic<int> searches{0};
std::atomic<bool> hold{false};
std::u16string countedSearch() {
    // Counted before the hold, so a test can see that a search has begun while it is still held
    // up.
    ++searches;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return u"/found/ffmpeg";
}

class FfmpegSearchCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        searches = 0;
        hold = false;
        resetFfmpegSearchForTests();
        setFfmpegSearchFunctionForTests(countedSearch);
    }
    void TearDown() override {
        // The hold is released first, or the wait below would never end after a test that stopped
        // with it set. The function and the cache are reset once no search is running, so a late
        // one cannot disturb the next test.
        hold = false;
        while (ffmpegSearchRunningForTests()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        setFfmpegSearchFunctionForTests(nullptr);
        resetFfmpegSearchForTests();
        setConfiguredFfmpegPath(u"");
    }
};

TEST_F(FfmpegSearchCacheTest, RefreshesInTheBackgroundOnceTheResultIsOld) {
    platform::FakeClock clock;
    EXPECT_EQ(startFfmpegSearch(), u"/found/ffmpeg");  // the first call searches here
    EXPECT_EQ(searches.load(), 1);
    clock.advance(2000);
    EXPECT_EQ(startFfmpegSearch(), u"/found/ffmpeg");  // still fresh
    EXPECT_EQ(searches.load(), 1);

    // Set before the clock moves, so the refresh cannot finish before it is observed. The result
    // is then 2000 + 3000 = 5000 old. If the call searched in its own thread, it would hang here.
    hold = true;
    clock.advance(3000);
    EXPECT_EQ(startFfmpegSearch(), u"/found/ffmpeg");  // the old result at once
    while (searches.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ffmpegSearchRunningForTests());
    EXPECT_EQ(startFfmpegSearch(), u"/found/ffmpeg");  // during the refresh: no second one
    hold = false;
    while (ffmpegSearchRunningForTests()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One first search and one refresh: the call made during the refresh started no third.
    EXPECT_EQ(searches.load(), 2);
    EXPECT_EQ(startFfmpegSearch(), u"/found/ffmpeg");  // refreshed: fresh again
    EXPECT_EQ(searches.load(), 2);
}

TEST_F(FfmpegSearchCacheTest, AConfiguredPathIsUsedWithoutSearchAndReexaminedEveryTwoSeconds) {
    platform::FakeClock clock;
    testutil::TempDir dir("ffavail");
    const std::string file = dir.file("ffmpeg");
    testutil::writeFile(file, "x");
    setConfiguredFfmpegPath(utf8ToWide(file));
    EXPECT_TRUE(isFfmpegAvailable());
    fs::remove(file);
    // At an age of exactly 2000 the answer is still remembered, though the file is gone; at 2001
    // the file is looked at again.
    clock.advance(2000);
    EXPECT_TRUE(isFfmpegAvailable());  // remembered
    clock.advance(1);
    EXPECT_FALSE(isFfmpegAvailable());
    // A configured path that turns out missing does not fall back to the search.
    EXPECT_EQ(searches.load(), 0);

    // A folder is no program; another configured path is looked at at once.
    setConfiguredFfmpegPath(utf8ToWide(dir.path()));
    EXPECT_FALSE(isFfmpegAvailable());
    EXPECT_EQ(searches.load(), 0);
}

TEST_F(FfmpegSearchCacheTest, WithoutAConfiguredPathTheSearchDecides) {
    platform::FakeClock clock;
    EXPECT_FALSE(isFfmpegAvailable());  // the search's "/found/ffmpeg" does not exist
    // With no configured path the search did run, and its result was still checked before ffmpeg
    // counted as available.
    EXPECT_EQ(searches.load(), 1);
}

}  // namespace
