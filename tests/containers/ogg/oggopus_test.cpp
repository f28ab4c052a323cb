#include "containers/ogg/oggopus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "oggtesting.h"
#include "readpcm.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

using oggtest::opusFile;
using testutil::compareAudio;
using testutil::readPcm;

const testutil::ReferenceOptions kLibopus{"-c:a libopus -request_sample_fmt flt"};

std::unique_ptr<OggOpusFileSource> openOpus(const std::string& path) {
    auto reader = std::make_unique<OggOpusFileSource>();
    if (!reader->open(utf8ToWide(path))) return nullptr;
    return reader;
}

std::string stereo() { return opusFile("opus_s.opus", "sine=f=440:d=2", "-ac 2 -b:a 32k"); }
// 30 s of noise: long enough for the seeks to bisect.
std::string longNoise() { return opusFile("opus_long.opus", "anoisesrc=c=pink:d=30:a=0.3:seed=7", "-ac 2 -b:a 64k"); }

TEST(OggOpus, StereoDecodesLikeLibopus) {
    const std::string path = stereo();
    auto reader = openOpus(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->channels(), 2u);
    EXPECT_EQ(reader->sampleRate(), 48000u);
    const std::vector<float> ours = readPcm(*reader);
    const std::vector<float> ref = testutil::referenceDecode(path, kLibopus);
    EXPECT_EQ(ours.size(), ref.size());
    EXPECT_EQ(reader->lengthFrames(), static_cast<int64_t>(ref.size() / 2));
    const auto match = compareAudio(ours, ref, 2, 0.0f);
    EXPECT_TRUE(match.matched) << match.describe();
    EXPECT_EQ(match.offsetFrames, 0);
}

TEST(OggOpus, DataSourceFaceAndEnd) {
    auto reader = openOpus(stereo());
    ASSERT_TRUE(reader);
    ma_format format;
    ma_uint32 channels = 0, rate = 0;
    ma_channel map[2] = {};
    ASSERT_EQ(ma_data_source_get_data_format(reader->dataSource(), &format, &channels, &rate, map, 2), MA_SUCCESS);
    EXPECT_EQ(format, ma_format_f32);
    EXPECT_EQ(map[0], MA_CHANNEL_FRONT_LEFT);
    ma_uint64 length = 0;
    ASSERT_EQ(ma_data_source_get_length_in_pcm_frames(reader->dataSource(), &length), MA_SUCCESS);
    ma_result last = MA_SUCCESS;
    const std::vector<float> all = readPcm(*reader, 0, 1000, &last);
    EXPECT_EQ(all.size() / 2, length);
    EXPECT_EQ(last, MA_AT_END);
    EXPECT_EQ(testutil::cursorOf(*reader), length);
}

TEST(OggOpus, SixChannelsComeInWaveOrder) {
    const std::string path = opusFile("opus_6.opus", "aevalsrc='0.1*sin(2*PI*200*t)|0.2*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.4*sin(2*PI*500*t)|0.5*sin(2*PI*600*t)|0.6*sin(2*PI*700*t):c=5.1:d=1'",
                                      "-mapping_family 1 -b:a 192k");
    auto reader = openOpus(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->channels(), 6u);
    const std::vector<float> ours = readPcm(*reader);
    // ffmpeg's libopus wrapper hands out FL FR FC LFE SL SR, the WAVE order.
    const auto match = compareAudio(ours, testutil::referenceDecode(path, kLibopus), 6, 0.0f);
    EXPECT_TRUE(match.matched) << match.describe();
}

TEST(OggOpus, OutputGainScalesEverySample) {
    testutil::TempDir dir;
    const std::string plain = stereo();
    const std::string gained = dir.file("gain.opus");
    // OpusHead bytes 16..17: the output gain in Q7.8 dB; -1536 is -6 dB.
    testutil::writeFile(gained, oggtest::patchFirstPage(testutil::readFile(plain), 16, static_cast<uint16_t>(-1536)));
    auto a = openOpus(plain);
    auto b = openOpus(gained);
    ASSERT_TRUE(a && b);
    const std::vector<float> pa = readPcm(*a);
    const std::vector<float> pb = readPcm(*b);
    ASSERT_EQ(pa.size(), pb.size());
    const float gain = std::pow(10.0f, -0.3f);
    for (size_t i = 0; i < pa.size(); ++i) ASSERT_FLOAT_EQ(pb[i], pa[i] * gain) << i;
}

