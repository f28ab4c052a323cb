// The playback check of "--prehrat" on AVI media: a local MP3 AVI and an AC-3
// AVI served over HTTP play through the AVI reader, at the level ffmpeg
// reports for the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"

namespace {

using checkrun::Json;

// Six seconds of a tone beside a small video stream.
const char* const kAviTone =
    "-f lavfi -i 'aevalsrc=0.2*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000:d=6' "
    "-f lavfi -i testsrc=size=64x48:rate=5:duration=6 -map 0:a -map 1:v -c:v mjpeg ";

checkrun::Result playAudio(const Json& audio) {
    Json scenario = checkrun::fullScenario();
    scenario["prepare"] = {{"result", {{"sessionId", "s1"}, {"startMs", 0}, {"live", false}, {"audio", audio}}}};
    checkrun::Options options;
    options.extraArgs = {"--prehrat"};
    return checkrun::run(checkrun::fullManifest(), scenario, options);
}

// The rate, channels, seconds and level of the "[OK] prehrani: " line.
struct Played {
    bool found = false;
    unsigned rate = 0, channels = 0;
    double seconds = 0, level = 0;
};
Played playedLine(const checkrun::Result& r) {
    Played p;
    for (const std::string& line : r.console) {
        if (std::sscanf(line.c_str(), "[OK] prehrani: %u Hz, %u kan., %lf s, spicka %lf dBFS", &p.rate, &p.channels,
                        &p.seconds, &p.level) == 4)
            p.found = true;
    }
    return p;
}

void expectPlayed(const checkrun::Result& r, const std::string& path, unsigned rate) {
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    const Played p = playedLine(r);
    ASSERT_TRUE(p.found) << r.console.back();
    EXPECT_EQ(p.rate, rate);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_NEAR(p.seconds, 5.0, 0.1);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    EXPECT_NEAR(p.level, testutil::peakDbfs(reference, 0, 5 * rate * 2), 0.1);
}

TEST(PlayAvi, LocalMp3Avi) {
    const std::string path = testutil::mediaFixture("play-tone-mp3.avi", std::string(kAviTone) + "-c:a libmp3lame -b:a 192k");
    const checkrun::Result r = playAudio({{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}});
    expectPlayed(r, path, 48000);
}

TEST(PlayAvi, Ac3AviOverHttp) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const std::string path = testutil::mediaFixture("play-tone-ac3.avi", std::string(kAviTone) + "-c:a ac3 -b:a 192k");
    testutil::NginxServer nginx(std::filesystem::path(path).parent_path().string());
    ASSERT_TRUE(nginx.running());
    const std::string url = nginx.url("/" + std::filesystem::path(path).filename().string());
    const checkrun::Result r = playAudio({{"kind", "url"}, {"url", url}, {"transport", "http"}});
    expectPlayed(r, path, 48000);
}

}  // namespace
