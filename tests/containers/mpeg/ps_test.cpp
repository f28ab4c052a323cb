// The MpegTs reader over program streams: DVD VOBs with LPCM and AC-3 in
// private stream 1, MPEG-1 program streams, Video CD sectors, and crafted
// streams with pack stuffing, empty packets, other sub-streams and garbage
// between the start codes.
#include <gtest/gtest.h>

#include "containers/mpeg/mpegts.h"
#include "logcapture.h"
#include "media.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"
#include "refdecode.h"
#include "memsource.h"
#include "scriptedstream.h"

namespace {

using mpegtest::BytesFile;
using mpegtest::decodeAll;
using mpegtest::decodeFile;

// A ramp whose every sample, as 24-bit PCM, is its own frame index.
const char* const kRamp = "-f lavfi -i aevalsrc='mod(n\\,8388608)/8388608|mod(n\\,8388608)/8388608':s=48000:d=3";
const char* const kTone = "-f lavfi -i sine=f=440:d=3:sample_rate=48000 -ac 2";

std::string ramp24Vob() { return testutil::mediaFixture("ps-ramp.vob", std::string(kRamp) + " -c:a pcm_dvd -sample_fmt s32 -f vob"); }

// Every sample of the block is the ramp value of its frame, counting from `first`.
::testing::AssertionResult isRamp(const std::vector<float>& pcm, uint64_t first, uint32_t channels = 2) {
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double want = static_cast<double>(first + i / channels) / 8388608.0;
        if (static_cast<double>(pcm[i]) != want)
            return ::testing::AssertionFailure()
                   << "sample " << i << " (frame " << first + i / channels << ") is " << pcm[i] * 8388608.0;
    }
    return ::testing::AssertionSuccess();
}

TEST(ProgramStream, Lpcm24RampDecodesSampleExactly) {
    testutil::LogCapture log;
    const std::string path = ramp24Vob();
    MpegTs reader;
    ASSERT_TRUE(reader.open(utf8ToWide(path), -1));
    EXPECT_FALSE(reader.isTs);
    EXPECT_EQ(reader.streamId, 0xBDA0);
    EXPECT_EQ(reader.channels, 2u);
    EXPECT_EQ(reader.sampleRate, 48000u);
    EXPECT_EQ(reader.lpcmBits, 24u);
    EXPECT_EQ(log.count("MpegTs: DVD LPCM 24 bitu, 48000 Hz, 2 kanalu"), 1u) << log.text();
    const std::vector<float> pcm = decodeAll(reader);
    EXPECT_EQ(pcm.size(), testutil::ffmpegDecodeFloat(path).size());
    EXPECT_EQ(pcm.size(), 3u * 48000 * 2);
    EXPECT_TRUE(isRamp(pcm, 0));
}

TEST(ProgramStream, Lpcm16MatchesFfmpegExactly) {
    const std::string path = testutil::mediaFixture("ps-tone16.vob", std::string(kTone) + " -c:a pcm_dvd -f vob");
    MpegTs reader;
    ASSERT_TRUE(reader.open(utf8ToWide(path), -1));
    EXPECT_EQ(reader.lpcmBits, 16u);
    EXPECT_EQ(decodeAll(reader), testutil::ffmpegDecodeFloat(path));
}

struct PsCase {
    const char* name;
    std::string file;
    std::string args;
    int32_t streamId;
    double tolerance;
};
void PrintTo(const PsCase& c, std::ostream* os) { *os << c.name; }

class ProgramStreamDecodes : public ::testing::TestWithParam<PsCase> {};

