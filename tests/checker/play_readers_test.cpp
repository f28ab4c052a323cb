// The playback check of "--prehrat" through the Ogg Opus, Ogg Vorbis, FLV, CAF
// and raw AC-3 readers: local files, and files served over HTTP by nginx, each
// measured at the level of ffmpeg's decode (with the same library where the
// reader uses one), and the media that these readers do not take.
#include <gtest/gtest.h>

#include <string>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"
#include "refdecode.h"

namespace {

using checkrun::Json;

const char* const kNotOpened =
    "[CHYBA / FAIL] prehrani: Zorv médium neotevřel (adresa, formát nebo transport; viz log výše) / Zorv could not "
    "open the media (address, format or transport; see log above)";

const std::string kTone = "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=48000:d=8'";

Json localFile(const std::string& path) { return {{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}}; }

// Serves the file as /media<extension> and plays it from there.
checkrun::Result playOverHttp(const std::string& path, const std::string& extension) {
    testutil::TempDir root("play-readers");
    testutil::writeFile(root.file("media" + extension), testutil::readFile(path));
    testutil::NginxServer nginx(root.path());
    EXPECT_TRUE(nginx.running());
    return checkrun::playAudio({{"kind", "url"}, {"url", nginx.url("/media" + extension)}, {"transport", "http"}});
}

TEST(PlayReaders, LocalOggOpusFile) {
    const std::string path = testutil::mediaFixture("play-tone.opus", kTone + " -c:a libopus -b:a 96k");
    checkrun::expectPlaybackLevel(checkrun::playAudio(localFile(path)),
                                testutil::referenceDecode(path, {"-c:a libopus -request_sample_fmt flt"}));
}

// The Ogg Vorbis reader reads local files only: a local file plays, the same
// file served over HTTP (by its name or by its sniffed content) does not open.
TEST(PlayReaders, OggVorbisPlaysFromALocalFileOnly) {
    const std::string path = testutil::mediaFixture("play-tone.ogg", kTone + " -c:a libvorbis -q:a 5");
    checkrun::expectPlaybackLevel(checkrun::playAudio(localFile(path)),
                                  testutil::referenceDecode(path, {"-c:a libvorbis"}));
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    for (const char* extension : {".ogg", ""}) {
        SCOPED_TRACE(extension);
        const checkrun::Result r = playOverHttp(path, extension);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.console.back(), kNotOpened) << testing::PrintToString(r.console);
    }
}

// An FLV file whose version byte is 2 is no FLV to the sniff, and ".flv" is no
// container that is never decoded whole: it is handed back for whole-file
// decoding, which miniaudio cannot do, so the media does not open (the FLV
// reader never gets it).
TEST(PlayReaders, FlvOfVersionTwoIsDecodedWholeAndDoesNotOpen) {
    std::string bytes =
        testutil::readFile(testutil::mediaFixture("play-tone.flv", kTone + " -c:a aac -b:a 160k -f flv"));
    ASSERT_EQ(bytes.compare(0, 4, "FLV\x01"), 0);
    bytes[3] = 2;
    testutil::TempDir dir("play-flv2");
    testutil::writeFile(dir.file("version2.flv"), bytes);
    const checkrun::Result r = checkrun::playAudio(localFile(dir.file("version2.flv")));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console.back(), kNotOpened) << testing::PrintToString(r.console);
}

TEST(PlayReaders, FlvAacFileOverHttp) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const std::string path = testutil::mediaFixture("play-tone.flv", kTone + " -c:a aac -b:a 160k -f flv");
    checkrun::expectPlaybackLevel(playOverHttp(path, ".flv"), testutil::referenceDecode(path));
}

TEST(PlayReaders, LocalCafAndRawAc3Files) {
    for (const auto& [name, args] : {std::pair<std::string, std::string>{"play-tone.caf", "-c:a pcm_s24le"},
                                     {"play-tone.ac3", "-c:a ac3 -b:a 384k"}}) {
        SCOPED_TRACE(name);
        const std::string path = testutil::mediaFixture(name, kTone + " " + args);
        checkrun::expectPlaybackLevel(checkrun::playAudio(localFile(path)), testutil::referenceDecode(path));
    }
}

}  // namespace
