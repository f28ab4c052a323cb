// The playback check of "--prehrat" over MPEG transport streams: a local TS
// file, one served over HTTP and an HLS stream of AAC TS segments, each
// measured at the level ffmpeg's own decode has.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"

namespace {

const std::string kTone = "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=48000:d=8'";
const std::string kAac = kTone + " -c:a aac -b:a 160k";

// The level of the "[OK] prehrani" line against ffmpeg's decode of the reference file.
void expectLevel(const checkrun::Result& r, const std::string& reference) {
    checkrun::expectPlaybackLevel(r, testutil::ffmpegDecodeFloat(reference));
}

TEST(PlayMpeg, LocalTsFile) {
    const std::string path = testutil::mediaFixture("play-aac.ts", kAac);
    expectLevel(checkrun::playAudio({{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}}), path);
}

TEST(PlayMpeg, TsFileOverHttp) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const std::string path = testutil::mediaFixture("play-ac3.ts", kTone + " -c:a ac3");
    testutil::TempDir root("play-ts");
    testutil::writeFile(root.file("media.ts"), testutil::readFile(path));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    expectLevel(checkrun::playAudio({{"kind", "url"}, {"url", nginx.url("/media.ts")}, {"transport", "http"}}), path);
}

TEST(PlayMpeg, HlsStreamOfAacSegments) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    testutil::TempDir root("play-hls");
    const testutil::RunResult made = testutil::runShell(
        "ffmpeg -nostdin -hide_banner -loglevel error -y " + kAac +
        " -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename '" + root.file("seg%03d.ts") + "' '" +
        root.file("list.m3u8") + "'");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // the reference: the segments joined, as the stream delivers them
    std::string joined;
    for (int i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "seg%03d.ts", i);
        joined += testutil::readFile(root.file(name));
    }
    testutil::writeFile(root.file("joined.ts"), joined);
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    expectLevel(checkrun::playAudio({{"kind", "url"}, {"url", nginx.url("/list.m3u8")}, {"transport", "hls"}}), root.file("joined.ts"));
}

}  // namespace
