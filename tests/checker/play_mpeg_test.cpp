// The playback check of "--prehrat" over MPEG transport and program streams:
// a local TS file, one served over HTTP, an HLS stream of AAC TS segments, a
// local DVD VOB and an MPEG-1 program stream served over HTTP, each measured
// at the level ffmpeg's own decode has; a Blu-ray LPCM M2TS, which nothing
// here decodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "checkrun.h"
#include "containers/mpeg/tracks.h"
#include "core/text.h"
#include "httpservers.h"
#include "media.h"
#include "pipeline/diagnosis.h"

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

// The file served by nginx under `name`, played as plugin media over HTTP.
void expectLevelOverHttp(const std::string& path, const std::string& name) {
    testutil::TempDir root("play-http");
    testutil::writeFile(root.file(name), testutil::readFile(path));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    expectLevel(checkrun::playAudio({{"kind", "url"}, {"url", nginx.url("/" + name)}, {"transport", "http"}}), path);
}

TEST(PlayMpeg, TsFileOverHttp) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    expectLevelOverHttp(testutil::mediaFixture("play-ac3.ts", kTone + " -c:a ac3"), "media.ts");
}

TEST(PlayMpeg, LocalVobWithLpcm) {
    const std::string path = testutil::mediaFixture("play-lpcm.vob", kTone + " -c:a pcm_dvd -f vob");
    expectLevel(checkrun::playAudio({{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}}), path);
}

TEST(PlayMpeg, BlurayLpcmIsListedNotPlayableForWantOfADecoder) {
    // Nothing here decodes Blu-ray LPCM: its track is listed by its stream
    // type, not playable, the diagnosis names the missing decoder, and the
    // check does not pass the media.
    const std::string path =
        testutil::mediaFixture("play-lpcm.m2ts", "-f lavfi -i sine=f=440:d=2:sample_rate=48000 -ac 2 -c:a pcm_bluray "
                                                 "-mpegts_m2ts_mode 1 -f mpegts");
    const std::vector<AudioTrackInfo> tracks = listMpegAudioTracks(utf8ToWide(path));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].codec, "PCM");
    EXPECT_FALSE(tracks[0].playable);
    std::string codec;
    EXPECT_EQ(unplayableReason(path, &codec), 2);
    EXPECT_EQ(codec, "PCM");
    const checkrun::Result r =
        checkrun::playAudio({{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}});
    EXPECT_EQ(r.exitCode, 1);
}

TEST(PlayMpeg, ProgramStreamOverHttp) {
    // The plugin's media address has no extension: the program stream is known by its content.
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    expectLevelOverHttp(testutil::mediaFixture("play-mp2.mpg", kTone + " -c:a mp2 -f mpeg"), "media.mpg");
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
