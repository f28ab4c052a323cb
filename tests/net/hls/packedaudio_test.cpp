/*
 * Checks that PackedAudioRewrap turns packed audio, ADTS frames with an optional ID3 timestamp in
 * front, into MPEG-TS packets, and that it passes on or refuses other input. Small builders make
 * tags, frames and segments, feedAll pushes them through in chunks, and the output is compared
 * byte by byte or read by ffprobe and ffmpeg. One object carries its clock and packet counters
 * from segment to segment, so a test calls reset before each segment and keeps the object for the
 * next.
 */
#include "net/hls/packedaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes four bytes of 7 bits each, highest first, so the top bit stays clear. A size of 70063
// becomes 0, 4, 35, 47, as 4 * 16384 + 35 * 128 + 47. Values must fit into 28 bits.
void putSynchsafe(Bytes& out, uint32_t v) {
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<uint8_t>((v >> shift) & 0x7F));
}

// An ID3v2.4 tag holding the transport-stream timestamp PRIV frame, followed by
// `padding` zero bytes inside the tag (which end the frame walk).
Bytes id3Timestamp(uint64_t pts, size_t padding = 0) {
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    Bytes frame = {'P', 'R', 'I', 'V'};
    // The frame body is 44 bytes of owner, its closing zero and 8 bytes of timestamp, 53 in all.
    // The two zeros that follow are the frame flags.
    putSynchsafe(frame, 53);
    frame.push_back(0);
    frame.push_back(0);
    frame.insert(frame.end(), owner.begin(), owner.end());
    frame.push_back(0);
    // The timestamp takes eight bytes, highest first, although a PTS has just 33 bits. Tests use
    // the spare bits to check the masking.
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(pts >> shift));
    Bytes tag = {'I', 'D', '3', 4, 0, 0};
    // The tag size leaves out the 10-byte tag header but includes the padding: 63 without padding,
    // 83 with 20 bytes of it.
    putSynchsafe(tag, static_cast<uint32_t>(frame.size() + padding));
    tag.insert(tag.end(), frame.begin(), frame.end());
    tag.insert(tag.end(), padding, 0);
    return tag;
}

// An ADTS frame of that total length (AAC-LC, 44.1 kHz, stereo, one raw data block).
Bytes adtsFrame(size_t length, uint8_t fill = 0x5A) {
    // The 13-bit length counts the 7-byte header too and is spread over three bytes. For 300 that
    // gives 0 in the fourth byte, 37 in the fifth and 4 in the top three bits of the sixth. A
    // length below 7 would cut the header itself.
    Bytes f = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | ((length >> 11) & 0x03)),
               static_cast<uint8_t>(length >> 3), static_cast<uint8_t>(((length & 0x07) << 5) | 0x1F), 0xFC};
    f.resize(length, fill);
    return f;
}

const std::vector<std::string>& aacFrames() {
    // The static list is filled on the first call and shared by the tests, so the fixture is split
    // into packets once.
    static const std::vector<std::string> frames = testutil::mediaPackets(testutil::mediaFixture(
        "packed_sine_44k.aac", "-f lavfi -i sine=f=440:d=2:sample_rate=44100 -ac 2 -c:a aac -b:a 96k"));
    return frames;
}

// Takes the frames from `from` up to but not including `to`, which must not exceed frames.size().
// The prefix may be a tag, garbage or empty.
Bytes packedSegment(const std::vector<std::string>& frames, size_t from, size_t to, const Bytes& prefix) {
    Bytes seg = prefix;
    for (size_t i = from; i < to; ++i) seg.insert(seg.end(), frames[i].begin(), frames[i].end());
    return seg;
}

// Does not call reset; the caller does, so that it decides where a segment begins. The chunk size
// must not be 0, or the loop would never advance.
Bytes feedAll(PackedAudioRewrap& rw, const Bytes& in, size_t chunk) {
    Bytes out;
    for (size_t pos = 0; pos < in.size(); pos += chunk)
        rw.feed(in.data() + pos, std::min(chunk, in.size() - pos), out);
    return out;
}

