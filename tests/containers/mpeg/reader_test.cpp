// The MpegTs reader over ffmpeg's transport streams: each codec decodes as
// ffmpeg decodes it, the length is ffprobe's within one codec frame.
#include <gtest/gtest.h>

#include "containers/mpeg/mpegts.h"
#include "media.h"
#include "refdecode.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"

namespace {

using mpegtest::decodeAll;

double ffprobeDuration(const std::string& path) {
    const testutil::RunResult r = testutil::runProgram(
        {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of",
         "default=nw=1:nk=1", path});
    return std::stod(r.out);
}

const char* const kNoise = "-f lavfi -i anoisesrc=d=3:c=pink:r=48000:a=0.3 -ac 2";
// AC-3 fills bins without bits with dither, which no two decoders draw alike:
// compared on tones, where those bins carry next to nothing.
const char* const kTones =
    "-f lavfi -i aevalsrc='0.3*sin(2*PI*440*t)|0.3*sin(2*PI*620*t)|0.2*sin(2*PI*830*t)|0.3*sin(2*PI*70*t)|"
    "0.2*sin(2*PI*1020*t)|0.2*sin(2*PI*1250*t):c=5.1:s=48000:d=3'";

struct CodecCase {
    const char* name;
    const char* source;
    std::string file;
    std::string args;
    uint32_t channels;
    double tolerance;
    uint32_t frameSamples;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class Decodes : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Decodes, AsFfmpegDecodes) {
    const CodecCase& c = GetParam();
    const std::string path = testutil::mediaFixture(c.file, std::string(c.source) + " " + c.args);
    MpegTs reader;
    ASSERT_TRUE(reader.open(utf8ToWide(path), -1));
    EXPECT_EQ(reader.channels, c.channels);
    EXPECT_EQ(reader.sampleRate, 48000u);
    const double seconds = ffprobeDuration(path);
    EXPECT_NEAR(static_cast<double>(reader.lengthFrames), seconds * 48000, c.frameSamples + 1);
    const std::vector<float> ours = decodeAll(reader);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    EXPECT_NEAR(double(ours.size()), double(reference.size()), double(c.frameSamples * c.channels));
    const testutil::AudioMatch match = testutil::compareAudio(ours, reference, static_cast<int>(c.channels),
                                                              static_cast<float>(c.tolerance), 0, 2 * 48000);
    EXPECT_TRUE(match.matched) << match.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, Decodes,
    ::testing::Values(CodecCase{"Mp2", kNoise, "read-mp2.ts", "-c:a mp2", 2, 1e-4, 1152},
                      CodecCase{"Mp3", kNoise, "read-mp3.ts", "-c:a libmp3lame", 2, 1e-4, 1152},
                      CodecCase{"AacAdts", kNoise, "read-adts.ts", "-c:a aac", 2, 1e-6, 1024},
                      CodecCase{"AacLatm", kNoise, "read-latm.ts", "-c:a aac -mpegts_flags latm", 2, 1e-6, 1024},
                      CodecCase{"Ac3Stereo", kTones, "read-ac3.ts", "-ac 2 -c:a ac3", 2, 1e-3, 1536},
                      CodecCase{"Ac3Surround", kTones, "read-ac3-51.ts", "-c:a ac3", 6, 1e-3, 1536}),
    [](const auto& info) { return std::string(info.param.name); });

// DVD authoring cuts the AC-3 stream into 2048-byte packs wherever a pack
// ends, frame headers included (this file has one cut 8 bytes into a header):
// a header cut by a pack is read once the next pack is in, so every frame
// decodes and the PCM is ffmpeg's, frame for frame.
TEST(DvdVob, EveryAc3FrameCutByAPackDecodes) {
    const std::string path = testutil::mediaFixture(
        "read-ac3-dvd.vob",
        "-f lavfi -i 'aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000:d=20' -c:a ac3 -b:a 192k -f dvd");
    const std::vector<float> ours = mpegtest::decodeFile(path);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    ASSERT_EQ(ours.size(), reference.size());
    const testutil::AudioMatch match = testutil::compareAudio(ours, reference, 2, 1e-3f);
    EXPECT_TRUE(match.matched) << match.describe();
}

}  // namespace
