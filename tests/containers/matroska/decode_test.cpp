// ffmpeg-made MKV, MKA and WebM files decode to ffmpeg's own decode: the
// lossless codecs exactly, Opus exactly against libopus, the lossy codecs
// within their tolerance.
#include <gtest/gtest.h>

#include "mkvtesting.h"
#include "refdecode.h"

using namespace mkvtest;

namespace {

struct DecodeCase {
    const char* label;
    const char* file;
    std::string args;
    std::string referenceInput;  // ffmpeg options before -i
    uint32_t channels;
    uint32_t rate;
    float tolerance;
    int64_t maxShift;  // frames of alignment search
    bool exactLength = true;  // Opus: ffmpeg also cuts the last packet's padding, the reader does not
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class MatroskaDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MatroskaDecodeTest, MatchesFfmpeg) {
    const DecodeCase& c = GetParam();
    const std::string path = fixture(c.file, c.args);
    auto reader = openReader(path);
    ASSERT_TRUE(reader) << path;
    EXPECT_EQ(reader->DataSource::channels(), c.channels);
    EXPECT_EQ(reader->DataSource::sampleRate(), c.rate);
    const std::vector<float> ours = readPcm(*reader);
    const std::vector<float> ref = testutil::referenceDecode(path, {.inputOptions = c.referenceInput});
    const auto match = testutil::compareAudio(ours, ref, static_cast<int>(c.channels), c.tolerance, c.maxShift,
                                              ref.size() / c.channels * 9 / 10);
    EXPECT_TRUE(match.matched) << match.describe() << " ours " << ours.size() << " ref " << ref.size();
    if (c.maxShift == 0 && c.exactLength) {
        EXPECT_EQ(ours.size(), ref.size());
    } else {
        EXPECT_GE(ours.size(), ref.size() * 99 / 100);
    }
}

// ffmpeg's libopus decoder gives 16-bit samples unless float is asked for.
const std::string kLibopus = "-c:a libopus -request_sample_fmt flt";
const std::string kStereo = sine(2.0) + "-ac 2 ";
const std::string kStereo44 = sine(2.0, 44100) + "-ac 2 ";

INSTANTIATE_TEST_SUITE_P(
    Codecs, MatroskaDecodeTest,
    ::testing::Values(
        DecodeCase{"OpusWebm", "opus.webm", kStereo + "-c:a libopus -b:a 96k", kLibopus, 2, 48000, 0.0f, 0, false},
        DecodeCase{"OpusMono", "opus_mono.mka", sine(2.0) + "-c:a libopus", kLibopus, 1, 48000, 0.0f, 0, false},
        DecodeCase{"Opus51", "opus51.mka", sine(2.0) + "-ac 6 -c:a libopus -mapping_family 1", kLibopus, 6,
                   48000, 0.0f, 0, false},
        DecodeCase{"VorbisWebm", "vorbis.webm", kStereo44 + "-c:a libvorbis", "-c:a libvorbis", 2, 44100,
                   1.5f / 32768, 0},
        DecodeCase{"Flac", "flac.mka", kStereo44 + "-c:a flac", "", 2, 44100, 0.0f, 0},
        DecodeCase{"Flac24", "flac24.mkv", kStereo + "-c:a flac -sample_fmt s32", "", 2, 48000, 0.0f, 0},
        DecodeCase{"PcmS16", "pcm16.mka", kStereo + "-c:a pcm_s16le", "", 2, 48000, 0.0f, 0},
        DecodeCase{"PcmS24", "pcm24.mka", kStereo + "-c:a pcm_s24le", "", 2, 48000, 0.0f, 0},
        DecodeCase{"PcmS32", "pcm32.mka", kStereo + "-c:a pcm_s32le", "", 2, 48000, 0.0f, 0},
        DecodeCase{"PcmF32", "pcmf32.mka", kStereo + "-c:a pcm_f32le", "", 2, 48000, 0.0f, 0},
        DecodeCase{"PcmF64", "pcmf64.mka", kStereo + "-c:a pcm_f64le", "", 2, 48000, 0.0f, 0},
        DecodeCase{"PcmU8", "pcmu8.mka", kStereo + "-c:a pcm_u8", "", 2, 48000, 0.0f, 0},
        DecodeCase{"Ac3", "ac3.mka", kStereo + "-c:a ac3 -b:a 192k", "", 2, 48000, 2e-3f, 0},
        DecodeCase{"Ac351", "ac351.mkv", sine(2.0) + "-ac 6 -c:a ac3 -b:a 384k", "", 6, 48000, 2e-3f, 0},
        DecodeCase{"Mp3", "mp3.mka", kStereo44 + "-c:a libmp3lame -b:a 192k", "", 2, 44100, 2.0f / 32768, 1152},
        DecodeCase{"Aac", "aac.mka", kStereo + "-c:a aac -b:a 128k", "", 2, 48000, 1e-5f, 2048}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