TEST(OggOpus, RefusesWhatIsNoOpus) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("junk.opus"), std::string(5000, 'j'));
    EXPECT_FALSE(openOpus(dir.file("junk.opus")));
    EXPECT_FALSE(openOpus(dir.file("missing.opus")));
    EXPECT_FALSE(openOpus(oggtest::vorbisFile("opus_vorbis.ogg", "sine=d=1")));
    EXPECT_FALSE(openOpus(dir.path()));
}

// Reads `frames` frames after seeking to `frame`.
std::vector<float> afterSeek(OggOpusFileSource& reader, uint64_t frame, uint64_t frames) {
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), frame), MA_SUCCESS);
    EXPECT_EQ(testutil::cursorOf(reader), frame);
    return readPcm(reader, frames);
}

TEST(OggOpus, SeekNearTheStartDecodesFromTheStartExactly) {
    const std::string path = longNoise();
    auto reader = openOpus(path);
    ASSERT_TRUE(reader);
    const std::vector<float> ref = testutil::referenceDecode(path, kLibopus);
    for (uint64_t frame : {0ull, 1ull, 12345ull, 95000ull}) {
        SCOPED_TRACE(frame);
        const std::vector<float> got = afterSeek(*reader, frame, 4800);
        const auto match = compareAudio(got, testutil::framesFrom(ref, 2, frame), 2, 0.0f);
        EXPECT_TRUE(match.matched) << match.describe();
        EXPECT_EQ(got.size(), 9600u);
    }
}

TEST(OggOpus, SeekFarInBisectsAndLandsExactly) {
    const std::string path = longNoise();
    auto reader = openOpus(path);
    ASSERT_TRUE(reader);
    const std::vector<float> ref = testutil::referenceDecode(path, kLibopus);
    for (uint64_t frame : {500000ull, 1000001ull, 1234567ull, 240000ull, 1400000ull}) {
        SCOPED_TRACE(frame);
        const std::vector<float> got = afterSeek(*reader, frame, 4800);
        // The decoder, primed on the page before the target's, comes out as an
        // uninterrupted decode does.
        const auto match = compareAudio(got, testutil::framesFrom(ref, 2, frame), 2, 0.0f);
        EXPECT_TRUE(match.matched) << match.describe();
        EXPECT_EQ(match.offsetFrames, 0);
    }
}

TEST(OggOpus, SeekPastTheEndLandsAtTheEnd) {
    auto reader = openOpus(stereo());
    ASSERT_TRUE(reader);
    const auto length = static_cast<uint64_t>(reader->lengthFrames());
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), length + 100000), MA_SUCCESS);
    EXPECT_EQ(testutil::cursorOf(*reader), length);
    uint64_t got = 1;
    EXPECT_EQ(testutil::readOnce(*reader, 32, got), MA_AT_END);
    EXPECT_EQ(got, 0u);
}

TEST(OggOpus, NoPageInTheTailMeansNoLengthAndSeeksFromTheStart) {
    testutil::TempDir dir;
    const std::string plain = longNoise();
    const std::string padded = dir.file("padded.opus");
    testutil::writeFile(padded, testutil::readFile(plain) + std::string(70000, '\0'));
    auto reader = openOpus(padded);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->lengthFrames(), -1);
    ma_uint64 length = 0;
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(reader->dataSource(), &length), MA_NOT_IMPLEMENTED);
    const std::vector<float> got = afterSeek(*reader, 700000, 4800);
    const auto match = compareAudio(got, testutil::framesFrom(testutil::referenceDecode(plain, kLibopus), 2, 700000),
                                    2, 0.0f);
    EXPECT_TRUE(match.matched) << match.describe();
}

