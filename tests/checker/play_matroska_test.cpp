// The playback check of "--prehrat" over Matroska: an Opus WebM served over
// HTTP and a local AC-3 MKV file, each measured at the level ffmpeg's own
// decode has.
#include <gtest/gtest.h>

#include <string>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"
#include "refdecode.h"

namespace {

const std::string kTone = "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=48000:d=8'";

TEST(PlayMatroska, OpusWebmOverHttp) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const std::string path = testutil::mediaFixture("play-opus.webm", kTone + " -c:a libopus -b:a 128k");
    testutil::TempDir root("play-webm");
    testutil::writeFile(root.file("media.webm"), testutil::readFile(path));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    const auto reference = testutil::referenceDecode(path, {.inputOptions = "-c:a libopus -request_sample_fmt flt"});
    const auto r = checkrun::playAudio({{"kind", "url"}, {"url", nginx.url("/media.webm")}, {"transport", "http"}});
    checkrun::expectPlaybackLevel(r, reference);
}

TEST(PlayMatroska, LocalAc3Mkv) {
    const std::string path = testutil::mediaFixture("play-ac3.mkv", kTone + " -c:a ac3 -b:a 192k");
    const auto r = checkrun::playAudio({{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}});
    checkrun::expectPlaybackLevel(r, testutil::referenceDecode(path));
}

}  // namespace
