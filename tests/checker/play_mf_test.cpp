// The playback check of "--prehrat" through the system reader: a local WMA
// file and a local AAC M4A (which the MP4 reader leaves to the system reader;
// nothing else in the tool decodes either) play at the level ffmpeg reports
// for the same files.
#include <gtest/gtest.h>

#include <string>

#include "checkrun.h"
#include "media.h"

namespace {

const std::string kTone =
    "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.15*sin(2*PI*660*t):s=44100:d=6' -fflags +bitexact "
    "-flags:a +bitexact -map_metadata -1 ";

TEST(PlayMf, ALocalWmaFile) {
    const std::string path = testutil::mediaFixture("play-tone.wma", kTone + "-c:a wmav2 -b:a 128k");
    const checkrun::Result r = checkrun::playAudio({{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}});
    checkrun::expectPlaybackLevel(r, testutil::ffmpegDecodeFloat(path), 44100);
}

TEST(PlayMf, ALocalAacM4a) {
    const std::string path = testutil::mediaFixture("play-tone-local.m4a", kTone + "-c:a aac -b:a 128k");
    const checkrun::Result r = checkrun::playAudio({{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}});
    checkrun::expectPlaybackLevel(r, testutil::ffmpegDecodeFloat(path), 44100);
}

}  // namespace