TEST_P(ProgramStreamDecodes, AsFfmpegDecodes) {
    const PsCase& c = GetParam();
    const std::string path = testutil::mediaFixture(c.file, std::string(kTone) + " " + c.args);
    MpegTs reader;
    ASSERT_TRUE(reader.open(utf8ToWide(path), -1));
    EXPECT_EQ(reader.streamId, c.streamId);
    EXPECT_GT(reader.lengthFrames, 2u * 48000);
    const std::vector<float> ours = decodeAll(reader);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    EXPECT_EQ(ours.size(), reference.size());
    const testutil::AudioMatch match =
        testutil::compareAudio(ours, reference, 2, static_cast<float>(c.tolerance), 0, 2 * 48000);
    EXPECT_TRUE(match.matched) << match.describe();
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, ProgramStreamDecodes,
                         ::testing::Values(PsCase{"Ac3Vob", "ps-ac3.vob", "-c:a ac3 -f vob", 0xBD80, 1e-3},
                                           PsCase{"Ac3VobWithVideo", "ps-ac3-v.vob",
                                                  "-f lavfi -i testsrc=s=64x48:d=3:r=25 -c:v mpeg2video -c:a ac3 -ac 2 -f vob",
                                                  0xBD80, 1e-3},
                                           PsCase{"Mp2Mpeg1", "ps-mp2.mpg", "-c:a mp2 -f mpeg", 0xC0, 1e-4},
                                           PsCase{"Mp2Mpeg2", "ps-mp2.vob", "-c:a mp2 -f vob", 0xC0, 1e-4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramStream, CdxaSectorsGiveTheRawStreamsPcm) {
    const std::string vcd = testutil::mediaFixture("ps-vcd.mpg", std::string(kTone) + " -c:a mp2 -b:a 224k -f vcd");
    const std::string raw = testutil::readFile(vcd);
    const std::vector<float> plain = decodeFile(vcd);
    ASSERT_FALSE(plain.empty());
    const BytesFile wrapped(mpegtest::cdxaWrap(raw), "track.dat");
    MpegTs reader;
    ASSERT_TRUE(reader.open(wrapped.address(), -1));
    EXPECT_TRUE(reader.cdxa.isCdxa);
    EXPECT_EQ(reader.size, static_cast<int64_t>((raw.size() + 2323) / 2324 * 2324));
    EXPECT_EQ(decodeAll(reader), plain);
}

// A DVD-like program stream of AC-3 frames in sub-stream 0x80, one frame per
// PES, each PES behind a pack header; `extra` is put before every pack.
std::string dvdStream(const std::vector<std::string>& frames, const std::string& extra = {}, bool mpeg2 = true,
                      int stuffing = 0) {
    std::string ps;
    for (size_t f = 0; f < frames.size(); ++f) {
        ps += extra + mpegtest::packHeader(mpeg2, stuffing);
        ps += mpegtest::privateStreamPacket(0x80, frames[f], 90000 + 2880 * int64_t(f));
    }
    return ps + mpegtest::bytes({0, 0, 1, 0xB9});
}

std::vector<std::string> ac3Frames() {
    return testutil::mediaPackets(testutil::mediaFixture("ps-tone.ac3", std::string(kTone) + " -c:a ac3"));
}

TEST(ProgramStream, OtherSubStreamsPackFormsAndEmptyPacketsAreSteppedOver) {
    const std::vector<std::string> frames = ac3Frames();
    const std::vector<float> clean = decodeFile(BytesFile(dvdStream(frames), "clean.vob").path());
    ASSERT_EQ(clean.size(), frames.size() * 1536 * 2);
    // another AC-3 sub-stream, padding, a system header and a PES of length 0 between the packs
    const std::string noise = mpegtest::privateStreamPacket(0x81, frames[3], 1000) +
                              mpegtest::pesPacket(0xBE, std::string(40, '\xFF')) +
                              mpegtest::bytes({0, 0, 1, 0xBB, 0, 3, 0x80, 0x01, 0x01}) +
                              mpegtest::bytes({0, 0, 1, 0xE0, 0, 0});
    EXPECT_EQ(decodeFile(BytesFile(dvdStream(frames, noise), "noisy.vob").path()), clean);
    // MPEG-1 packs, and MPEG-2 packs with stuffing
    EXPECT_EQ(decodeFile(BytesFile(dvdStream(frames, {}, false), "mpeg1.vob").path()), clean);
    EXPECT_EQ(decodeFile(BytesFile(dvdStream(frames, {}, true, 3), "stuffed.vob").path()), clean);
}

TEST(ProgramStream, GarbageBetweenPacksIsResynchronised) {
    const std::vector<std::string> frames = ac3Frames();
    const std::vector<float> clean = decodeFile(BytesFile(dvdStream(frames), "clean.vob").path());
    // start codes the resynchroniser must not take: a pack with broken marker
    // bits, a PES of a stream never seen, a PES running past the end
    std::string junk = std::string(37, '\x33') + mpegtest::bytes({0, 0, 1, 0xBA, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                       mpegtest::bytes({0, 0, 1, 0xC5, 0, 8, 0x81, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}) +
                       mpegtest::bytes({0, 0, 1, 0xBD, 0, 5, 0x55, 0x55, 0x55, 0x55, 0x55}) + std::string(11, '\x44');
    std::string ps = mpegtest::packHeader();
    for (size_t f = 0; f < frames.size(); ++f) {
        if (f % 10 == 5) ps += junk;
        ps += mpegtest::packHeader() + mpegtest::privateStreamPacket(0x80, frames[f], 90000 + 2880 * int64_t(f));
    }
    // and at the end a packet of the chosen stream that runs past the end of the file
    ps += junk + mpegtest::bytes({0, 0, 1, 0xBD, 0xFF, 0xFF, 0x81, 0x00, 0x00}) + std::string(100, '\x44');
    std::vector<float> pcm = decodeFile(BytesFile(ps, "junk.vob").path());
    EXPECT_EQ(pcm, clean);
    // garbage longer than one resynchroniser block, with a start code across the block border
    ps = mpegtest::packHeader() + mpegtest::privateStreamPacket(0x80, frames[0], 90000) +
         std::string(65536 - 2, '\x33');
    for (size_t f = 1; f < frames.size(); ++f)
        ps += mpegtest::packHeader() + mpegtest::privateStreamPacket(0x80, frames[f], 90000 + 2880 * int64_t(f));
    EXPECT_EQ(decodeFile(BytesFile(ps, "long.vob").path()), clean);
}

// DVD LPCM in sub-stream 0xA0 with the given header byte, `perPes` bytes of
// samples in each PES.
std::string lpcmStream(const std::string& samples, int header, size_t perPes = 2000) {
    std::string ps;
    for (size_t at = 0; at < samples.size(); at += perPes)
        ps += mpegtest::packHeader() + mpegtest::privateStreamPacket(0xA0, samples.substr(at, perPes), 90000, header);
    return ps;
}

TEST(ProgramStream, Lpcm20BitGroupsTakeTheirLowNibbles) {
    // mono, 20 bits: groups of two frames, 2 x 2 high bytes then one byte of two low nibbles
    std::string samples;
    std::vector<int32_t> values;
    for (int g = 0; g < 3000; ++g) {
        const int32_t a = (g * 37) % 1048576 - 524288, b = 524287 - (g * 91) % 1048576;
        values.push_back(a);
        values.push_back(b);
        auto high = [](int32_t v) { return mpegtest::be16((v >> 4) & 0xFFFF); };
        samples += high(a) + high(b) + mpegtest::bytes({((a & 0xF) << 4) | (b & 0xF)});
    }
    MpegTs reader;
    ASSERT_TRUE(reader.open(BytesFile(lpcmStream(samples, 0x40, 1000), "lpcm20.vob").address(), -1));
    EXPECT_EQ(reader.lpcmBits, 20u);
    EXPECT_EQ(reader.channels, 1u);
    const std::vector<float> pcm = decodeAll(reader);
    ASSERT_EQ(pcm.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(pcm[i], static_cast<float>(values[i]) / 524288.0f) << i;
}

TEST(ProgramStream, LpcmHeadersThatDoNotStart) {
    const std::string samples(40000, '\x01');
    MpegTs reader;
    // word length code 3, and bit 5 set
    EXPECT_FALSE(reader.open(BytesFile(lpcmStream(samples, 0xC1), "code3.vob").address(), -1));
    EXPECT_FALSE(reader.open(BytesFile(lpcmStream(samples, 0x21), "bit5.vob").address(), -1));
    EXPECT_TRUE(reader.open(BytesFile(lpcmStream(samples, 0x11), "good.vob").address(), -1));
    EXPECT_EQ(reader.sampleRate, 96000u);
    EXPECT_EQ(reader.channels, 2u);
}

TEST(ProgramStream, AStreamWhoseDataEndsSaysSoOnce) {
    // a program stream of unknown size whose download pauses, then ends with garbage
    testutil::LogCapture log;
    testutil::MemoryOpener opener;
    const std::vector<std::string> frames = ac3Frames();
    const std::string clean = dvdStream(frames);
    auto stream = std::make_shared<testutil::ScriptedStream>(clean + std::string(5000, '\x33'));
    stream->setFront(clean.size() / 2);
    stream->setDownloading(true);
    opener.addSource("mem://live.vob", [stream] { return stream->open(); });
    MpegTs reader;
    ASSERT_TRUE(reader.open(u"mem://live.vob", -1));
    EXPECT_TRUE(reader.streamMode());
    std::vector<float> pcm;
    EXPECT_EQ(mpegtest::readOn(reader, pcm), MA_BUSY);
    EXPECT_EQ(log.count("KONEC DAT"), 0u);
    stream->finish();
    EXPECT_EQ(mpegtest::readOn(reader, pcm), MA_AT_END);
    EXPECT_EQ(pcm, decodeFile(BytesFile(clean, "clean.vob").path()));
    EXPECT_EQ(log.count("MpegTs: KONEC DAT u ziveho toku (appendPayload), pozice "), 1u) << log.text();
    EXPECT_EQ(log.count("KONEC DAT"), 1u);
}

}  // namespace
