/*
 * Decodes generated Vorbis files and compares the samples with what ffmpeg gives for the same
 * file. openVorbis hands back an opened reader or null, readPcm pulls frames from it, and
 * compareAudio judges them against referenceDecode within a tolerance. The tests cover channel
 * order, exact seeking, the end of a chained file and the refusal of input that is not a local
 * Vorbis file.
 */
#include "containers/ogg/oggvorbis.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "memsource.h"
#include "oggtesting.h"
#include "readpcm.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

using oggtest::vorbisFile;
using testutil::compareAudio;
using testutil::readPcm;

// ffmpeg's libvorbis decoder hands out 16-bit samples.
constexpr float kS16Tolerance = 2.0f / 32768;

// Has ffmpeg decode with libvorbis; a referenceDecode call without options gets ffmpeg's own
// Vorbis decoder instead.
const testutil::ReferenceOptions kLibvorbis{"-c:a libvorbis"};

// On failure the reader is destroyed on return, so whatever a failed open had acquired must be
// released by then. RefusedFileLeavesNothingOpen depends on this.
std::unique_ptr<OggVorbisReader> openVorbis(const std::string& address) {
    auto reader = std::make_unique<OggVorbisReader>();
    if (!reader->open(utf8ToWide(address))) return nullptr;
    return reader;
}

std::string stereo() { return vorbisFile("vorbis_s.ogg", "sine=f=440:d=2", "-ac 2 -q:a 3"); }

// One generated file and what the reader must report for it. channels and seconds have to agree
// with source, because the expected sample count is computed from them: 44100 * 2 * 2 = 176400 for
// the stereo file.
struct Layout {
    const char* name;
    const char* file;
    const char* source;
    int channels;
    int seconds;
};
// GoogleTest finds this by argument type and shows the name instead of a byte dump of the struct.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// ffmpeg's libvorbis decoder leaves multichannel audio in Vorbis order: this
// puts 5.1 into WAVE order (L C R Ls Rs LFE to L R C LFE Ls Rs).
std::vector<float> vorbisToWave51(const std::vector<float>& in) {
    // p[c] is the Vorbis position of WAVE channel c: LFE is WAVE channel 3 and comes from position
    // 5.
    static const int p[6] = {0, 2, 1, 5, 3, 4};
    std::vector<float> out(in.size());
    // Only whole frames are moved; samples of an incomplete last frame would stay zero.
    for (size_t f = 0; f + 6 <= in.size(); f += 6)
        for (int c = 0; c < 6; ++c) out[f + c] = in[f + p[c]];
    return out;
}

class OggVorbisLayouts : public testing::TestWithParam<Layout> {};

TEST_P(OggVorbisLayouts, DecodeLikeLibvorbisInWaveOrder) {
    const Layout& l = GetParam();
    const std::string path = vorbisFile(l.file, l.source, "-q:a 3");
    auto reader = openVorbis(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->channels(), static_cast<uint32_t>(l.channels));
    EXPECT_EQ(reader->sampleRate(), 44100u);
    const std::vector<float> ours = readPcm(*reader, 0, 10000);
    // Every frame of the source, as the last granule says (ffmpeg's decoders
    // leave out the last 128 frames of the 5.1 file).
    EXPECT_EQ(ours.size(), static_cast<size_t>(44100 * l.seconds * l.channels));
    EXPECT_EQ(reader->lengthFrames(), 44100 * l.seconds);
    std::vector<float> ref = testutil::referenceDecode(path, kLibvorbis);
    // Mono and stereo have the same order in both conventions, so only six channels need the
    // reordering.
    if (l.channels == 6) ref = vorbisToWave51(ref);
    auto match = compareAudio(ours, ref, l.channels, kS16Tolerance);
    EXPECT_TRUE(match.matched) << match.describe();
    // A match over a short overlap is not enough: the whole reference must have been compared. The
    // bound is the reference's length because that can be shorter than ours.
    EXPECT_GE(match.framesCompared, ref.size() / l.channels);
    // ffmpeg's own decoder puts the channels into WAVE order itself.
    match = compareAudio(ours, testutil::referenceDecode(path), l.channels, 1e-5f);
    // This decoder gives float samples without 16-bit rounding, so the tolerance is 1e-5 rather
    // than about 6.1e-5.
    EXPECT_TRUE(match.matched) << match.describe();
}

