// miniaudio as this build compiles it: its WAV decoder passes over an MS-ADPCM
// block whose header names a predictor it has no coefficients for, instead of
// decoding the block with it (which read past its coefficient tables).
#include <gtest/gtest.h>
#include <miniaudio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media.h"
#include "testutil.h"

namespace {

uint32_t le(const std::string& bytes, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

struct MsAdpcmLayout {
    size_t dataStart = 0;
    uint32_t blockAlign = 0;
    uint64_t framesPerBlock = 0;
};

// Where the blocks of an MS-ADPCM WAV file begin, and how many frames each holds.
MsAdpcmLayout layoutOf(const std::string& wav, uint32_t channels) {
    MsAdpcmLayout layout;
    for (size_t p = 12; p + 8 <= wav.size();) {
        const uint32_t size = le(wav, p + 4, 4);
        if (wav.compare(p, 4, "fmt ") == 0) layout.blockAlign = le(wav, p + 8 + 12, 2);
        if (wav.compare(p, 4, "data") == 0) {
            layout.dataStart = p + 8;
            break;
        }
        p += 8 + size + (size & 1);
    }
    layout.framesPerBlock = 2 + (layout.blockAlign - 7 * channels) * 2 / channels;
    return layout;
}

// The whole file as miniaudio decodes it in the output format, as floats.
std::vector<float> decodeAll(ma_decoder& decoder) {
    std::vector<float> all;
    std::vector<float> chunk(4096 * decoder.outputChannels);
    std::vector<uint8_t> raw(4096 * ma_get_bytes_per_frame(decoder.outputFormat, decoder.outputChannels));
    for (;;) {
        ma_uint64 got = 0;
        const ma_result result = ma_data_source_read_pcm_frames(&decoder, raw.data(), 4096, &got);
        ma_pcm_convert(chunk.data(), ma_format_f32, raw.data(), decoder.outputFormat, got * decoder.outputChannels,
                       ma_dither_mode_none);
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got * decoder.outputChannels));
        if (got == 0 || result != MA_SUCCESS) break;
    }
    return all;
}

std::vector<float> decodeFile(const std::string& path, ma_format format) {
    const ma_decoder_config config = ma_decoder_config_init(format, 0, 0);
    ma_decoder decoder;
    EXPECT_EQ(ma_decoder_init_file(path.c_str(), &config, &decoder), MA_SUCCESS) << path;
    std::vector<float> all = decodeAll(decoder);
    ma_decoder_uninit(&decoder);
    return all;
}

// The samples of the frames [from, to) of an interleaved decode.
std::vector<float> frames(const std::vector<float>& all, uint32_t channels, uint64_t from, uint64_t to) {
    return std::vector<float>(all.begin() + static_cast<ptrdiff_t>(from * channels),
                              all.begin() + static_cast<ptrdiff_t>(to * channels));
}

// Block 3 names predictor 9 (of 0-6), and in stereo block 5 names 200 for its
// second channel: each such block is left out and the blocks after it decode
// as in the whole file, in every output format the decoder offers.
TEST(MiniaudioWav, MsAdpcmBlockWithARefusedPredictorIsPassedOver) {
    testutil::TempDir dir("ma-adpcm");
    for (uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        const std::string original = testutil::mediaFixture(
            "guard_adpcm_ms_" + std::to_string(channels) + ".wav",
            "-f lavfi -i sine=f=440:d=1:r=22050 -ac " + std::to_string(channels) + " -c:a adpcm_ms");
        std::string bytes = testutil::readFile(original);
        const MsAdpcmLayout layout = layoutOf(bytes, channels);
        ASSERT_GT(layout.blockAlign, 14u);
        std::vector<uint64_t> refused = {3};
        bytes[layout.dataStart + 3 * layout.blockAlign] = 9;
        if (channels == 2) {
            bytes[layout.dataStart + 5 * layout.blockAlign + 1] = static_cast<char>(200);
            refused.push_back(5);
        }
        const std::string damaged = dir.file("damaged" + std::to_string(channels) + ".wav");
        testutil::writeFile(damaged, bytes);

        for (ma_format format : {ma_format_f32, ma_format_s16, ma_format_s32}) {
            SCOPED_TRACE(static_cast<int>(format));
            const std::vector<float> whole = decodeFile(original, format);
            std::vector<float> expected;
            uint64_t from = 0;
            for (uint64_t block : refused) {
                const std::vector<float> kept = frames(whole, channels, from, block * layout.framesPerBlock);
                expected.insert(expected.end(), kept.begin(), kept.end());
                from = (block + 1) * layout.framesPerBlock;
            }
            const std::vector<float> rest = frames(whole, channels, from, whole.size() / channels);
            expected.insert(expected.end(), rest.begin(), rest.end());
            EXPECT_EQ(decodeFile(damaged, format), expected);
        }
    }
}

// A seek across a refused block fails where the decoder meets it, a second one
// does the same (it starts again from the first frame, never decoding the
// block), and reading goes on after the refused block.
TEST(MiniaudioWav, MsAdpcmSeekAcrossARefusedBlock) {
    const std::string original =
        testutil::mediaFixture("guard_adpcm_ms_2.wav", "-f lavfi -i sine=f=440:d=1:r=22050 -ac 2 -c:a adpcm_ms");
    std::string bytes = testutil::readFile(original);
    const MsAdpcmLayout layout = layoutOf(bytes, 2);
    bytes[layout.dataStart + 3 * layout.blockAlign] = 9;
    testutil::TempDir dir("ma-adpcm-seek");
    testutil::writeFile(dir.file("damaged.wav"), bytes);
    const std::vector<float> whole = decodeFile(original, ma_format_f32);

    const ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 0, 0);
    ma_decoder decoder;
    ASSERT_EQ(ma_decoder_init_file(dir.file("damaged.wav").c_str(), &config, &decoder), MA_SUCCESS);
    EXPECT_NE(ma_data_source_seek_to_pcm_frame(&decoder, 6 * layout.framesPerBlock), MA_SUCCESS);
    EXPECT_NE(ma_data_source_seek_to_pcm_frame(&decoder, 6 * layout.framesPerBlock), MA_SUCCESS);
    const std::vector<float> after = decodeAll(decoder);
    ma_decoder_uninit(&decoder);
    EXPECT_EQ(after, frames(whole, 2, 4 * layout.framesPerBlock, whole.size() / 2));
}

}  // namespace
