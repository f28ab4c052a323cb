/*
 * Checks the elementary audio stream probes against real files encoded by ffmpeg and against
 * hand-built headers. Fixture files are read into byte vectors, then cut, joined or byte-swapped,
 * so that a test decides exactly what surrounds a frame. Expected rates and channel counts for
 * whole streams come from ffprobe, while header tests compute theirs from the bits they write.
 * Many tests preload an output with a marker value, because the probes are expected to leave
 * outputs unchanged when they refuse input. Helpers hold no state between calls; the tests share
 * only the media fixtures they request by name.
 */
#include "decoders/esprobe.h"

#include "decoders/aacconfig.h"
#include "decoders/mfdecoder.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fileBytes(const std::string& path) {
    const std::string s = testutil::readFile(path);
    return Bytes(s.begin(), s.end());
}

// Takes the first buffer by value, so the append works on a copy and callers can reuse their
// frames in later inputs.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The end is clamped to the buffer, so asking for 4096 bytes of a shorter file yields the whole
// file. The start is not clamped: from must not exceed b.size(), or the iterator range is invalid.
Bytes slice(const Bytes& b, size_t from, size_t count) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), from + count)));
}

// ffprobe's sample rate and channel count of the first audio stream.
std::pair<int, int> ffprobeRateChannels(const std::string& path) {
    const testutil::RunResult r = testutil::runShell(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of default=nw=1 '" + path +
        "'");
    // Collecting the key=value lines in a map makes the result independent of the order in which
    // ffprobe prints them.
    std::map<std::string, int> values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // For "channels=6" the separator is at 8, so the key is "channels" and the value 6. A
        // value that does not start with a number makes std::stoi throw, which fails the test.
        if (eq != std::string::npos) values[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    // A key that was not printed is inserted here with the value 0, so a file without an audio
    // stream gives {0, 0}.
    return {values["sample_rate"], values["channels"]};
}

// A tone source of the given layout; every channel carries signal.
std::string tone(const std::string& layout, int rate, double seconds = 0.5) {
    // The trailing space matters: callers append the codec options directly to this string.
    return "-f lavfi -i \"sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
           std::to_string(seconds) + "\" -af \"aformat=channel_layouts=" + layout + "\" ";
}

// One encoded file and what the probe should say of it. Only the codec name and decodability are
// listed; rate and channels are asked of ffprobe at run time, so a new case needs no numbers.
struct StreamCase {
    const char* name;
    std::string args;
    const char* codec;
    bool decodable;
};

// AAC rows expect whatever systemAacAvailable() reports on the machine running the test, whereas
// the other rows have fixed answers. The MP3 rows switch off the ID3v2 tag, so those files begin
// with an MPEG frame rather than with tag data.
std::vector<StreamCase> realStreams() {
    return {
        {"es_stereo44.aac", tone("stereo", 44100) + "-c:a aac -f adts", "AAC", audio::systemAacAvailable()},
        {"es_51_48.aac", tone("5.1", 48000) + "-c:a aac -f adts", "AAC", audio::systemAacAvailable()},
        {"es_mono22.mp3", tone("mono", 22050) + "-c:a libmp3lame -b:a 48k -id3v2_version 0 -write_xing 0",
         "MPEG audio", true},
        {"es_stereo44.mp3", tone("stereo", 44100) + "-c:a libmp3lame -id3v2_version 0", "MPEG audio", true},
        {"es_stereo48.mp2", tone("stereo", 48000) + "-c:a mp2", "MPEG audio", true},
        {"es_51_48.ac3", tone("5.1", 48000) + "-c:a ac3", "AC-3", true},
        {"es_stereo44.ac3", tone("stereo", 44100) + "-c:a ac3 -b:a 96k", "AC-3", true},
        {"es_51_48.eac3", tone("5.1", 48000) + "-c:a eac3", "E-AC-3", false},
        {"es_stereo32.eac3", tone("stereo", 32000) + "-c:a eac3", "E-AC-3", false},
        {"es_51_48.dts", tone("5.1", 48000) + "-c:a dca -strict -2", "DTS", false},
        {"es_stereo44.dts", tone("stereo", 44100) + "-c:a dca -strict -2", "DTS", false},
    };
}

TEST(EsProbe, RecognisesFfmpegStreamsAsFfprobeDoes) {
    const Bytes junk(10, 0x00);
    for (const StreamCase& c : realStreams()) {
        SCOPED_TRACE(c.name);
        const std::string path = testutil::mediaFixture(c.name, c.args);
        const auto [rate, channels] = ffprobeRateChannels(path);
        const Bytes bytes = fileBytes(path);
        // Three views of each stream: from its first byte, behind ten zero bytes so that the probe
        // has to search for the start, and limited to 4096 bytes so that the end may fall inside a
        // frame.
        for (const Bytes& input : {bytes, cat(junk, bytes), slice(bytes, 0, 4096)}) {
            // A fresh result for each view, so that values left from the previous one cannot
            // satisfy the checks.
            audio::EsStreamInfo info;
            ASSERT_TRUE(audio::probeElementaryAudio(input, info));
            EXPECT_EQ(info.codec, c.codec);
            EXPECT_EQ(info.sampleRate, rate);
            EXPECT_EQ(info.channels, channels);
            EXPECT_EQ(info.decodable, c.decodable);
        }
    }
}

// The frames of an AC-3 or E-AC-3 file, cut by their headers.
std::vector<Bytes> ac3Frames(const Bytes& bytes) {
    std::vector<Bytes> frames;
    size_t at = 0;
    // Eight bytes is the least probeAc3Frame is given here; the test below shows that it refuses
    // seven.
    while (at + 8 <= bytes.size()) {
        bool isEac3 = false;
        audio::EsStreamInfo info;
        uint32_t n = 0;
        // The probe has to run first, since n is only set when it succeeds. The second test drops
        // a last frame whose stated length runs past the buffer. Either way the frames found so
        // far are returned, possibly none, so callers assert the count before indexing.
        if (!audio::probeAc3Frame(bytes.data() + at, bytes.size() - at, isEac3, info, n) || at + n > bytes.size())
            break;
        frames.push_back(slice(bytes, at, n));
        at += n;
    }
    return frames;
}

// Covers the three things that can follow an AC-3 frame: another frame, the end of the buffer, or
// unrelated bytes. It then checks probeAc3Frame by itself, on both kinds of frame and on refused
// input.
TEST(EsProbe, Ac3FramesAreConfirmedByTheirSuccessor) {
    const std::vector<Bytes> surround = ac3Frames(fileBytes(testutil::mediaFixture("es_51_48.ac3", tone("5.1", 48000) + "-c:a ac3")));
    ASSERT_GE(surround.size(), 3u);
    audio::EsStreamInfo info;

    // Two frames back to back at offset 10.
    ASSERT_TRUE(audio::probeElementaryAudio(cat(cat(Bytes(10, 0x00), surround[0]), surround[1]), info));
    EXPECT_EQ(info.codec, "AC-3");
    EXPECT_EQ(info.channels, 6);
    EXPECT_EQ(info.sampleRate, 48000);

    // Exactly one frame and fewer than 4 bytes after it: taken unconfirmed.
    audio::EsStreamInfo single;
    ASSERT_TRUE(audio::probeElementaryAudio(cat(surround[0], Bytes{1, 2, 3}), single));
    EXPECT_EQ(single.codec, "AC-3");

    // A frame followed by garbage is dropped; the MPEG audio stream after it wins.
    const std::vector<Bytes> small = ac3Frames(
        fileBytes(testutil::mediaFixture("es_mono32k.ac3", tone("mono", 48000) + "-c:a ac3 -b:a 32k")));
    ASSERT_FALSE(small.empty());
    const Bytes mp2 = fileBytes(testutil::mediaFixture("es_stereo48.mp2", tone("stereo", 48000) + "-c:a mp2"));
    audio::EsStreamInfo mpeg;
    // The eight zeros stand where the next AC-3 sync word would have to be, so the frame goes
    // unconfirmed and the search moves on.
    ASSERT_TRUE(audio::probeElementaryAudio(cat(cat(small[0], Bytes(8, 0x00)), slice(mp2, 0, 3000)), mpeg));
    EXPECT_EQ(mpeg.codec, "MPEG audio");
    EXPECT_EQ(mpeg.sampleRate, 48000);

    // probeAc3Frame tells the two kinds apart and leaves its outputs alone on failure.
    const std::vector<Bytes> eac3 = ac3Frames(
        fileBytes(testutil::mediaFixture("es_51_48.eac3", tone("5.1", 48000) + "-c:a eac3")));
    ASSERT_FALSE(eac3.empty());
    bool isEac3 = false;
    uint32_t frameBytes = 0;
    audio::EsStreamInfo e;
    ASSERT_TRUE(audio::probeAc3Frame(eac3[0].data(), eac3[0].size(), isEac3, e, frameBytes));
    EXPECT_TRUE(isEac3);
    EXPECT_EQ(frameBytes, eac3[0].size());
    EXPECT_FALSE(e.decodable);
    // Reuses the outputs of the E-AC-3 call, which shows that a success overwrites them, isEac3
    // going back to false included. It also leaves "AC-3" in e for the last check of this test.
    ASSERT_TRUE(audio::probeAc3Frame(surround[0].data(), surround[0].size(), isEac3, e, frameBytes));
    EXPECT_FALSE(isEac3);
    EXPECT_TRUE(e.decodable);
    // A valid sync word followed by header fields of all ones, so the refusal comes from the
    // fields and not from the sync.
    const Bytes broken = {0x0B, 0x77, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // Values that the preceding call did not leave behind, so the checks after the two refusals
    // can detect any write.
    isEac3 = true;
    frameBytes = 77;
    EXPECT_FALSE(audio::probeAc3Frame(broken.data(), broken.size(), isEac3, e, frameBytes));
    EXPECT_FALSE(audio::probeAc3Frame(surround[0].data(), 7, isEac3, e, frameBytes));
    EXPECT_TRUE(isEac3);
    EXPECT_EQ(frameBytes, 77u);
    EXPECT_EQ(e.codec, "AC-3");
}

TEST(EsProbe, ShortAndUnknownBuffers) {
    audio::EsStreamInfo info;
    // The marker has to survive all three refusals: an empty buffer, seven bytes that start with
    // an AC-3 sync word, and zeros longer than the search range.
    info.codec = "untouched";
    EXPECT_FALSE(audio::probeElementaryAudio({}, info));
    EXPECT_FALSE(audio::probeElementaryAudio({0x0B, 0x77, 0, 0, 0, 0, 0}, info));
    EXPECT_FALSE(audio::probeElementaryAudio(Bytes(9000, 0x00), info));
    EXPECT_EQ(info.codec, "untouched");

    // A free-format MPEG audio header is taken at once (its frame length is 0).
    ASSERT_TRUE(audio::probeElementaryAudio({0xFF, 0xFB, 0x00, 0xC0, 0, 0, 0, 0}, info));
    EXPECT_EQ(info.codec, "MPEG audio");
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 44100);

    // A stream that only begins after the first 4096 offsets is not searched for.
    const Bytes mp2 = fileBytes(testutil::mediaFixture("es_stereo48.mp2", tone("stereo", 48000) + "-c:a mp2"));
    // With 4096 zeros the stream starts at offset 4096, one past the last offset tried; with 4095
    // it starts on that last offset and is found.
    EXPECT_FALSE(audio::probeElementaryAudio(cat(Bytes(4096, 0x00), mp2), info));
    EXPECT_TRUE(audio::probeElementaryAudio(cat(Bytes(4095, 0x00), mp2), info));
}

TEST(EsProbe, LittleEndianAndFourteenBitDts) {
    const Bytes be = fileBytes(testutil::mediaFixture("es_51_48.dts", tone("5.1", 48000) + "-c:a dca -strict -2"));
    Bytes le = be;
    // Swaps each pair to turn the big-endian file into a little-endian one. The bound i + 1 leaves
    // an odd last byte where it is.
    for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);

    audio::EsStreamInfo info;
    uint32_t frameBytes = 0;
    ASSERT_TRUE(audio::probeDtsFrame(le.data(), le.size(), info, frameBytes));
    EXPECT_EQ(info.codec, "DTS");
    EXPECT_EQ(info.channels, 6);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_FALSE(info.decodable);
    // Guards the slice below, which relies on frameBytes being a real frame length.
    ASSERT_GT(frameBytes, 32u);

    // The successor is looked for in big-endian order only: a little-endian stream
    // is taken only when the buffer ends within 4 bytes after the first frame.
    audio::EsStreamInfo whole;
    // Only a DTS answer is ruled out. The probe may still return true, because other bytes in the
    // searched range could pass for another format.
    EXPECT_FALSE(audio::probeElementaryAudio(le, whole) && whole.codec == "DTS");
    audio::EsStreamInfo first;
    // Three bytes after the frame are too few to hold a successor's sync word, so the frame is
    // accepted unconfirmed.
    ASSERT_TRUE(audio::probeElementaryAudio(slice(le, 0, frameBytes + 3), first));
    EXPECT_EQ(first.codec, "DTS");

    Bytes fourteen(64, 0x00);
    // The 14-bit sync word in big-endian order, then the same bytes with each pair swapped. The
    // expected form is 2 for the first row and 4 for the second.
    const uint8_t sync14[2][4] = {{0x1F, 0xFF, 0xE8, 0x00}, {0xFF, 0x1F, 0x00, 0xE8}};
    for (int i = 0; i < 2; ++i) {
        std::copy(sync14[i], sync14[i] + 4, fourteen.begin());
        int form = 0;
        EXPECT_EQ(audio::findDtsSync(fourteen.data(), fourteen.size(), form), 0);
        EXPECT_EQ(form, 2 + 2 * i);
        // The 14-bit forms are located by the sync search but go no further: both the frame probe
        // and the conversion refuse them.
        EXPECT_FALSE(audio::probeDtsFrame(fourteen.data(), fourteen.size(), info, frameBytes));
        // Starts with one byte so that the emptiness check proves the refused conversion cleared
        // it.
        Bytes out{1};
        EXPECT_FALSE(audio::dtsToBigEndian16(fourteen.data(), fourteen.size(), form, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(EsProbe, DtsSyncSearchAndByteOrder) {
    // Starts at a value that is no form, to show that a failed search resets form to 0.
    int form = 9;
    EXPECT_EQ(audio::findDtsSync(nullptr, 10, form), -1);
    EXPECT_EQ(form, 0);
    // The little-endian sync word FE 7F 01 80 begins at the odd offset 3, so the search cannot be
    // stepping by 16-bit words. With a size of 6 only three of its bytes remain, which is not a
    // match.
    const Bytes le = {0x00, 0x00, 0x00, 0xFE, 0x7F, 0x01, 0x80, 0x00, 0x7F};
    EXPECT_EQ(audio::findDtsSync(le.data(), le.size(), form), 3);
    EXPECT_EQ(form, 3);
    EXPECT_EQ(audio::findDtsSync(le.data(), 6, form), -1);  // the sync word cut short
    // The first four bytes differ from the sync word only in the last one, 00 instead of 01, so
    // the search must carry on to offset 4.
    const Bytes beAfter = {0x7F, 0xFE, 0x80, 0x00, 0x7F, 0xFE, 0x80, 0x01};
    EXPECT_EQ(audio::findDtsSync(beAfter.data(), beAfter.size(), form), 4);
    EXPECT_EQ(form, 1);

    Bytes out;
    // Five bytes in form 3: the pairs 00 00 and 00 FE become 00 00 and FE 00, and the fifth byte
    // is dropped. Form 1 below needs no swap and keeps all five.
    ASSERT_TRUE(audio::dtsToBigEndian16(le.data(), 5, 3, out));
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0xFE, 0x00}));  // the even part, pairs swapped
    ASSERT_TRUE(audio::dtsToBigEndian16(le.data(), 5, 1, out));
    EXPECT_EQ(out, slice(le, 0, 5));
    EXPECT_FALSE(audio::dtsToBigEndian16(le.data(), 3, 1, out));
    EXPECT_FALSE(audio::dtsToBigEndian16(nullptr, 8, 1, out));
    EXPECT_FALSE(audio::dtsToBigEndian16(le.data(), 8, 5, out));
    EXPECT_TRUE(out.empty());
}

TEST(DtsBitReader, PadsWithZerosPastTheEnd) {
    const uint8_t d[] = {0xAB};
    audio::DtsBitReader r(d, sizeof d);
    EXPECT_EQ(r.read(4), 0xAu);
    EXPECT_FALSE(r.overrun());
    EXPECT_EQ(r.read(8), 0xB0u);  // the bits it had, zero-padded on the right
    EXPECT_TRUE(r.overrun());
    // The position counts bits asked for, not bits present: 4 + 8 gives 12 although the buffer
    // holds 8. Reads of 0 or 33 bits return 0 and do not move it.
    EXPECT_EQ(r.position(), 12u);
    EXPECT_EQ(r.read(0), 0u);
    EXPECT_EQ(r.read(33), 0u);
    EXPECT_EQ(r.position(), 12u);
}

// A DTS core frame header with the fields of a 5.1 48 kHz frame, each overridable.
struct DtsFields {
    // These are the raw codes written to the header, not the decoded values. Some are stored as
    // one less: nblks 15 means 16 blocks, fsize 1023 means 1024 bytes and shortCount 31 means 32
    // samples.
    unsigned ftype = 1, shortCount = 31, cpf = 0, nblks = 15, fsize = 1023, amode = 9, sfreq = 13, rate = 15;
    unsigned lff = 1;
};

// Writes the sync word, then the fields bit by bit in header order, and finally sets the buffer to
// the requested size. The order and widths of the writes are the format itself, so changing one
// shifts every field after it.
Bytes dtsFrame(const DtsFields& f, size_t size = 64) {
    Bytes b = {0x7F, 0xFE, 0x80, 0x01};
    uint32_t acc = 0;
    unsigned pending = 0;
    // The writer works on these three variables, which is why the loop below can watch pending to
    // fill up the last byte.
    audio::AscBitWriter w{b, acc, pending};
    w.write(f.ftype, 1);
    w.write(f.shortCount, 5);
    w.write(f.cpf, 1);
    w.write(f.nblks, 7);
    w.write(f.fsize, 14);
    w.write(f.amode, 6);
    w.write(f.sfreq, 4);
    w.write(f.rate, 5);
    w.write(0, 1 + 4 + 3 + 1 + 1);  // reserved, DYNF..HDCD, EXT_AUDIO_ID, EXT_AUDIO, ASPF
    w.write(f.lff, 2);
    w.write(0, 1);  // HFLAG
    // The CRC field exists only when cpf is set and moves the later fields by 16 bits, so a reader
    // that ignored cpf would misread them.
    if (f.cpf) w.write(0xFFFF, 16);
    w.write(1, 1);     // FILTS
    w.write(7, 4);     // VERNUM
    w.write(0, 2 + 3 + 1 + 1);
    w.write(5, 4);     // DIALNORM
    while (pending) w.write(0, 1);
    // The header takes 72 bits after the sync word, 13 bytes in all, or 15 with a CRC. A size of
    // 23 therefore still holds all of it, and that case tests the minimum buffer size, not a cut
    // header.
    b.resize(size, 0x00);
    return b;
}

// Decodes one header field by field through the bit reader, then runs variations of it through
// probeDtsFrame, and finally cuts it short to check that running out of bits is refused.
TEST(DtsCoreHeader, ReadsFieldsAndRefusesBadOnes) {
    DtsFields base;
    audio::DtsCoreHeader h;
    const Bytes frame = dtsFrame(base);
    // readCoreHeader expects to start just after the sync word, hence the four bytes skipped.
    audio::DtsBitReader r(frame.data() + 4, frame.size() - 4);
    ASSERT_TRUE(r.readCoreHeader(h));
    EXPECT_FALSE(h.termination);
    EXPECT_EQ(h.deficitSamples, 32);
    EXPECT_EQ(h.sampleBlocks, 16);
    EXPECT_EQ(h.frameBytes, 1024);
    // The header's count leaves out the LFE channel. probeDtsFrame adds it, which is why the same
    // fields give 6 in the table below.
    EXPECT_EQ(h.channels, 5);
    EXPECT_EQ(h.sampleRate, 48000);
    EXPECT_EQ(h.bitrateKbps, 768);
    EXPECT_EQ(h.lff, 1);
    EXPECT_TRUE(h.filts);
    EXPECT_EQ(h.vernum, 7);
    EXPECT_EQ(h.dialnorm, 5);

    struct Case {
        const char* name;
        DtsFields fields;
        size_t size;
        bool ok;
        int channels;
    };
    // Each change is applied to a copy of base, so a case differs from the valid frame only in the
    // fields it names.
    auto with = [&](auto change) {
        DtsFields f = base;
        change(f);
        return f;
    };
    // The accepted rows state a 1024-byte frame in a 64-byte buffer, so probeDtsFrame does not
    // need the whole frame to be present.
    const Case cases[] = {
        {"5.1", base, 64, true, 6},
        {"with header CRC", with([](DtsFields& f) { f.cpf = 1; }), 64, true, 6},
        {"no LFE, mono", with([](DtsFields& f) { f.lff = 0; f.amode = 0; }), 64, true, 1},
        {"LFF 3", with([](DtsFields& f) { f.lff = 3; }), 64, false, 0},
        {"sample rate 0", with([](DtsFields& f) { f.sfreq = 4; }), 64, false, 0},
        {"AMODE 16", with([](DtsFields& f) { f.amode = 16; }), 64, false, 0},
        {"31-byte frame", with([](DtsFields& f) { f.fsize = 30; }), 64, false, 0},
        {"4 blocks", with([](DtsFields& f) { f.nblks = 3; }), 64, false, 0},
        {"4 blocks in a termination frame", with([](DtsFields& f) { f.nblks = 3; f.ftype = 0; }), 64, true, 6},
        {"23 bytes", base, 23, false, 0},
    };
    for (const Case& c : cases) {
        audio::EsStreamInfo info;
        info.codec = "untouched";
        uint32_t frameBytes = 0;
        const Bytes b = dtsFrame(c.fields, c.size);
        EXPECT_EQ(audio::probeDtsFrame(b.data(), b.size(), info, frameBytes), c.ok) << c.name;
        EXPECT_EQ(info.codec, c.ok ? "DTS" : "untouched") << c.name;
        if (c.ok) {
            EXPECT_EQ(info.channels, c.channels) << c.name;
        }
    }
    // Cut inside the header: the overrun refuses it.
    audio::DtsBitReader cut(frame.data() + 4, 6);
    EXPECT_FALSE(cut.readCoreHeader(h));
    EXPECT_TRUE(cut.overrun());
}

// An ADTS header: MPEG-4, the given profile, rate index, channel configuration and length.
Bytes adts(unsigned profile, unsigned rateIndex, unsigned config, unsigned length, bool crc = false) {
    Bytes b(crc ? 9 : 7, 0);  // with a CRC, its field follows the 7 bytes
    b[0] = 0xFF;
    b[1] = static_cast<uint8_t>(crc ? 0xF0 : 0xF1);
    // Profile 1, rate index 3 and configuration 2 give 0x40 | 0x0C | 0 = 0x4C. Only the top bit of
    // the three-bit configuration fits here; the other two open the next byte.
    b[2] = static_cast<uint8_t>((profile << 6) | (rateIndex << 2) | (config >> 2));
    // The 13-bit length is spread over three bytes. For 371 with configuration 2 they become 0x80,
    // 0x2E and 0x7F, the low five bits of the last belonging to the next field. The largest length
    // that fits is 8191.
    b[3] = static_cast<uint8_t>(((config & 3) << 6) | (length >> 11));
    b[4] = static_cast<uint8_t>(length >> 3);
    b[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    b[6] = 0xFC;
    return b;
}

TEST(Adts, ParsesHeadersAndRefusesBadOnes) {
    audio::AdtsHeader h;
    ASSERT_TRUE(audio::parseAdtsHeader(adts(1, 3, 2, 371).data(), 7, h));
    EXPECT_EQ(h.frameLength, 371);
    EXPECT_EQ(h.headerLength, 7);
    EXPECT_EQ(h.profile, 1);
    EXPECT_EQ(h.rateIndex, 3);
    EXPECT_EQ(h.sampleRate, 48000);
    EXPECT_EQ(h.channels, 2);
    // The two bytes hold object type 2 (the profile plus one) in five bits, rate index 3 in four
    // and configuration 2 in four: 00010 0011 0010 000 is 0x11 0x90.
    EXPECT_EQ(audio::ascFromAdts(h), (Bytes{0x11, 0x90}));

    // Configuration 7 stands for eight channels, so the configuration and the channel count have
    // to be kept apart, also in the ASC made from this header.
    ASSERT_TRUE(audio::parseAdtsHeader(adts(1, 11, 7, 8191, true).data(), 9, h));
    EXPECT_EQ(h.headerLength, 9);
    EXPECT_EQ(h.channelConfig, 7);
    EXPECT_EQ(h.channels, 8);
    EXPECT_EQ(h.sampleRate, 8000);
    EXPECT_EQ(h.frameLength, 8191);
    const Bytes asc = audio::ascFromAdts(h);
    int rate = 0;
    unsigned channels = 0;
    ASSERT_TRUE(audio::readAscRateChannels(asc, rate, channels));
    EXPECT_EQ((asc[1] >> 3) & 0xF, 7);  // the configuration itself stays 7
    EXPECT_EQ(channels, 8u);

    Bytes mpeg2 = adts(1, 4, 2, 100);
    mpeg2[1] |= 0x08;  // the MPEG-2 bit is not looked at
    Bytes layer = adts(1, 4, 2, 100);
    layer[1] |= 0x02;
    struct Case {
        const char* name;
        Bytes header;
        size_t size;
        bool ok;
    };
    // The size is given separately from the bytes, so "six bytes" passes a complete header but
    // admits to only six of it. A frame has to be longer than its own header: 8 is accepted where
    // 7 is not, and with a CRC 9 is refused.
    const Case cases[] = {
        {"MPEG-2 id", mpeg2, 7, true},
        {"length just above the header", adts(1, 4, 2, 8), 7, true},
        {"length equal to the header", adts(1, 4, 2, 7), 7, false},
        {"CRC header not shorter than the frame", adts(1, 4, 2, 9, true), 9, false},
        {"rate index 13", adts(1, 13, 2, 100), 7, false},
        {"layer bits set", layer, 7, false},
        {"six bytes", adts(1, 4, 2, 100), 6, false},
        {"no sync", Bytes{0xFE, 0xF1, 0x50, 0x80, 0x10, 0x1F, 0xFC}, 7, false},
    };
    for (const Case& c : cases) {
        audio::AdtsHeader out;
        // No parsed frame length can be negative, so -5 afterwards shows that a refused header
        // wrote nothing.
        out.frameLength = -5;
        EXPECT_EQ(audio::parseAdtsHeader(c.header.data(), c.size, out), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(out.frameLength, -5) << c.name;
        }
    }
}

TEST(Loas, FrameLengthsWalkAnFfmpegStream) {
    struct Case {
        Bytes bytes;
        bool ok;
        uint32_t length;
    };
    // The length is the low 13 bits of bytes 1 and 2 plus the 3 header bytes: E1 00 gives 256 + 3
    // = 259, and the maximum is 8191 + 3 = 8194. A zero payload is refused. DF fails because the
    // top three bits of byte 1 belong to the sync word.
    const Case cases[] = {
        {{0x56, 0xE1, 0x00}, true, 259},
        {{0x56, 0xFF, 0xFF}, true, 8194},
        {{0x56, 0xE0, 0x00}, false, 0},
        {{0x56, 0xDF, 0x10}, false, 0},
        {{0x57, 0xE1, 0x00}, false, 0},
        {{0x56, 0xE1}, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t length = 7;
        EXPECT_EQ(audio::loasFrameLength(c.bytes.data(), c.bytes.size(), length), c.ok);
        EXPECT_EQ(length, c.ok ? c.length : 7u);
    }
    const Bytes latm = fileBytes(testutil::mediaFixture("es_stereo48.latm", tone("stereo", 48000) + "-c:a aac -f latm"));
    size_t at = 0;
    int frames = 0;
    uint32_t length = 0;
    // Each length includes its header, so adding it lands on the next sync word. The walk stops at
    // the first refusal, and ending exactly at the file size proves that every length was right.
    while (at < latm.size() && audio::loasFrameLength(latm.data() + at, latm.size() - at, length)) {
        at += length;
        ++frames;
    }
    EXPECT_EQ(at, latm.size());
    EXPECT_GT(frames, 10);
}

TEST(MpegAudio, FrameLengthsByVersionLayerAndRate) {
    struct Case {
        const char* name;
        uint8_t header[4];
        int length;
    };
    const Case cases[] = {
        {"MPEG-1 L3 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00}, 417},
        {"with padding", {0xFF, 0xFB, 0x92, 0x00}, 418},
        {"MPEG-1 L3 320k 48k", {0xFF, 0xFB, 0xE4, 0x00}, 960},
        {"MPEG-1 L2 192k 48k", {0xFF, 0xFD, 0xA4, 0x00}, 576},
        {"MPEG-1 L1 32k 44.1k padded", {0xFF, 0xFF, 0x12, 0x00}, 36},
        {"MPEG-1 L1 448k 32k", {0xFF, 0xFF, 0xE8, 0x00}, 672},
        {"MPEG-2 L3 64k 22.05k", {0xFF, 0xF3, 0x80, 0x00}, 208},
        {"MPEG-2 L2 160k 24k", {0xFF, 0xF5, 0xE4, 0x00}, 960},
        {"MPEG-2 L1 256k 16k", {0xFF, 0xF7, 0xE8, 0x00}, 768},
        {"MPEG-2.5 L3 8k 8k", {0xFF, 0xE3, 0x18, 0x00}, 72},
        {"free format", {0xFF, 0xFB, 0x00, 0x00}, 0},
        {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x00}, 0},
        {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, 0},
        {"layer 0", {0xFF, 0xF9, 0x90, 0x00}, 0},
        {"sampling index 3", {0xFF, 0xFB, 0x9C, 0x00}, 0},
        {"no sync", {0xFF, 0xDB, 0x90, 0x00}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(audio::mpegAudioFrameLength(c.header), c.length) << c.name;
}

}  // namespace
