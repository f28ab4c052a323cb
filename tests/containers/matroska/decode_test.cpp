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
    // A function rather than a path, so the fixture is made when its test runs and not while the
    // cases are being registered.
    std::string (*make)();
    std::string referenceInput;  // ffmpeg options before -i
    uint32_t channels;
    uint32_t rate;
    float tolerance;
    int64_t maxShift;  // frames of alignment search
    bool exactLength = true;  // Opus: ffmpeg also cuts the last packet's padding, the reader does not
};
// GoogleTest calls this to name the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class MatroskaDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MatroskaDecodeTest, MatchesFfmpeg) {
    const DecodeCase& c = GetParam();
    const std::string path = c.make();
    auto reader = openReader(path);
    ASSERT_TRUE(reader) << path;
    // The base class is named because the reader has fields called channels and sampleRate, which
    // hide the accessors of the same name.
    EXPECT_EQ(reader->DataSource::channels(), c.channels);
    EXPECT_EQ(reader->DataSource::sampleRate(), c.rate);
    const std::vector<float> ours = readPcm(*reader);
    const std::vector<float> ref = testutil::referenceDecode(path, {.inputOptions = c.referenceInput});
    // Lengths are in interleaved samples, so the last argument is divided by the channels to get
    // frames: 192000 stereo samples give 96000 frames, and nine tenths of that is 86400.
    const auto match = testutil::compareAudio(ours, ref, static_cast<int>(c.channels), c.tolerance, c.maxShift,
                                              ref.size() / c.channels * 9 / 10);
    EXPECT_TRUE(match.matched) << match.describe() << " ours " << ours.size() << " ref " << ref.size();
    // Equal lengths are asked for only where no alignment search is allowed and the codec does not
    // pad its last packet. The other cases must still give 99 % of the reference, so a track that
    // stops early fails.
    if (c.maxShift == 0 && c.exactLength) {
        EXPECT_EQ(ours.size(), ref.size());
    } else {
        EXPECT_GE(ours.size(), ref.size() * 99 / 100);
    }
}

// ffmpeg's libopus decoder gives 16-bit samples unless float is asked for.
const std::string kLibopus = "-c:a libopus -request_sample_fmt flt";

std::string opusMono() { return fixture("opus_mono.mka", sine(2.0) + "-c:a libopus"); }
// Mapping family 1 makes this a multistream file whose channels are coded in Vorbis order, so the
// comparison also covers the reordering.
std::string opus51() { return fixture("opus51.mka", sine(2.0) + "-ac 6 -c:a libopus -mapping_family 1"); }
std::string flac24() { return fixture("flac24.mkv", stereo() + "-c:a flac -sample_fmt s32"); }
std::string pcm16() { return fixture("pcm16.mka", stereo() + "-c:a pcm_s16le"); }
std::string pcm32() { return fixture("pcm32.mka", stereo() + "-c:a pcm_s32le"); }
std::string pcmF64() { return fixture("pcmf64.mka", stereo() + "-c:a pcm_f64le"); }
std::string pcmU8() { return fixture("pcmu8.mka", stereo() + "-c:a pcm_u8"); }
std::string ac351() { return fixture("ac351.mkv", sine(2.0) + "-ac 6 -c:a ac3 -b:a 384k"); }

// A tolerance of 0 demands equal samples; those over 32768 are counted in 16-bit steps. The
// allowed shift is one 1152-sample frame for MP3 and two 1024-sample frames for AAC, since
// decoders may differ in how much of the start they cut. Opus is compared without a shift, so its
// pre-skip must be removed exactly, but its length may differ.
INSTANTIATE_TEST_SUITE_P(
    Codecs, MatroskaDecodeTest,
    ::testing::Values(DecodeCase{"OpusWebm", opusWebm, kLibopus, 2, 48000, 0.0f, 0, false},
                      DecodeCase{"OpusMono", opusMono, kLibopus, 1, 48000, 0.0f, 0, false},
                      DecodeCase{"Opus51", opus51, kLibopus, 6, 48000, 0.0f, 0, false},
                      DecodeCase{"VorbisWebm", vorbisWebm, "-c:a libvorbis", 2, 44100, 1.5f / 32768, 0},
                      DecodeCase{"Flac", flacMka, "", 2, 44100, 0.0f, 0},
                      DecodeCase{"Flac24", flac24, "", 2, 48000, 0.0f, 0},
                      DecodeCase{"PcmS16", pcm16, "", 2, 48000, 0.0f, 0},
                      DecodeCase{"PcmS24", pcm24Mka, "", 2, 48000, 0.0f, 0},
                      DecodeCase{"PcmS32", pcm32, "", 2, 48000, 0.0f, 0},
                      DecodeCase{"PcmF32", pcmF32Mka, "", 2, 48000, 0.0f, 0},
                      DecodeCase{"PcmF64", pcmF64, "", 2, 48000, 0.0f, 0},
                      DecodeCase{"PcmU8", pcmU8, "", 2, 48000, 0.0f, 0},
                      DecodeCase{"Ac3", ac3Mka, "", 2, 48000, 2e-3f, 0},
                      DecodeCase{"Ac351", ac351, "", 6, 48000, 2e-3f, 0},
                      DecodeCase{"Mp3", mp3Mka, "", 2, 44100, 2.0f / 32768, 1152},
                      DecodeCase{"Aac", aacMka, "", 2, 48000, 1e-5f, 2048}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