// In the stereo and 5.1 sources each channel has its own frequency and level, so two swapped
// channels cannot match the reference.
INSTANTIATE_TEST_SUITE_P(
    Files, OggVorbisLayouts,
    testing::Values(Layout{"Mono", "vorbis_1.ogg", "sine=f=440:d=2:r=44100", 1, 2},
                    Layout{"Stereo", "vorbis_2.ogg", "aevalsrc='0.5*sin(2*PI*300*t)|0.3*sin(2*PI*500*t):s=44100:d=2'", 2, 2},
                    Layout{"FivePointOne", "vorbis_6.ogg",
                           "aevalsrc='0.1*sin(2*PI*200*t)|0.2*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.4*sin(2*PI*60*t)|"
                           "0.5*sin(2*PI*600*t)|0.6*sin(2*PI*700*t):c=5.1:s=44100:d=1'",
                           6, 1}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// Noise does not repeat as a tone does, so a seek that lands some frames off cannot match by
// falling on a similar period. The fixed seed keeps the signal the same on each generation.
TEST(OggVorbis, SeeksAreSampleExact) {
    const std::string path = vorbisFile("vorbis_noise.ogg", "anoisesrc=c=pink:d=6:a=0.3:seed=3:r=44100", "-ac 2 -q:a 3");
    auto reader = openVorbis(path);
    ASSERT_TRUE(reader);
    const std::vector<float> ref = testutil::referenceDecode(path, kLibvorbis);
    // The order mixes forward and backward jumps and ends at the start. The file has 264600
    // frames, so even from 200001 the 3000 frames read below are available.
    for (uint64_t frame : {150000ull, 1ull, 44100ull, 200001ull, 0ull}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), frame), MA_SUCCESS);
        // Checked before reading, since the read moves the cursor on.
        EXPECT_EQ(testutil::cursorOf(*reader), frame);
        const auto match = compareAudio(readPcm(*reader, 3000), testutil::framesFrom(ref, 2, frame), 2, kS16Tolerance);
        EXPECT_TRUE(match.matched) << match.describe();
    }
}

TEST(OggVorbis, ChainedFileEndsAtALinkOfAnotherFormat) {
    testutil::TempDir dir;
    const std::string first = vorbisFile("vorbis_chain_a.ogg", "sine=f=440:d=2:r=44100", "-ac 2");
    const std::string second = vorbisFile("vorbis_chain_b.ogg", "sine=f=660:d=1:r=48000", "-ac 1", 1000);
    const std::string chained = dir.file("chained.ogg");
    testutil::writeFile(chained, testutil::readFile(first) + testutil::readFile(second));
    auto reader = openVorbis(chained);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->channels(), 2u);
    EXPECT_EQ(reader->sampleRate(), 44100u);
    // The reference is the first file alone, which is all that the chained file should play.
    const std::vector<float> ref = testutil::referenceDecode(first, kLibvorbis);
    // The length counts the first link only: the second one never plays.
    EXPECT_EQ(reader->lengthFrames(), static_cast<int64_t>(ref.size() / 2));
    ma_result last = MA_SUCCESS;
    const std::vector<float> ours = readPcm(*reader, 0, 4096, &last);
    EXPECT_EQ(ours.size(), ref.size());
    EXPECT_EQ(last, MA_AT_END);
    // Starts at 1 so that the 0 expected below must have been written by the call. The end also
    // has to hold: a further read reports it again rather than going on into the second link.
    uint64_t got = 1;
    EXPECT_EQ(testutil::readOnce(*reader, 32, got), MA_AT_END);
    EXPECT_EQ(got, 0u);
}

// The count includes the dot entries and the descriptor opendir itself uses. Both are there on
// each call, so only the difference between two counts means anything.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST(OggVorbis, RefusedFileLeavesNothingOpen) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("junk.ogg"), std::string(8000, 'x'));
    const size_t before = openDescriptors();
    EXPECT_FALSE(openVorbis(dir.file("junk.ogg")));
    // This file has valid Ogg pages, so it must be refused for its codec, unlike the junk file,
    // which has no pages at all.
    EXPECT_FALSE(openVorbis(oggtest::opusFile("vorbis_opus.opus", "sine=d=1")));
    EXPECT_FALSE(openVorbis(dir.file("missing.ogg")));
    EXPECT_EQ(openDescriptors(), before);
}

// The reader opens local files only: the same bytes behind an http(s) address
// do not open, and the address is never asked for them.
TEST(OggVorbis, ReadsLocalFilesOnly) {
    testutil::MemoryOpener opener;
    opener.add("http://memory.test/s.ogg", testutil::readFile(stereo()));
    EXPECT_FALSE(openVorbis("http://memory.test/s.ogg"));
    EXPECT_EQ(opener.opens("http://memory.test/s.ogg"), 0);
    // The same bytes open from a local path, which shows that the address and not the content
    // caused the refusal.
    EXPECT_TRUE(openVorbis(stereo()));
}

}  // namespace
