// The sample plugin kept in the repository, checked by the real tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

namespace {

// environment: further "NAME=value" words for env; err receives what the tool
// wrote to standard error.
std::vector<std::string> runOnSample(const std::string& extra, int& exitCode, const std::string& environment = "",
                                     std::string* err = nullptr) {
    // A temp folder for this run alone, so that the check for leftovers sees nothing from other
    // tests.
    testutil::TempDir tmp("sample");
    // The shell splits this string into words. extra is glued straight to the sample's path, so it
    // must be empty or start with a space, and environment must stand before the tool's path for
    // env to take it as assignments.
    const testutil::RunResult r =
        testutil::runShell("env -u ZORV_TEST_PID TMPDIR=" + tmp.path() + " " + environment + " " +
                           testutil::toolPath() + " " + ZORV_SOURCE_DIR "/examples/sample" + extra);
    exitCode = r.exitCode;
    if (err != nullptr) *err = r.err;
    // Nothing of the run is left in the temp folder.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << r.out;
    return testutil::splitLines(r.out);
}

TEST(SamplePlugin, PassesEveryCheck) {
    int exitCode = -1;
    const std::vector<std::string> lines = runOnSample("", exitCode);
    EXPECT_EQ(exitCode, 0);
    // The indexes below count back from the unsigned size and would wrap around on a shorter
    // output.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "[OK] manifest (cache: session)");
    EXPECT_EQ(lines[1], "[OK] hello");
    EXPECT_EQ(lines[lines.size() - 3], "[OK] shutdown");
    EXPECT_EQ(lines[lines.size() - 2], "Balíček prošel kontrolou / Package passed validation");
    EXPECT_EQ(lines.back(),
              "[i] Zkouška přehrání / Playback check: zorv_plugin_check <složka> --prehrat \"hledaný text\"");
    // The lines between hello and shutdown are not compared one by one; this rules out a warning
    // in any of them.
    for (const std::string& line : lines) EXPECT_EQ(line.find("VAROVÁNÍ"), std::string::npos) << line;
}

TEST(SamplePlugin, PlaysItsToneInThePlaybackCheck) {
    int exitCode = -1;
    const std::vector<std::string> lines = runOnSample(" --prehrat", exitCode);
    EXPECT_EQ(exitCode, 0);
    ASSERT_GE(lines.size(), 2u);
    bool played = false;
    // The peak of -20.0 dBFS is a tenth of full scale. The position of the line is left open, so
    // every line is tried.
    for (const std::string& line : lines)
        played |= line == "[OK] prehrani: 48000 Hz, 2 kan., 5.0 s, spicka -20.0 dBFS / playback";
    EXPECT_TRUE(played);
    EXPECT_EQ(lines.back(), "Balíček prošel kontrolou / Package passed validation");
}

// libcurl and libavcodec are loaded only when a request or a system decoder
// needs them: neither the check nor the playback of the local WAV file does.
TEST(SamplePlugin, NeitherTheCheckNorTheLocalPlaybackLoadsLibcurlOrLibavcodec) {
    for (const char* extra : {"", " --prehrat"}) {
        int exitCode = -1;
        std::string loader;
        // LD_DEBUG=libs makes the glibc loader report on standard error which libraries it looks
        // up and initialises.
        runOnSample(extra, exitCode, "LD_DEBUG=libs", &loader);
        EXPECT_EQ(exitCode, 0) << extra;
        // Proves that the loader did report; with an empty text the searches below would pass
        // without showing anything.
        EXPECT_NE(loader.find("calling init"), std::string::npos) << extra;
        EXPECT_EQ(loader.find("libcurl"), std::string::npos) << extra;
        EXPECT_EQ(loader.find("libavcodec"), std::string::npos) << extra;
        EXPECT_EQ(loader.find("libavformat"), std::string::npos) << extra;
    }
}

}  // namespace

#include "icecast.h"

namespace {

TEST(SamplePlugin, PlaysItsRadioStationFromALocalIcecast) {
    if (!testutil::icecastAvailable()) GTEST_SKIP() << "icecast2 or ffmpeg is not installed here";
    testutil::IcecastServer server;
    ASSERT_TRUE(server.running());
    testutil::IcecastFeed feed(server, "/sample.mp3",
                               {"-c:a", "libmp3lame", "-f", "mp3", "-content_type", "audio/mpeg"});
    // The feed must be live before the tool starts, or the station would have nothing to play.
    ASSERT_TRUE(feed.waitUntilLive());
    int exitCode = -1;
    const std::vector<std::string> lines =
        runOnSample(" --prehrat 'radio " + server.url("/sample.mp3") + "'", exitCode);
    EXPECT_EQ(exitCode, 0) << (lines.empty() ? "" : lines.back());
    bool info = false, played = false;
    for (const std::string& line : lines) {
        info |= line == "[i] prehrani: radio, sit / network, hlavicek 0 / headers";
        // A prefix match, because the length and peak of a lossy live stream vary from run to run.
        // They are parsed instead and compared with tolerances: 2.85 to 3.15 s and -21 to -19
        // dBFS.
        if (line.rfind("[OK] prehrani: 44100 Hz, 2 kan., ", 0) == 0) {
            played = true;
            double seconds = 0, level = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "[OK] prehrani: 44100 Hz, 2 kan., %lf s, spicka %lf dBFS", &seconds,
                                  &level),
                      2);
            EXPECT_NEAR(seconds, 3.0, 0.15);
            EXPECT_NEAR(level, -20.0, 1.0);
        }
    }
    EXPECT_TRUE(info);
    EXPECT_TRUE(played);
}

}  // namespace