TEST(OggOpus, ChainedFileFollowsItsFirstStreamOnly) {
    testutil::TempDir dir;
    const std::string first = opusFile("opus_chain_a.opus", "sine=f=440:d=3", "-ac 2 -b:a 32k");
    const std::string second = opusFile("opus_chain_b.opus", "sine=f=880:d=1", "-ac 2 -b:a 32k", 1000);
    const std::string chained = dir.file("chained.opus");
    testutil::writeFile(chained, testutil::readFile(first) + testutil::readFile(second));
    auto reader = openOpus(chained);
    ASSERT_TRUE(reader);
    const std::vector<float> ref = testutil::referenceDecode(first, kLibopus);
    // The second link ends earlier in time: its granules must neither cut the
    // first link short nor stand for its length.
    EXPECT_EQ(reader->lengthFrames(), static_cast<int64_t>(ref.size() / 2));
    const std::vector<float> ours = readPcm(*reader);
    EXPECT_EQ(ours.size(), ref.size());
    EXPECT_TRUE(compareAudio(ours, ref, 2, 0.0f).matched);
    const std::vector<float> got = afterSeek(*reader, 100000, 4800);
    EXPECT_TRUE(compareAudio(got, testutil::framesFrom(ref, 2, 100000), 2, 0.0f).matched);
}

// A multiplexed file: the followed stream (the file's first) and another of
// different content, length and bit rate, their pages interleaved by ffmpeg.
struct MuxCase {
    const char* name;
    const char* followed;  // lavfi sources, 2 channels each
    const char* other;
    const char* codecs;    // per output stream
    bool lengthKnown;      // the followed stream's last page lies in the file's tail
    std::vector<uint64_t> seeks;
};

void PrintTo(const MuxCase& c, std::ostream* os) { *os << c.name; }

const MuxCase kMuxCases[] = {
    // The other stream is denser and ends at 6 s: the bisection's midpoints fall
    // among its pages, and seeks past 288000 find none of it.
    {"FollowedOutlastsADenserOne", "anoisesrc=c=pink:d=20:a=0.3:seed=7", "anoisesrc=c=white:d=6:a=0.2:seed=3",
     "-c:a libopus -b:a:0 48k -b:a:1 160k", true, {30000, 144000, 250001, 480000, 700000, 900000}},
    // The other stream goes on after the followed one's end page.
    {"FollowedEndsFirst", "sine=f=660:d=8", "anoisesrc=c=pink:d=12:a=0.3:seed=5",
     "-c:a libopus -b:a:0 64k -b:a:1 24k", true, {144000, 300000, 370000}},
    // So long after it that the tail holds no page of the followed stream: no
    // length, seeks decode from the start, and only its end page ends the decode.
    {"FollowedEndsLongBeforeTheFile", "sine=f=660:d=4", "anoisesrc=c=pink:d=24:a=0.3:seed=5",
     "-c:a libopus -b:a:0 64k -b:a:1 64k", false, {100000, 150000}},
    // A Vorbis stream at 96 kHz beside it: its granule positions run at twice
    // the rate and pass a seek's target well before the followed stream's do.
    {"OtherIsVorbisOfTwiceTheGranuleRate", "anoisesrc=c=pink:d=16:a=0.3:seed=7", "sine=f=1000:d=12:sample_rate=96000",
     "-c:a:0 libopus -b:a:0 64k -c:a:1 libvorbis -ar:a:1 96000", true, {200000, 300001, 650000}},
};

class OggOpusMultiplexed : public ::testing::TestWithParam<MuxCase> {};

// The serial numbers of the file's pages in file order.
std::vector<uint32_t> pageSerials(const std::string& bytes) {
    std::vector<uint32_t> serials;
    for (size_t o = bytes.find("OggS"); o != std::string::npos && o + 18 <= bytes.size();
         o = bytes.find("OggS", o + 4)) {
        uint32_t serial = 0;
        for (int i = 3; i >= 0; --i) serial = serial << 8 | static_cast<unsigned char>(bytes[o + 14 + i]);
        serials.push_back(serial);
    }
    return serials;
}