// A PID has 13 bits: the low five of the second byte and the whole third one. The bits above them
// are flags, so 0x41 0x00 gives 0x100.
int pidOf(const uint8_t* packet) { return ((packet[1] & 0x1F) << 8) | packet[2]; }

// The 33 bits of the PTS lie in five bytes as groups of 3, 15 and 15, each followed by a marker
// bit. The masks and the last shift drop the markers and the prefix.
uint64_t ptsOf(const uint8_t* pes) {
    return (uint64_t{pes[9] & 0x0Eu} << 29) | (uint64_t{pes[10]} << 22) | (uint64_t{pes[11] & 0xFEu} << 14) |
           (uint64_t{pes[12]} << 7) | (pes[13] >> 1);
}

TEST(PackedAudio, FfprobeReadsRewrappedSegments) {
    const auto& frames = aacFrames();
    // The first segment takes 40 frames, so this leaves at least 21 for the second.
    ASSERT_GT(frames.size(), 60u);
    const uint64_t t = 900000;  // 10 s
    PackedAudioRewrap rw;
    rw.reset();
    // Segment 1 with its timestamp; segment 2 without a tag continues the time.
    Bytes ts = feedAll(rw, packedSegment(frames, 0, 40, id3Timestamp(t, 20)), 777);
    EXPECT_EQ(rw.mode, RewrapMode::Packed);
    // Begins a new segment but keeps the clock and the counters; a fresh object here would break
    // both the times and the continuity checked below.
    rw.reset();
    const Bytes second = feedAll(rw, packedSegment(frames, 40, frames.size(), {}), 4096);
    ts.insert(ts.end(), second.begin(), second.end());
    ASSERT_EQ(ts.size() % 188, 0u);

    testutil::TempDir dir("packed");
    const std::string path = dir.file("out.ts");
    testutil::writeFile(path, std::string(ts.begin(), ts.end()));

    // The program comes from PAT and PMT, whose CRCs the demuxer checks.
    const auto programs = testutil::runProgram({"/usr/bin/ffprobe", "-v", "error", "-show_programs", "-show_entries",
                                                "program=program_id,pmt_pid,pcr_pid:stream=codec_name,sample_rate",
                                                "-of", "flat", path});
    ASSERT_EQ(programs.exitCode, 0) << programs.err;
    EXPECT_NE(programs.out.find("programs.program.0.program_id=1"), std::string::npos) << programs.out;
    EXPECT_NE(programs.out.find("programs.program.0.pmt_pid=4096"), std::string::npos) << programs.out;
    EXPECT_NE(programs.out.find("programs.program.0.pcr_pid=256"), std::string::npos) << programs.out;
    EXPECT_NE(programs.out.find("codec_name=\"aac\""), std::string::npos) << programs.out;

    // Every frame is a packet with PTS = T + samples * 90000 / 44100, across both segments.
    const auto packets = testutil::runProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0",
                                               "-show_entries", "packet=pts", "-of", "default=nw=1:nk=1", path});
    ASSERT_EQ(packets.exitCode, 0) << packets.err;
    const std::vector<std::string> pts = testutil::splitLines(packets.out);
    ASSERT_EQ(pts.size(), frames.size()) << packets.out.substr(0, 400);
    EXPECT_EQ(pts[0], "900000");
    EXPECT_EQ(pts[1], "902089");
    EXPECT_EQ(pts[2], "904179");
    // The time comes from the total number of samples, not from adding a rounded step. One frame
    // is 2089.79 ticks; adding 2089 twice would give 904178 where 904179 is right.
    for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], std::to_string(t + i * 1024 * 90000 / 44100)) << i;

    // No continuity or CRC complaint from the demuxer.
    const auto debug = testutil::runProgram({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "debug",
                                             "-err_detect", "crccheck", "-i", path, "-f", "null", "-"});
    ASSERT_EQ(debug.exitCode, 0) << debug.err;
    // A counter that restarted with the second segment would show up here in ffmpeg's debug log.
    EXPECT_EQ(debug.err.find("Continuity check failed"), std::string::npos);
    EXPECT_EQ(debug.err.find("CRC"), std::string::npos);
}

