/*
 * Tests the sync search, the bit reader and the parsers for AC-3 and E-AC-3 headers. Some headers
 * come from files encoded by ffmpeg, which are walked from frame to frame by the parsed frame
 * size, so a wrong size makes a later parse or the final length check fail. Others are written bit
 * by bit, and the reader's position is compared with the number of bits written. A marker byte
 * behind some of them shows that the next read starts at the right bit. Reserved codes and input
 * that is cut short must be refused.
 */
#include "decoders/ac3header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ac3_test_bits.h"
#include "media.h"
#include "testutil.h"

namespace {

using ac3test::BitWriter;

std::vector<uint8_t> fileBytes(const std::string& path) {
    const std::string s = testutil::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Ac3Sync, FindsTheFirstPairAndNeverStartsAtTheLastByte) {
    const uint8_t a[] = {0x00, 0x0B, 0x0B, 0x77, 0x0B, 0x77};
    // The 0x0B at index 1 is followed by another 0x0B and not by 0x77. The search must go on from
    // index 2 and not step over both bytes.
    EXPECT_EQ(zdsp::findAc3Sync(a, sizeof a), 2);
    const uint8_t b[] = {0x01, 0x02, 0x0B};
    EXPECT_EQ(zdsp::findAc3Sync(b, sizeof b), -1);
    EXPECT_EQ(zdsp::findAc3Sync(a, 3), -1);  // 0x0B 0x77 cut after its first byte
    EXPECT_EQ(zdsp::findAc3Sync(nullptr, 10), -1);
    EXPECT_EQ(zdsp::findAc3Sync(a, 0), -1);
}

TEST(Ac3ChannelCount, FollowsTheCodingMode) {
    // Full-band channels for modes 0 to 7, without the LFE channel. Mode 0 is two separate mono
    // programmes and so counts 2.
    const int expected[] = {2, 1, 2, 3, 3, 4, 4, 5};
    for (int acmod = 0; acmod < 8; ++acmod) EXPECT_EQ(zdsp::ac3ChannelCount(acmod), expected[acmod]);
    EXPECT_EQ(zdsp::ac3ChannelCount(-1), 0);
    EXPECT_EQ(zdsp::ac3ChannelCount(8), 0);
}

TEST(Ac3BitReader, ReadsMsbFirstAndFlagsOverrun) {
    const uint8_t d[] = {0xA5, 0xF0, 0x0F, 0x80, 0x01};
    zdsp::Ac3BitReader r(d, sizeof d);
    EXPECT_EQ(r.read(3), 0x5u);
    EXPECT_EQ(r.readSigned(5), 5);            // 00101
    EXPECT_EQ(r.readSigned(4), -1);           // 1111
    EXPECT_EQ(r.read(0), 0u);                 // nothing read
    // More than 32 bits do not fit the result, so the call returns 0 and leaves the position
    // alone, as the check for 12 shows.
    EXPECT_EQ(r.read(33), 0u);
    EXPECT_EQ(r.position(), 12u);
    // The 28 bits left are the low half of 0xF0 and the last three bytes. Reading up to the very
    // end is allowed, and the overrun flag is set by the next bit.
    EXPECT_EQ(r.read(28), 0x00F8001u);
    EXPECT_FALSE(r.overrun());
    EXPECT_EQ(r.position(), 40u);
    r.skip(0);
    EXPECT_FALSE(r.overrun());
    r.read(1);
    EXPECT_TRUE(r.overrun());

    // A full 32-bit read is tested on its own, because shifting a 32-bit value by 32 is undefined
    // in C++ and this width is easily handled wrongly.
    zdsp::Ac3BitReader all(d, sizeof d);
    EXPECT_EQ(all.read(32), 0xA5F00F80u);
    all.seek(0);
    EXPECT_EQ(static_cast<uint32_t>(all.readSigned(32)), 0xA5F00F80u);

    zdsp::Ac3BitReader s(d, sizeof d);
    s.skip(40);  // exactly at the end
    EXPECT_FALSE(s.overrun());
    s.skip(1);
    EXPECT_TRUE(s.overrun());
}

// Walks an ffmpeg-made file frame by frame with the header's frame size; every
// frame must parse and the frames must cover the file exactly.
struct Ac3FileCase {
    // The file name also gives the test its name, so it needs the four-character prefix and the
    // extension that the name function below cuts off.
    const char* name;
    const char* args;
    int sampleRate, bitrate, acmod;
    bool lfe;
    int frameBytesEven;  // frame size of an even frmsizecod
};

// GoogleTest finds this function by the parameter's type and prints the name with it, where it
// would otherwise show the raw bytes of the struct.
void PrintTo(const Ac3FileCase& c, std::ostream* os) { *os << c.name; }

class Ac3HeaderFile : public ::testing::TestWithParam<Ac3FileCase> {};

TEST_P(Ac3HeaderFile, EveryFrameParsesAndTheFramesCoverTheFile) {
    const Ac3FileCase& c = GetParam();
    const std::vector<uint8_t> bytes = fileBytes(testutil::mediaFixture(c.name, c.args));
    size_t pos = 0;
    int frames = 0;
    while (pos < bytes.size()) {
        // Each reader starts at a frame, so a wrong size from the previous header lands inside a
        // frame, where the sync word is normally missing.
        zdsp::Ac3BitReader r(bytes.data() + pos, bytes.size() - pos);
        zdsp::Ac3Header h;
        ASSERT_TRUE(r.readAc3Header(h)) << "frame " << frames;
        EXPECT_EQ(h.sampleRate, c.sampleRate);
        EXPECT_EQ(h.bitrateKbps, c.bitrate);
        EXPECT_EQ(h.acmod, c.acmod);
        EXPECT_EQ(h.lfeon, c.lfe);
        EXPECT_EQ(h.fullBandChannels, zdsp::ac3ChannelCount(c.acmod));
        EXPECT_LE(h.bsid, 8);
        // At 44.1 kHz and 192 kb/s, 1536 samples come to about 835.9 bytes, which is no valid
        // length. The encoder mixes frames of 834 and 836 bytes to keep the rate, and the odd size
        // codes mark the longer ones.
        if (c.sampleRate == 44100)
            EXPECT_TRUE(h.frameBytes == c.frameBytesEven || h.frameBytes == c.frameBytesEven + 2);
        else
            EXPECT_EQ(h.frameBytes, c.frameBytesEven);
        pos += static_cast<size_t>(h.frameBytes);
        ++frames;
    }
    EXPECT_EQ(pos, bytes.size());
    // One second holds about 20 to 31 frames at these rates. An empty file would skip the loop and
    // still pass the check above, so a minimum is asked for.
    EXPECT_GT(frames, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, Ac3HeaderFile,
    ::testing::Values(
        Ac3FileCase{"hdr_stereo_48k_192.ac3", "-f lavfi -i sine=f=440:d=1:r=48000 -ac 2 -c:a ac3 -b:a 192k", 48000,
                    192, 2, false, 768},
        Ac3FileCase{"hdr_stereo_44k_192.ac3",
                    "-f lavfi -i sine=f=440:d=1:r=44100 -ac 2 -c:a ac3 -b:a 192k", 44100, 192, 2, false, 834},
        Ac3FileCase{"hdr_51_32k_448.ac3",
                    "-f lavfi -i sine=f=440:d=1:r=32000 -af aformat=channel_layouts=5.1 -c:a ac3 -b:a 448k",
                    32000, 448, 7, true, 2688},
        Ac3FileCase{"hdr_mono_48k_64.ac3", "-f lavfi -i sine=f=440:d=1:r=48000 -ac 1 -c:a ac3 -b:a 64k", 48000, 64, 1,
                    false, 256},
        Ac3FileCase{"hdr_quad_48k_640.ac3",
                    "-f lavfi -i sine=f=440:d=1:r=48000 -af aformat=channel_layouts=quad -c:a ac3 -b:a 640k", 48000,
                    640, 6, false, 2560}),
    [](const ::testing::TestParamInfo<Ac3FileCase>& i) {
        std::string n = i.param.name;
        // Test names may hold letters, digits and underscores, so the dot has to go. In
        // hdr_51_32k_448.ac3 the dot is at 14, and the 10 characters from index 4 give 51_32k_448.
        return n.substr(4, n.find('.') - 4);
    });

TEST(Ac3Header, CraftedDualMonoWithEveryOptionalField) {
    BitWriter w;
    w.put(0x0B77, 16).put(0x1234, 16).put(1, 2).put(21, 6);  // 44.1 kHz, 192 kb/s odd
    w.put(8, 5).put(0, 3).put(0, 3);                          // bsid 8, acmod 0 (1+1)
    // Mode 0 has none of the mix level fields, so the LFE flag follows the mode directly.
    w.put(1, 1);                                              // lfeon
    // Each of the two programmes has its own group of fields. All three flags are set, so their
    // optional values must be skipped twice.
    for (int i = 0; i < 2; ++i) w.put(27, 5).put(1, 1).put(0xAB, 8).put(1, 1).put(9, 8).put(1, 1).put(31, 5).put(2, 2);
    w.put(3, 2).put(1, 1).put(0x1555, 14).put(1, 1).put(0x2AAA, 14);
    w.put(1, 1).put(2, 6).put(0xABCDEF, 24);                 // addbsi of 3 bytes
    const uint64_t bsiEnd = w.bits();
    w.put(0x5A, 8).padTo(836);
    zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
    zdsp::Ac3Header h;
    ASSERT_TRUE(r.readAc3Header(h));
    EXPECT_EQ(r.position(), bsiEnd);
    EXPECT_EQ(r.read(8), 0x5Au);
    // An odd size code at 44.1 kHz adds one 16-bit word to the 834 bytes of the even code.
    EXPECT_EQ(h.frameBytes, 836);
    EXPECT_EQ(h.sampleRate, 44100);
    EXPECT_EQ(h.bitrateKbps, 192);
    EXPECT_EQ(h.acmod, 0);
    EXPECT_EQ(h.fullBandChannels, 2);
    EXPECT_TRUE(h.lfeon);
    EXPECT_EQ(h.bsid, 8);
}

TEST(Ac3Header, ModeDependentMixFields) {
    struct Case { int acmod; int cmix, surmix, dsur; };
    // Each row sets the fields that its mode carries. The others are not written and must read
    // back as 0, so a parser that reads a field in the wrong mode fails on the position as well.
    const Case cases[] = {{1, 0, 0, 0}, {2, 0, 0, 3}, {3, 2, 0, 0}, {4, 0, 1, 0}, {7, 2, 1, 0}};
    for (const Case& c : cases) {
        BitWriter w;
        w.put(0x0B77, 16).put(0, 16).put(0, 2).put(8, 6).put(6, 5).put(0, 3).put(c.acmod, 3);
        if ((c.acmod & 1) && c.acmod != 1) w.put(c.cmix, 2);
        if (c.acmod & 4) w.put(c.surmix, 2);
        if (c.acmod == 2) w.put(c.dsur, 2);
        w.put(0, 1).put(31, 5).put(0, 3).put(0, 2).put(0, 3);
        const uint64_t end = w.bits();
        w.padTo(256);
        zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
        zdsp::Ac3Header h;
        ASSERT_TRUE(r.readAc3Header(h)) << c.acmod;
        EXPECT_EQ(r.position(), end) << c.acmod;
        EXPECT_EQ(h.cmixlev, c.cmix) << c.acmod;
        EXPECT_EQ(h.surmixlev, c.surmix) << c.acmod;
        EXPECT_EQ(h.dsurmod, c.dsur) << c.acmod;
        EXPECT_EQ(h.frameBytes, 256);
        EXPECT_EQ(h.bitrateKbps, 64);
    }
}

TEST(Ac3Header, RefusesWhatIsNotAnAc3Frame) {
    auto header = [](uint32_t sync, int fscod, int frmsizecod, int bsid) {
        BitWriter w;
        w.put(sync, 16).put(0, 16).put(fscod, 2).put(frmsizecod, 6).put(bsid, 5).put(0, 3).put(2, 3);
        w.padTo(64);
        return w.bytes();
    };
    // One wrong value in each: the sync word, the reserved sample rate code 3, size code 38 just
    // past the last valid 37, and the stream versions 9 and 16.
    const std::vector<uint8_t> bad[] = {header(0x0B78, 0, 8, 8), header(0x0B77, 3, 8, 8),
                                        header(0x0B77, 0, 38, 8), header(0x0B77, 0, 8, 9),
                                        header(0x0B77, 0, 8, 16)};
    for (const auto& b : bad) {
        zdsp::Ac3BitReader r(b.data(), b.size());
        zdsp::Ac3Header h;
        h.sampleRate = 1;
        EXPECT_FALSE(r.readAc3Header(h));
        EXPECT_FALSE(h.ok);
    }
    // A good header cut short overruns: refused, never read past the buffer.
    const std::vector<uint8_t> good = header(0x0B77, 0, 8, 8);
    // Six bytes end at bit 48, just before the coding mode. Each shorter length must fail as well,
    // including an empty buffer.
    for (size_t n = 0; n < 7; ++n) {
        zdsp::Ac3BitReader r(good.data(), n);
        zdsp::Ac3Header h;
        EXPECT_FALSE(r.readAc3Header(h)) << n;
    }
}

TEST(Eac3Header, FfmpegFileWithMetadataParsesEveryFrame) {
    const std::vector<uint8_t> bytes = fileBytes(testutil::mediaFixture(
        "hdr_51_eac3_meta.eac3",
        "-f lavfi -i sine=f=440:d=1:r=48000 -af aformat=channel_layouts=5.1 -c:a eac3 -b:a 384k -dmix_mode 1 "
        "-ltrt_cmixlev 0.5 -room_type 1 -mixing_level 100 -ad_conv_type 1"));
    size_t pos = 0;
    int frames = 0;
    while (pos < bytes.size()) {
        zdsp::Ac3BitReader r(bytes.data() + pos, bytes.size() - pos);
        zdsp::Eac3Header h;
        ASSERT_TRUE(r.readEac3Header(h)) << "frame " << frames;
        EXPECT_EQ(h.strmtyp, 0);
        EXPECT_EQ(h.bsid, 16);
        EXPECT_EQ(h.blocks, 6);
        EXPECT_EQ(h.sampleRate, 48000);
        EXPECT_EQ(h.acmod, 7);
        EXPECT_TRUE(h.lfeon);
        // The LFE channel is reported by lfeon and is not counted here, so 5.1 gives 5.
        EXPECT_EQ(h.channels, 5);
        EXPECT_GT(h.bitsRead, 40u);
        // An AC-3 reader refuses the same frame.
        zdsp::Ac3BitReader r3(bytes.data() + pos, bytes.size() - pos);
        zdsp::Ac3Header h3;
        // Both formats share the sync word. What tells them apart is the stream version, which is
        // 16 here, while the AC-3 files above have at most 8.
        EXPECT_FALSE(r3.readAc3Header(h3));
        pos += static_cast<size_t>(h.frameBytes);
        ++frames;
    }
    EXPECT_EQ(pos, bytes.size());
    EXPECT_GT(frames, 10);
}

// Crafted E-AC-3 headers: every optional part of the bsi, with the bit position
// after it checked through a marker byte.
TEST(Eac3Header, CraftedHeadersSkipEachOptionalPart) {
    struct Case {
        const char* what;
        // strmtyp decides which parts follow: 1 adds a channel map, 0 the programme mixing fields,
        // and 2 a size code at the end. mixdef is written when strmtyp is 0 and mix is set.
        int strmtyp, fscod, code, acmod;  // code: fscod2 when fscod is 3, else numblkscod
        bool lfe, mix, info;
        int mixdef;
        int expectRate, expectBlocks;
    };
    const Case cases[] = {
        {"plain", 0, 0, 3, 2, false, false, false, 0, 48000, 6},
        {"half rate", 0, 3, 1, 2, false, false, true, 0, 22050, 6},
        {"dependent with chanmap", 1, 1, 2, 7, true, true, true, 2, 44100, 3},
        {"dual mono, one block", 0, 2, 0, 0, false, true, true, 3, 32000, 1},
        {"mono, two blocks", 0, 0, 1, 1, true, true, false, 1, 48000, 2},
        {"independent strmtyp 2", 2, 0, 1, 6, false, true, true, 0, 48000, 2},
        {"strmtyp 2, six blocks", 2, 0, 3, 3, false, false, false, 0, 48000, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Codes 0 to 2 mean one to three blocks and code 3 means six. With fscod 3 the block code
        // is not sent, as its two bits hold the second rate code, and the frame has six blocks.
        const int blocks = c.fscod == 3 ? 6 : (c.code == 3 ? 6 : c.code + 1);
        const int numblkscod = c.fscod == 3 ? 3 : c.code;
        BitWriter w;
        // The size field counts 16-bit words less one, so 99 gives (99 + 1) * 2 = 200 bytes, the
        // length padded to below.
        w.put(0x0B77, 16).put(c.strmtyp, 2).put(5, 3).put(99, 11).put(c.fscod, 2).put(c.code, 2);
        w.put(c.acmod, 3).put(c.lfe, 1).put(16, 5);
        for (int i = 0; i < (c.acmod == 0 ? 2 : 1); ++i) w.put(31, 5).put(1, 1).put(0x55, 8);
        if (c.strmtyp == 1) w.put(1, 1).put(0xA5C3, 16);
        w.put(c.mix, 1);
        if (c.mix) {
            // The mix levels depend on the mode: more than two channels bring a 2-bit field, a
            // centre channel 6 bits, and surround channels 6 more.
            if (c.acmod > 2) w.put(1, 2);
            if ((c.acmod & 1) && c.acmod > 2) w.put(0x3F, 6);
            if (c.acmod & 4) w.put(0x3F, 6);
            if (c.lfe) w.put(1, 1).put(7, 5);
            if (c.strmtyp == 0) {
                w.put(1, 1).put(9, 6);
                if (c.acmod == 0) w.put(1, 1).put(9, 6);
                w.put(1, 1).put(9, 6);
                w.put(c.mixdef, 2);
                if (c.mixdef == 1) w.put(0x1F, 5);
                if (c.mixdef == 2) w.put(0xFFF, 12);
                // The 5-bit length stands for that number plus 2 bytes, so a 1 is followed by 3
                // bytes, or 24 bits.
                if (c.mixdef == 3) w.put(1, 5).put(0xFFFFFF, 24);
                if (c.acmod < 2) {
                    w.put(1, 1).put(0x3FFF, 14);
                    if (c.acmod == 0) w.put(1, 1).put(0x3FFF, 14);
                }
                w.put(1, 1);
                // With a single block the 5-bit value follows at once. With more blocks each has
                // its own flag in front of it, here set for all of them.
                if (numblkscod == 0) w.put(0x1F, 5);
                else for (int b = 0; b < blocks; ++b) w.put(1, 1).put(0x1F, 5);
            }
        }
        w.put(c.info, 1);
        if (c.info) {
            w.put(0x1F, 5);
            if (c.acmod == 2) w.put(0xF, 4);
            if (c.acmod >= 6) w.put(3, 2);
            w.put(1, 1).put(0xFF, 8);
            if (c.acmod == 0) w.put(1, 1).put(0xFF, 8);
            if (c.fscod < 3) w.put(1, 1);
        }
        // This bit is sent for independent streams with fewer than six blocks. For strmtyp 2 a
        // six-block frame goes straight to the 6-bit code, while a shorter one has a flag in front
        // of it.
        if (c.strmtyp == 0 && blocks < 6) w.put(1, 1);
        if (c.strmtyp == 2) {
            if (blocks == 6) w.put(0x3F, 6);
            else w.put(1, 1).put(0x3F, 6);
        }
        w.put(1, 1).put(0, 6).put(0xFF, 8);  // one byte of addbsi
        const uint64_t end = w.bits();
        w.put(0x5A, 8).padTo(200);
        zdsp::Ac3BitReader r(w.bytes().data(), w.bytes().size());
        zdsp::Eac3Header h;
        ASSERT_TRUE(r.readEac3Header(h));
        EXPECT_EQ(h.bitsRead, end);
        EXPECT_EQ(r.read(8), 0x5Au);
        EXPECT_EQ(h.frameBytes, 200);
        EXPECT_EQ(h.substreamid, 5);
        // The half rate row has second rate code 1, which halves 44100 to 22050.
        EXPECT_EQ(h.sampleRate, c.expectRate);
        EXPECT_EQ(h.blocks, c.expectBlocks);
        EXPECT_EQ(h.numblkscod, numblkscod);
        EXPECT_EQ(h.halfRate, c.fscod == 3);
        EXPECT_EQ(h.channels, zdsp::ac3ChannelCount(c.acmod));
        EXPECT_EQ(h.chanmape, c.strmtyp == 1);
        // A channel map that was not sent must read as 0, so a caller does not see leftover bits.
        EXPECT_EQ(h.chanmap, c.strmtyp == 1 ? 0xA5C3 : 0);
    }
}

TEST(Eac3Header, RefusesReservedCodesAndShortInput) {
    // Builds a plain stereo header with its optional parts switched off, so the argument under
    // test is the one reason for a refusal.
    auto frame = [](int strmtyp, int fscod, int code, int bsid) {
        BitWriter w;
        w.put(0x0B77, 16).put(strmtyp, 2).put(0, 3).put(99, 11).put(fscod, 2).put(code, 2);
        w.put(2, 3).put(0, 1).put(bsid, 5).put(0, 5).put(0, 1).put(0, 1).put(0, 1).put(0, 1);
        w.padTo(200);
        return w.bytes();
    };
    // In order: the reserved stream type 3, the reserved second rate code 3, and the stream
    // versions 10, 17 and 8, which the E-AC-3 parser must not accept.
    const std::vector<uint8_t> bad[] = {frame(3, 0, 3, 16), frame(0, 3, 3, 16), frame(0, 0, 3, 10),
                                        frame(0, 0, 3, 17), frame(0, 0, 3, 8)};
    for (const auto& b : bad) {
        zdsp::Ac3BitReader r(b.data(), b.size());
        zdsp::Eac3Header h;
        EXPECT_FALSE(r.readEac3Header(h));
    }
    const std::vector<uint8_t> good = frame(0, 0, 3, 16);
    // Five bytes end at bit 40, just before the stream version, so none of these lengths holds a
    // full header.
    for (size_t n = 0; n < 6; ++n) {
        zdsp::Ac3BitReader r(good.data(), n);
        zdsp::Eac3Header h;
        EXPECT_FALSE(r.readEac3Header(h)) << n;
    }
    // The same header at full length parses, which shows that the refusals above come from the
    // missing bytes.
    zdsp::Ac3BitReader r(good.data(), good.size());
    zdsp::Eac3Header h;
    EXPECT_TRUE(r.readEac3Header(h));
}

}  // namespace
