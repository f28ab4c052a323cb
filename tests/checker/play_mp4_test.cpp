// The playback check on MP4 media: an AAC M4A served over HTTP (the MP4
// reader's remote variant through the system decoder) and a local MP4 with
// two sound tracks (the track the backends choose without playback hints).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"
#include "refdecode.h"

namespace {

using checkrun::Json;

Json preparing(const Json& audio) {
    Json scenario = checkrun::fullScenario();
    scenario["prepare"] = {{"result", {{"sessionId", "s1"}, {"startMs", 0}, {"live", false}, {"audio", audio}}}};
    return scenario;
}

checkrun::Result playUrl(const std::string& url) {
    checkrun::Options options;
    options.extraArgs = {"--prehrat"};
    return checkrun::run(checkrun::fullManifest(),
                         preparing({{"kind", "url"}, {"url", url}, {"transport", "http"}}), options);
}

struct Played {
    unsigned rate = 0, channels = 0;
    double seconds = 0, level = 0;
};

bool playedLine(const checkrun::Result& r, Played& out) {
    for (const std::string& line : r.console) {
        if (std::sscanf(line.c_str(), "[OK] prehrani: %u Hz, %u kan., %lf s, spicka %lf dBFS", &out.rate,
                        &out.channels, &out.seconds, &out.level) == 4)
            return true;
    }
    return false;
}

TEST(PlayMp4, AnAacM4aOverHttpPlaysAtFfmpegsLevel) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const std::string path = testutil::mediaFixture(
        "play-aac-6s.m4a", "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*440*t)|0.2*sin(2*PI*550*t):s=44100:d=6' -c:a aac "
                           "-b:a 128k -movflags +faststart");
    testutil::TempDir root("play-mp4");
    testutil::writeFile(root.file("song.m4a"), testutil::readFile(path));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    const checkrun::Result r = playUrl(nginx.url("/song.m4a"));
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    Played p;
    ASSERT_TRUE(playedLine(r, p)) << r.console.back();
    EXPECT_EQ(p.rate, 44100u);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_NEAR(p.seconds, 5.0, 0.1);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    EXPECT_NEAR(p.level, testutil::peakDbfs(reference, 0, 5 * 44100 * 2), 0.1);
    // The ranges came from the reader: the probe, the moov, the packets.
    EXPECT_GE(nginx.accessLog().size(), 1u);
}

TEST(PlayMp4, AMultiTrackMp4PlaysOneOfItsTracksAtItsLevel) {
    // The AAC track 0 at -12 dBFS, the AC-3 track 1 at -6 dBFS.
    const std::string path = testutil::mediaFixture(
        "play-multi-6s.mp4",
        "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=48000:d=6' "
        "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*330*t)|0.5*sin(2*PI*330*t):s=48000:d=6' "
        "-map 0:a -map 1:a -c:a:0 aac -c:a:1 ac3 -b:a:1 192k");
    const checkrun::Result r = playUrl("file://" + path);
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    Played p;
    ASSERT_TRUE(playedLine(r, p)) << r.console.back();
    EXPECT_EQ(p.rate, 48000u);
    EXPECT_EQ(p.channels, 2u);
    testutil::ReferenceOptions first, second;
    second.stream = 1;
    const double levels[2] = {testutil::peakDbfs(testutil::referenceDecode(path, first), 0, 5 * 48000 * 2),
                              testutil::peakDbfs(testutil::referenceDecode(path, second), 0, 5 * 48000 * 2)};
    // Without playback hints, and with no other backend playing the AAC track,
    // the MP4 fallback plays the AC-3 track; a system reader would play the AAC one.
    const bool one = std::fabs(p.level - levels[1]) <= 0.1;
    const bool zero = std::fabs(p.level - levels[0]) <= 0.1;
    EXPECT_TRUE(one || zero) << p.level << " vs " << levels[0] << " / " << levels[1];
}

}  // namespace

namespace {

TEST(PlayMp4, AVideoOnlyMp4IsRefusedWithItsReasonLine) {
    const std::string path =
        testutil::mediaFixture("play-video-only.mp4", "-f lavfi -i 'testsrc=d=2:s=64x48:r=10' -c:v mpeg4");
    const checkrun::Result r = playUrl("file://" + path);
    EXPECT_EQ(r.exitCode, 1);
    bool reason = false;
    for (const std::string& line : r.console)
        reason |= line.rfind("    log: ", 0) == 0 &&
                  line.find("neprehravam: ") != std::string::npos &&
                  line.find(" - soubor zvukovou stopu vubec nema") != std::string::npos;
    EXPECT_TRUE(reason) << r.console.back();
}

}  // namespace