TEST(PackedAudio, PassThroughKeepsBytes) {
    // A transport stream, plain text and an MPEG-audio frame. The last is passed on because no ID3
    // tag stands before it; after a tag RefusedAndSkipped expects the same kind of frame to be
    // refused.
    for (const Bytes& seg :
         {Bytes{0x47, 0x40, 0x00, 0x10, 1, 2, 3}, Bytes{'x', 'y', 'z', 0, 1}, Bytes{0xFF, 0xFB, 0x90, 0x00}}) {
        PackedAudioRewrap rw;
        rw.reset();
        Bytes out;
        rw.feed(seg.data(), 2, out);  // too little to decide
        EXPECT_TRUE(out.empty());
        // Once the kind is known, the two bytes held back must come out first, so the output
        // equals the input from its start.
        rw.feed(seg.data() + 2, seg.size() - 2, out);
        EXPECT_EQ(rw.mode, RewrapMode::PassThrough);
        EXPECT_EQ(out, seg);
        // After the decision even a single byte goes straight through.
        rw.feed(seg.data(), 1, out);
        EXPECT_EQ(out.size(), seg.size() + 1);
    }
}

TEST(PackedAudio, FrameCutIntoPackets) {
    // A 300-byte frame: a 314-byte PES packet in two TS packets, 184 and 130 payload bytes.
    PackedAudioRewrap rw;
    rw.reset();
    // 0x1FFFFFFFF + 5 is 2^33 + 4, and 2^40 lies above the 33 bits as well, so a PTS of 4 remains.
    Bytes seg = id3Timestamp(0x1FFFFFFFFULL + 5 + (uint64_t{1} << 40));  // only the low 33 bits count
    const Bytes frame = adtsFrame(300);
    seg.insert(seg.end(), frame.begin(), frame.end());
    const Bytes out = feedAll(rw, seg, seg.size());
    // PAT, PMT and the two audio packets.
    ASSERT_EQ(out.size(), 4u * 188);
    EXPECT_EQ(pidOf(&out[0]), 0);
    EXPECT_EQ(pidOf(&out[188]), 0x1000);
    const uint8_t* a = &out[376];
    const uint8_t* b = &out[564];
    EXPECT_EQ(pidOf(a), 0x100);
    // 0x40 marks the start of a PES packet and 0x01 is the high part of PID 0x100. The second
    // packet has the PID part alone.
    EXPECT_EQ(a[1], 0x41);
    // Payload without adaptation field, counter 0.
    EXPECT_EQ(a[3], 0x10);
    const Bytes pesHead(a + 4, a + 13);
    // The length field 0x0134 is 308: the 314 bytes minus the six up to and including that field.
    // The last three bytes say that a PTS is present and takes five bytes.
    EXPECT_EQ(pesHead, (Bytes{0x00, 0x00, 0x01, 0xC0, 0x01, 0x34, 0x80, 0x80, 0x05}));
    EXPECT_EQ(ptsOf(a + 4), 4u);
    EXPECT_EQ(a[13] & 0xF1, 0x21);  // prefix 2 and marker bits
    EXPECT_EQ(b[1], 0x01);
    // Adaptation field plus payload, counter 1.
    EXPECT_EQ(b[3], 0x31);
    // 184 - 130 leaves 54 bytes to fill. The length byte does not count itself, so it says 53: one
    // flags byte and 52 stuffing bytes.
    EXPECT_EQ(b[4], 53);
    EXPECT_EQ(b[5], 0x00);
    for (int i = 6; i < 58; ++i) EXPECT_EQ(b[i], 0xFF) << i;
    // Stuffing goes before the payload, so the end of the frame lines up with the end of the
    // packet.
    EXPECT_EQ(Bytes(b + 58, b + 188), Bytes(frame.end() - 130, frame.end()));
}