TEST_P(OggOpusMultiplexed, FollowsItsFirstStreamOnly) {
    const MuxCase& c = GetParam();
    const std::string name = std::string("opus_mux_") + c.name;
    const std::string mux = testutil::mediaFixture(name + ".ogg", std::string("-f lavfi -i ") + c.followed +
                                                                      " -f lavfi -i " + c.other +
                                                                      " -map 0:a -map 1:a -ac 2 " + c.codecs +
                                                                      " -page_duration 250000 -fflags +bitexact");
    // The followed stream's own packets, alone in a file.
    const std::string alone =
        testutil::mediaFixture(name + "_alone.opus", "-i '" + mux + "' -map 0:a:0 -c copy -fflags +bitexact");

    // The fixture holds two logical streams whose pages interleave.
    const std::vector<uint32_t> serials = pageSerials(testutil::readFile(mux));
    ASSERT_FALSE(serials.empty());
    EXPECT_EQ(std::set<uint32_t>(serials.begin(), serials.end()).size(), 2u);
    const auto lastOfFollowed = std::find(serials.rbegin(), serials.rend(), serials[0]).base();
    EXPECT_GT(std::count_if(serials.begin(), lastOfFollowed, [&](uint32_t s) { return s != serials[0]; }), 10);

    auto reader = openOpus(mux);
    auto single = openOpus(alone);
    ASSERT_TRUE(reader && single);
    const std::vector<float> ref = testutil::referenceDecode(mux, {kLibopus.inputOptions, 0});
    const auto refFrames = static_cast<int64_t>(ref.size() / 2);
    EXPECT_EQ(single->lengthFrames(), refFrames);
    EXPECT_EQ(reader->lengthFrames(), c.lengthKnown ? refFrames : -1);

    // The decode is the followed stream's, and ends at its end page.
    ma_result last = MA_SUCCESS;
    const std::vector<float> ours = readPcm(*reader, 0, 4096, &last);
    EXPECT_EQ(ours.size(), ref.size());
    EXPECT_EQ(last, MA_AT_END);
    const auto match = compareAudio(ours, ref, 2, 0.0f);
    EXPECT_TRUE(match.matched) << match.describe();
    EXPECT_EQ(ours, readPcm(*single));

    // A seek primes the decoder from a page before the target's; how far before
    // depends on the page layout, and the decoder's state comes within float
    // rounding of an uninterrupted decode's. A frame's shift would be far more.
    constexpr float kPrimed = 1e-6f;
    for (uint64_t frame : c.seeks) {
        SCOPED_TRACE(frame);
        const std::vector<float> got = afterSeek(*reader, frame, 4800);
        EXPECT_EQ(got.size(), 9600u);
        const auto seekMatch = compareAudio(got, testutil::framesFrom(ref, 2, frame), 2, kPrimed);
        EXPECT_TRUE(seekMatch.matched) << seekMatch.describe();
        const auto singleMatch = compareAudio(got, afterSeek(*single, frame, 4800), 2, kPrimed);
        EXPECT_TRUE(singleMatch.matched) << singleMatch.describe();
    }

    // From the last seek the decode runs to the followed stream's end and no further.
    const std::vector<float> rest = readPcm(*reader, 0, 4096, &last);
    EXPECT_EQ(rest.size() / 2, ref.size() / 2 - c.seeks.back() - 4800);
    EXPECT_EQ(last, MA_AT_END);

    if (c.lengthKnown) {
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), static_cast<uint64_t>(refFrames) + 100000),
                  MA_SUCCESS);
        EXPECT_EQ(testutil::cursorOf(*reader), static_cast<uint64_t>(refFrames));
        uint64_t got = 1;
        EXPECT_EQ(testutil::readOnce(*reader, 32, got), MA_AT_END);
        EXPECT_EQ(got, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OggOpusMultiplexed, ::testing::ValuesIn(kMuxCases),
                         [](const ::testing::TestParamInfo<MuxCase>& info) { return std::string(info.param.name); });

TEST(OggOpus, FileOfMoreThanTwoGibibytesHasItsLength) {
    // The first pages of one file, a hole of 2 GiB, then its last pages: the
    // length comes from the last page's granule like in any other file.
    testutil::TempDir dir;
    const std::string bytes = testutil::readFile(longNoise());
    const size_t half = bytes.find("OggS", bytes.size() / 2);
    ASSERT_NE(half, std::string::npos);
    const std::string path = dir.file("big.opus");
    testutil::writeFile(path, bytes.substr(0, half));
    {
        FilePtr f(std::fopen(path.c_str(), "r+b"));
        ASSERT_TRUE(f);
        ASSERT_TRUE(fileSeek(f.get(), (int64_t{1} << 31) + 12345, SEEK_SET));
        ASSERT_EQ(std::fwrite(bytes.data() + half, 1, bytes.size() - half, f.get()), bytes.size() - half);
    }
    auto big = openOpus(path);
    auto plain = openOpus(longNoise());
    ASSERT_TRUE(big && plain);
    EXPECT_EQ(big->lengthFrames(), plain->lengthFrames());
    EXPECT_GT(big->lengthFrames(), 30 * 48000 - 1000);
}

}  // namespace