TEST(PackedAudio, SegmentsContinueTimeAndCounters) {
    PackedAudioRewrap rw;
    rw.reset();
    const Bytes f = adtsFrame(200);
    Bytes seg = id3Timestamp(1000);
    for (int i = 0; i < 3; ++i) seg.insert(seg.end(), f.begin(), f.end());
    const Bytes first = feedAll(rw, seg, seg.size());
    // Each frame makes a PES packet of 214 bytes, split into 184 and 30.
    ASSERT_EQ(first.size(), 8u * 188);  // tables + 3 frames of 2 packets
    EXPECT_EQ(rw.audioCounter, 6);
    EXPECT_EQ(rw.samplesSinceBase, 3u * 1024);

    rw.reset();
    const Bytes second = feedAll(rw, f, f.size());
    ASSERT_EQ(second.size(), 4u * 188);
    EXPECT_EQ(second[3], 0x11);  // PAT written again, its counter grown
    EXPECT_EQ(second[188 + 3], 0x11);
    // The audio counter goes on at 6, since the first segment used 0 to 5.
    EXPECT_EQ(second[376 + 3] & 0x0F, 6);
    // Without a tag the time goes on from the old base: 3072 samples are 6269 ticks, which gives
    // 7269.
    EXPECT_EQ(ptsOf(&second[376 + 4]), 1000u + 3072u * 90000u / 44100u);
}

TEST(PackedAudio, ChunkBoundariesChangeNothing) {
    const auto& frames = aacFrames();
    Bytes seg = packedSegment(frames, 0, 10, id3Timestamp(123456, 7));
    // The garbage ends in 0xFF, right before the 0xFF that opens the next frame. The search must
    // move on by one byte there, or it would lose that frame.
    const Bytes rest = packedSegment(frames, 10, 20, {0x00, 0x12, 0xFF});  // garbage between frames
    seg.insert(seg.end(), rest.begin(), rest.end());
    PackedAudioRewrap whole, bytewise;
    whole.reset();
    bytewise.reset();
    const Bytes a = feedAll(whole, seg, seg.size());
    const Bytes b = feedAll(bytewise, seg, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size() % 188, 0u);
    // Twenty frames of 1024 samples: the garbage neither cost a frame nor added time.
    EXPECT_EQ(whole.samplesSinceBase, 20u * 1024);
}

TEST(PackedAudio, RefusedAndSkipped) {
    const Bytes mp3 = {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0};
    const Bytes ac3 = {0x0B, 0x77, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    for (const Bytes& first : {mp3, ac3}) {
        PackedAudioRewrap rw;
        rw.reset();
        Bytes seg = id3Timestamp(0);
        seg.insert(seg.end(), first.begin(), first.end());
        Bytes out;
        rw.feed(seg.data(), seg.size(), out);
        EXPECT_EQ(rw.mode, RewrapMode::Unsupported);
        EXPECT_TRUE(out.empty());
        // Refused data must not pile up in the buffer, and the AAC frame fed next does not bring
        // the object back to life.
        EXPECT_TRUE(rw.pending.empty());
        const Bytes more = adtsFrame(100);
        rw.feed(more.data(), more.size(), out);
        EXPECT_TRUE(out.empty());
    }

    // An MPEG-audio frame after the first AAC frame is garbage to skip.
    PackedAudioRewrap rw;
    rw.reset();
    Bytes seg = adtsFrame(100);
    seg.insert(seg.end(), mp3.begin(), mp3.end());
    const Bytes tail = adtsFrame(100);
    seg.insert(seg.end(), tail.begin(), tail.end());
    const Bytes out = feedAll(rw, seg, seg.size());
    EXPECT_EQ(rw.mode, RewrapMode::Packed);
    // Two tables and one packet for each of the two AAC frames, as 100 + 14 bytes fit into one
    // payload. The ten bytes between them leave no trace.
    EXPECT_EQ(out.size(), 4u * 188);

    // An ID3 tag over 64 KiB at the start is skipped unread, across chunks.
    PackedAudioRewrap big;
    big.reset();
    // The whole tag has 10 + 63 + 70000 = 70073 bytes, more than 64 KiB, and is spread over 71
    // chunks.
    Bytes large = id3Timestamp(5555, 70000);
    const Bytes f = adtsFrame(100);
    large.insert(large.end(), f.begin(), f.end());
    const Bytes o = feedAll(big, large, 1000);
    EXPECT_EQ(o.size(), 3u * 188);
    EXPECT_EQ(big.basePts, 0u);  // the timestamp inside was not read

    // A truncated final frame waits and is dropped by the next reset.
    PackedAudioRewrap cut;
    cut.reset();
    Bytes none;
    // Half of a 100-byte frame: nothing may be written yet, not even the tables.
    cut.feed(f.data(), 50, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(cut.pending.size(), 50u);
    // Without this clearing, the half frame would be joined to the first bytes of the next
    // segment.
    cut.reset();
    EXPECT_TRUE(cut.pending.empty());
}

TEST(PackedAudio, Id3Timestamp) {
    uint64_t pts = 0;
    // Forty one-bits go in; the reader must return just the low 33.
    const Bytes tag = id3Timestamp(0xFFFFFFFFFFULL);
    ASSERT_TRUE(readId3Timestamp(tag.data(), tag.size(), pts));
    EXPECT_EQ(pts, 0xFFFFFFFFFFULL & 0x1FFFFFFFFULL);

    // Version 3 reads a plain 32-bit frame size; a PRIV of another owner is skipped.
    Bytes v3 = {'I', 'D', '3', 3, 0, 0};
    Bytes frames;
    const std::string other = "org.example.other";
    // The body is the owner and its closing zero, 18 bytes, with no timestamp. The reader has to
    // step over it by its size to reach the next frame.
    frames.insert(frames.end(), {'P', 'R', 'I', 'V', 0, 0, 0, static_cast<uint8_t>(other.size() + 1), 0, 0});
    frames.insert(frames.end(), other.begin(), other.end());
    frames.push_back(0);
    const Bytes ts = id3Timestamp(42);
    frames.insert(frames.end(), {'P', 'R', 'I', 'V', 0, 0, 0, 53, 0, 0});
    // Skips the 10-byte tag header and the 10-byte frame header, so that the 53-byte body can be
    // reused behind a version 3 frame header.
    frames.insert(frames.end(), ts.begin() + 20, ts.end());
    // The tag size stays in the 7-bit form in version 3 too; it is the frame sizes that differ.
    putSynchsafe(v3, static_cast<uint32_t>(frames.size()));
    v3.insert(v3.end(), frames.begin(), frames.end());
    ASSERT_TRUE(readId3Timestamp(v3.data(), v3.size(), pts));
    EXPECT_EQ(pts, 42u);

    // A cut tag, a header alone, or no ID3 at all: not found.
    EXPECT_FALSE(readId3Timestamp(tag.data(), tag.size() - 1, pts));
    // One byte short of the 10-byte tag header, so the tag size itself is incomplete.
    EXPECT_FALSE(readId3Timestamp(tag.data(), 9, pts));
    // Long enough for a header, so it is the wrong third letter that must cause the refusal.
    const std::string junk = "ID4xxxxxxxxxxxxxxxxxxxxx";
    EXPECT_FALSE(readId3Timestamp(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), pts));
}

}  // namespace
